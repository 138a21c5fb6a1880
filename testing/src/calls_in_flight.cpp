// A worker's calls (a callback's starts and stops) are not counted: the
// worker is busy already. Nested calls count once. Each call returns only
// once the workers it woke (the worker a first start creates) wait again.
#include "calls_in_flight.h"

#include "virtual_descriptors.h"
#include "virtual_stepping.h"

namespace fpt_virtual {

namespace {

thread_local int tDepth = 0;  // the calling thread's calls in progress
thread_local Hold tHold = {callInside(), pthread_t(), 0, {}, nullptr};

}  // namespace

void callEnters() {
    if (!onWorker() && tDepth++ == 0) holdTime(&tHold);
}

// What the call woke settles before the call returns, time still held: the
// call and its effects on the workers happen at one instant, and what the
// caller observes next is the same on every run.
void callLeaves() {
    if (onWorker() || --tDepth > 0) return;
    settleWhatCallerWoke();
    releaseTime(&tHold);
}

}  // namespace fpt_virtual
