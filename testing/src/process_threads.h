// The thread calls of the rest of the process while it is explored: threads
// made, joined and detached by the test's own code and the libraries it uses
// (std::thread included), condition variables (std::condition_variable
// included), sleeps and yields. Each hook reports to the sync-event stream
// and lets the real call go on, except where a controlled thread's wait is
// the scheduler's: a condition wait, a sleep (both on virtual time), a
// yield. Bound through the
// binding owner for the VirtualTime's life; calls only the stream and the
// real calls.
#ifndef FINGERPRINT_TIMER_TESTING_PROCESS_THREADS_H
#define FINGERPRINT_TIMER_TESTING_PROCESS_THREADS_H

namespace fpt_virtual {

// Points every other module's references to those calls, and to the clock
// reads (process_clocks.h), at the hooks, until restoreVirtualTimeBindings(),
// and gives the scheduler its time mover, so that the waits' deadlines are
// instants of virtual time. 0, or -1 with a reason in `why`. The thread that
// made the VirtualTime, after it.
int bindProcessThreads(const char** why);

}  // namespace fpt_virtual

#endif
