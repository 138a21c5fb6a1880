// The workers of timers on real time, followed from the start of the process
// so that a VirtualTime made while one runs is refused every time: a worker
// just created has not named itself yet, and one idle in its wait shows
// nothing from outside.
#ifndef FINGERPRINT_TIMER_TESTING_REAL_WORKERS_H
#define FINGERPRINT_TIMER_TESTING_REAL_WORKERS_H

namespace fpt_virtual {

// How long a worker on real time that has left its wait may take to end (its
// timer destroyed from its own callback: nothing is left for it but to
// return) or to wait again, before the VirtualTime is refused.
constexpr int kRealWorkerEndMs = 2000;

// Aborts, naming it, if a worker runs on real time; from then on, until
// realWorkersAllowed(), a worker that starts on real time aborts the test. One
// that has left its wait is waited for, up to kRealWorkerEndMs, to end or to
// wait again. VirtualTime's thread; blocks only for such a worker.
void refuseRealWorkers();
// Workers on real time may start again: the VirtualTime is gone.
void realWorkersAllowed();

}  // namespace fpt_virtual

#endif
