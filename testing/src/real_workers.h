// The workers of timers on real time, followed from the start of the process
// so that a VirtualTime made while one runs is refused every time: a worker
// just created has not named itself yet, and one idle in its wait is
// invisible from outside.
#ifndef FINGERPRINT_TIMER_TESTING_REAL_WORKERS_H
#define FINGERPRINT_TIMER_TESTING_REAL_WORKERS_H

#include <pthread.h>
#include <sys/epoll.h>

namespace fpt_virtual {

using CreateCall = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using WaitCall = int (*)(int, struct epoll_event*, int, int);

// The library's pthread_create and epoll_wait while virtual time is off:
// `forward` is the call to make. Any thread; they block as the calls do.
int createRealWorker(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                     void* arg, CreateCall forward);
int waitOnRealTime(int epfd, struct epoll_event* events, int maxEvents, int timeout,
                   WaitCall forward);

// The thread id of a worker that runs on real time, or 0 if none does. One
// that has left its wait may be ending (its timer destroyed from its own
// callback): it is waited for, up to kRealWorkerEndMs, to end or to wait
// again. Any thread; blocks only for such a worker.
int realWorkerRunning();
constexpr int kRealWorkerEndMs = 2000;

}  // namespace fpt_virtual

#endif
