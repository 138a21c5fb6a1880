// The library's public calls from threads other than its workers, counted
// from entry to return, so that time moves only while none is in flight:
// the entry wrappers say when a call enters and leaves, and the count holds
// time through the stepping. Calls the stepping and the descriptors.
#ifndef FINGERPRINT_TIMER_TESTING_CALLS_IN_FLIGHT_H
#define FINGERPRINT_TIMER_TESTING_CALLS_IN_FLIGHT_H

namespace fpt_virtual {

// The calling thread enters or leaves a public call of the library. Leaving
// its outermost call blocks until the workers that call woke wait again.
// Any thread; a worker's calls (a callback's) are not counted.
void callEnters();
void callLeaves();

}  // namespace fpt_virtual

#endif
