// The timer object: construction, destruction, clocks, the descriptor's
// creation on demand and the three ways of arming it. Calls the variant's
// overrides, the teardown of TimerWorker.cpp and the release of what is
// pending (callback_context.h).
#include "fingerprint_timer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <limits>

#include "arming.h"
#include "callback_context.h"
#include "timer_log.h"

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

namespace {

constexpr size_t kEpollSizeHint = 4;

// A failed read leaves the zeroed value, so the result is 0.
uint64_t readClockMs(clockid_t clock) {
    struct timespec ts = {};
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(msOf(ts));
}

// now + seconds, held at the largest time_t (32 bits on ARM) instead of
// wrapping: a huge timeout arms for the latest time the clock can hold.
time_t addSecondsClamped(time_t now, uint64_t seconds) {
    constexpr time_t kMax = std::numeric_limits<time_t>::max();
    if (now >= kMax || seconds > static_cast<uint64_t>(kMax - now)) return kMax;
    return now + static_cast<time_t>(seconds);
}

}  // namespace

Timer::Timer(bool singleMode)
    : mTimerFd(-1),
      mEpollFd(-1),
      mThread(),
      mThreadRunning(false),
      mSingleMode(singleMode) {
    pthread_mutex_init(&mLock, nullptr);
    TIMER_LOG(INFO, "%s: entry singleModem= %d", mName.c_str(), mSingleMode ? 1 : 0);
    mEpollFd = epoll_create(kEpollSizeHint);
    if (mEpollFd < 0) {
        TIMER_LOG(ERROR, "epoll_create(%zu) failed: %s", kEpollSizeHint, strerror(errno));
        return;
    }
    TIMER_LOG(INFO, "ePoll created");
    // Not inherited by programs the service executes. epoll_create takes no
    // flags, so this is a second call: a fork and exec on another thread in
    // between would still inherit it.
    if (fcntl(mEpollFd, F_SETFD, FD_CLOEXEC) < 0) {
        TIMER_LOG(ERROR, "fcntl(FD_CLOEXEC) failed: %s", strerror(errno));
    }
}

Timer::~Timer() {
    // The variants have already ended the worker; this covers other subclasses
    // and a timer destroyed by one of its own callbacks.
    shutdownWorker();
    TIMER_LOG(INFO, "~%s: entry", mName.c_str());
    // Descriptor 0 is a descriptor like any other.
    if (mTimerFd >= 0) close(mTimerFd);
    if (mEpollFd >= 0) close(mEpollFd);
    releaseEveryPending(this, &mTimeouts);
    pthread_mutex_destroy(&mLock);
}

uint64_t Timer::getBootTimeMs() { return readClockMs(CLOCK_BOOTTIME); }
uint64_t Timer::getMonotonicTimeMs() { return readClockMs(CLOCK_MONOTONIC); }
uint64_t Timer::getRealTimeMs() { return readClockMs(CLOCK_REALTIME); }

bool Timer::createTimerFdIfMissingLocked() {
    if (mTimerFd == -1) createTimerFD();
    return mTimerFd != -1;
}

int Timer::setTimer(uint64_t timeoutMs, int intervalSec) {
    // Before the test of the timeout: even a refused arming creates the descriptor.
    const bool haveTimerFd = createTimerFdIfMissingLocked();
    if (timeoutMs == 0) {
        TIMER_LOG(ERROR, "Unable to set timeout for %lld ms", static_cast<long long>(timeoutMs));
        return -1;
    }
    // The creation's failure is logged already; arming -1 would only add EBADF.
    if (!haveTimerFd) return -1;
    struct timespec now = {};
    if (gettime(&now) < 0) {
        TIMER_LOG(ERROR, " clock_gettime failed: %s", strerror(errno));
        return -1;
    }
    // Keeps the current sub-second part: the expiry is never before now + timeoutMs.
    struct itimerspec value = {};
    value.it_interval.tv_sec = intervalSec;
    value.it_value.tv_sec = addSecondsClamped(now.tv_sec, armingSeconds(timeoutMs));
    value.it_value.tv_nsec = now.tv_nsec;
    if (timerfd_settime(mTimerFd, TFD_TIMER_ABSTIME, &value, nullptr) < 0) {
        TIMER_LOG(ERROR, "timerfd_settime failed: %s", strerror(errno));
        return -1;
    }
    return 0;
}

int Timer::triggrTimerCurrent() {
    struct timespec now = {};
    if (gettime(&now) < 0) {
        TIMER_LOG(ERROR, "%s: clock_gettime failed: %s", mName.c_str(), strerror(errno));
        return -1;
    }
    // An absolute expiry of "now" is already past: the descriptor fires at once.
    struct itimerspec value = {};
    value.it_value = now;
    if (timerfd_settime(mTimerFd, TFD_TIMER_ABSTIME, &value, nullptr) < 0) {
        TIMER_LOG(ERROR, "timerfd_settime failed to reset: %s", strerror(errno));
        return -1;
    }
    return 0;
}

int Timer::resetTimer() {
    if (mTimerFd == -1) {
        TIMER_LOG(ERROR, "not init");
        return 0;
    }
    const struct itimerspec disarmed = {};
    if (timerfd_settime(mTimerFd, TFD_TIMER_ABSTIME, &disarmed, nullptr) < 0) {
        TIMER_LOG(ERROR, "timerfd_settime failed to reset: %s", strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint
