// The two clock variants: which clock a timer reads and which clock its
// descriptor runs on, and the descriptor's creation and registration. Calls
// the kernel, the log and the teardown of TimerWorker.cpp.
#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "fingerprint_timer.h"
#include "timer_log.h"

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

namespace {

// Creates a timer descriptor on `clock` and registers it with `epollFd` for
// `events`. A descriptor that cannot be registered would be armed with no
// worker waiting on it, so it is closed again and *timerFd stays -1: the
// arming that follows fails visibly and the next one starts afresh.
//
// Non-blocking, so that the worker's read of an expiry that a start or stop
// has just re-armed away returns EAGAIN instead of waiting for the next one;
// close-on-exec, so that programs the service executes do not inherit it.
void createRegisteredTimerFd(clockid_t clock, uint32_t events, int epollFd, int32_t* timerFd) {
    *timerFd = timerfd_create(clock, TFD_NONBLOCK | TFD_CLOEXEC);
    if (*timerFd == -1) {
        TIMER_LOG(ERROR, "timerfd_create failed: %s", strerror(errno));
    } else {
        TIMER_LOG(INFO, "TimerFD created");
    }
    struct epoll_event event = {};
    event.events = events;
    event.data.fd = *timerFd;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, *timerFd, &event) < 0) {
        TIMER_LOG(ERROR, "epoll_ctl_add failed: %s", strerror(errno));
        if (*timerFd >= 0) {
            close(*timerFd);
            *timerFd = -1;
        }
    } else {
        TIMER_LOG(INFO, "epoll_ctl_add successful");
    }
}

}  // namespace

AlarmTimer::AlarmTimer(bool singleMode) : Timer(singleMode) {}

AlarmTimer::~AlarmTimer() { shutdownWorker(); }

void AlarmTimer::createTimerFD() {
    createRegisteredTimerFd(CLOCK_BOOTTIME_ALARM, EPOLLIN | EPOLLWAKEUP, mEpollFd, &mTimerFd);
}

int AlarmTimer::gettime(struct timespec* ts) {
    int result = clock_gettime(CLOCK_BOOTTIME_ALARM, ts);
    // Kernels without a real-time-clock device refuse to read the alarm clock
    // although they arm alarm descriptors; CLOCK_BOOTTIME is the same time base.
    if (result < 0 && errno == EINVAL) result = clock_gettime(CLOCK_BOOTTIME, ts);
    return result;
}

uint64_t AlarmTimer::getTimeMs() { return getBootTimeMs(); }

NonAlarmTimer::NonAlarmTimer(bool singleMode) : Timer(singleMode) {}

NonAlarmTimer::~NonAlarmTimer() { shutdownWorker(); }

void NonAlarmTimer::createTimerFD() {
    createRegisteredTimerFd(CLOCK_MONOTONIC, EPOLLIN, mEpollFd, &mTimerFd);
}

int NonAlarmTimer::gettime(struct timespec* ts) { return clock_gettime(CLOCK_MONOTONIC, ts); }

uint64_t NonAlarmTimer::getTimeMs() { return getMonotonicTimeMs(); }

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint
