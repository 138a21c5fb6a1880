// The clock reads of the rest of the process while it is explored: a
// controlled thread's clock_gettime of a clock the kit keeps virtual (boot,
// monotonic and real time, their coarse, raw and alarm ids), gettimeofday
// and time read the virtual clocks, so that the service's own budgets run on
// the timeline of the library's timers. std::chrono's clocks read through
// clock_gettime in both C++ libraries, whose import slots these are too.
// Every other thread (the test's own, gtest's, the kit inside its own
// calls) reads the real clocks. Bound through the binding owner for the
// VirtualTime's life; calls only the virtual clocks, the stream's test of
// its caller and the real calls.
#ifndef FINGERPRINT_TIMER_TESTING_PROCESS_CLOCKS_H
#define FINGERPRINT_TIMER_TESTING_PROCESS_CLOCKS_H

namespace fpt_virtual {

// Points every other module's references to those calls at the hooks, until
// restoreVirtualTimeBindings(). 0, or -1 with a reason in `why`. The thread
// that made the VirtualTime, after it.
int bindProcessClocks(const char** why);

}  // namespace fpt_virtual

#endif
