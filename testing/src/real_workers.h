// The workers of timers on real time, followed from the start of the process
// so that a VirtualTime made while one runs is refused every time, at once:
// each is known from its creation, in the creating thread, before it has run,
// named itself or reached its wait.
#ifndef FINGERPRINT_TIMER_TESTING_REAL_WORKERS_H
#define FINGERPRINT_TIMER_TESTING_REAL_WORKERS_H

#include <pthread.h>

namespace fpt_virtual {

// How long a worker on real time that has left its wait may take to end (its
// timer destroyed from its own callback: nothing is left for it but to
// return) or to wait again, and one just created to start, before the
// VirtualTime is refused.
constexpr int kRealWorkerEndMs = 2000;

// Aborts, naming why, if workers on real time could not be followed from
// the program's load (the library's slots not bound). Aborts, naming it and
// its timer, if a worker runs on real time; from then
// on, until realWorkersAllowed(), creating a worker on real time aborts the
// test. One created but not yet running is waited for until it starts, then
// refused; one that has left its wait is waited for, up to kRealWorkerEndMs,
// to end or to wait again. VirtualTime's thread; blocks only for such a
// worker.
void refuseRealWorkers();
// Workers on real time may start again: the VirtualTime is gone.
void realWorkersAllowed();

// The library's pthread_create on real time, the worker followed from here.
// Bound into the library's own slot when the program loads; the hooks of a
// VirtualTime call it too while time is not virtual. Any thread.
int createOnRealTime(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                     void* arg);

// For its scope the calling thread forwards the library's pthread_create, on
// real time or virtual: what fpt_forwarding_library_call() says. Any thread.
class ForwardingLibraryCall {
  public:
    ForwardingLibraryCall();
    ~ForwardingLibraryCall();
    ForwardingLibraryCall(const ForwardingLibraryCall&) = delete;
    ForwardingLibraryCall& operator=(const ForwardingLibraryCall&) = delete;

  private:
    bool mOuter;  // the mark as it was: the calling thread's alone
};

}  // namespace fpt_virtual

#endif
