// A worker's calls (a callback's starts and stops) are not counted: the
// worker is busy already. Nested calls count once. Each call returns only
// once the workers it woke (the worker a first start creates) wait again.
#include "calls_in_flight.h"

#include "sync_events.h"
#include "virtual_descriptors.h"
#include "virtual_stepping.h"

namespace fpt_virtual {

namespace {

class CallsInFlight : public fpt_sync::Observer {
  public:
    void callEnters() override {
        if (!onWorker() && tDepth++ == 0) holdTime(&tHold);
    }
    // What the call woke settles before the call returns, time still held:
    // the call and its effects on the workers happen at one instant, and
    // what the caller observes next is the same on every run.
    void callLeaves() override {
        if (onWorker() || --tDepth > 0) return;
        settleWhatCallerWoke();
        releaseTime(&tHold);
    }

  private:
    static thread_local int tDepth;  // the calling thread's calls in progress
    static thread_local Hold tHold;
};
thread_local int CallsInFlight::tDepth = 0;
thread_local Hold CallsInFlight::tHold = {callInside(), pthread_t(), 0, {}, nullptr};

CallsInFlight gCallsInFlight;

}  // namespace

fpt_sync::Observer* callsInFlight() { return &gCallsInFlight; }

}  // namespace fpt_virtual
