// The worker thread: arm for the earliest deadline, wait, call what is due.
#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>

#include "fingerprint_timer.h"
#include "timer_log.h"

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

namespace {

constexpr int kMaxEvents = 4;
constexpr useconds_t kWakeRetryUs = 1000;

}  // namespace

// mThreadRunning is the worker's mark: a start sets it (under mLock) before it
// creates the thread, and only a worker's ending or the destructor clears it,
// also under mLock. The worker looks at it under mLock before each arming and
// each dispatch, so once it is cleared no callback starts.
void* Timer::TimerFunc(void* arg) {
    Timer* timer = static_cast<Timer*>(arg);
    TIMER_LOG(INFO, "Started Timer thread");
    pthread_mutex_lock(&timer->mLock);
    while (timer->mThreadRunning) {
        // Clearing the mark in the same hold of the lock as the failed arming
        // means no start can arm in between, believing this worker serves it.
        if (timer->armEarliestLocked() == -1) {
            TIMER_LOG(ERROR, "No Timeout to set, %d", -1);
            break;
        }
        pthread_mutex_unlock(&timer->mLock);
        const int waited = timer->waitForTimerExpiry();
        const uint64_t now = waited == 0 ? timer->getTimeMs() : 0;
        pthread_mutex_lock(&timer->mLock);
        if (waited == -1) {
            TIMER_LOG(ERROR, "Failed to wait for Timer expiry, %d", -1);
            break;
        }
        if (!timer->mThreadRunning) break;
        timer->dispatchDueLocked(now);
    }
    timer->mThreadRunning = false;
    pthread_mutex_unlock(&timer->mLock);
    TIMER_LOG(INFO, "Exiting Timer thread");
    return nullptr;
}

int Timer::setEarliestExpiringTimer() {
    pthread_mutex_lock(&mLock);
    const int result = armEarliestLocked();
    pthread_mutex_unlock(&mLock);
    return result;
}

int Timer::armEarliestLocked() {
    if (mTimeouts.empty()) {
        TIMER_LOG(INFO, "No active timeouts");
        return 0;
    }
    // The earliest deadline rather than the front one: a start made while no
    // worker ran appends at the back, which need not be in order.
    const TimeoutData* earliest = *std::min_element(
            mTimeouts.begin(), mTimeouts.end(),
            [](const TimeoutData* a, const TimeoutData* b) { return a->timeoutEnd < b->timeoutEnd; });
    const uint64_t now = getTimeMs();
    const uint64_t delay = earliest->timeoutEnd > now ? earliest->timeoutEnd - now : 0;
    // A record already due cannot be armed for (0 ms is refused): fire at once.
    int result;
    if (delay == 0) {
        if (mTimerFd == -1) createTimerFD();
        result = triggrTimerCurrent();
    } else {
        result = setTimer(delay, 0);
    }
    if (result == -1) {
        TIMER_LOG(ERROR, "Failed to set new timeout");
        return -1;
    }
    return 0;
}

int Timer::waitForTimerExpiry() {
    struct epoll_event events[kMaxEvents] = {};
    uint64_t expirations = 0;
    int count;
    do {
        count = epoll_wait(mEpollFd, events, kMaxEvents, -1);
    } while (count < 1 && errno == EINTR);
    if (count < 1) {
        const int error = errno;
        TIMER_LOG(ERROR, "epoll_wait failed: %d, errno=%d", count, error);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const int fd = events[i].data.fd;
        // EAGAIN: a start or stop re-armed the descriptor after it woke us;
        // what was due then is dispatched all the same.
        if (read(fd, &expirations, sizeof(expirations)) >= 0 || errno == EAGAIN) {
            TIMER_LOG(INFO, "Timer expired for fd=%d", fd);
        } else {
            TIMER_LOG(ERROR, "read event %d error fd=%d", i, fd);
        }
    }
    TIMER_LOG(INFO, "exit");
    return 0;
}

int Timer::TimerExpired() {
    const uint64_t now = getTimeMs();
    pthread_mutex_lock(&mLock);
    dispatchDueLocked(now);
    pthread_mutex_unlock(&mLock);
    return 0;
}

void Timer::dispatchDueLocked(uint64_t now) {
    // One pass: keep what is not due, in order; take out what is. Every record
    // is out of the list before its callback runs.
    std::vector<TimeoutData*> due;
    size_t kept = 0;
    for (TimeoutData* timeout : mTimeouts) {
        TIMER_LOG(INFO, "TimerExpired getTimeoutEnd = %lld current_time = %lld ",
                  static_cast<long long>(timeout->timeoutEnd), static_cast<long long>(now));
        if (now >= timeout->timeoutEnd) {
            due.push_back(timeout);
        } else {
            mTimeouts[kept++] = timeout;
        }
    }
    mTimeouts.resize(kept);
    for (TimeoutData* timeout : due) {
        timeout->callback(timeout->data);
        delete timeout;
    }
}

int Timer::startWorkerLocked() {
    // A worker that ended by itself has let go of mLock for good: joining it
    // here is quick and releases its thread.
    if (mThread != pthread_t()) pthread_join(mThread, nullptr);
    mThread = pthread_t();
    mThreadRunning = true;
    const int error = pthread_create(&mThread, nullptr, TimerFunc, this);
    if (error != 0) {
        mThreadRunning = false;
        mThread = pthread_t();
        TIMER_LOG(ERROR, "pthread_create failed: %s", strerror(error));
        return -1;
    }
    return 0;
}

void Timer::shutdownWorker() {
    pthread_mutex_lock(&mLock);
    if (mThreadRunning) {
        mThreadRunning = false;
        wakeWorkerLocked();
    }
    const pthread_t worker = mThread;
    mThread = pthread_t();
    pthread_mutex_unlock(&mLock);
    if (worker != pthread_t()) pthread_join(worker, nullptr);
}

void Timer::wakeWorkerLocked() {
    // Without an event-wait descriptor the worker's wait fails and it ends.
    if (mEpollFd < 0) return;
    // The worker may be waiting with no descriptor at all (it started on an
    // emptied list), so make one if needed. An expiry stays pending until
    // read, so the worker sees it whether it waits already or not yet. Only a
    // kernel refusing this can fail it; keep trying, since the worker must end
    // before the object goes.
    for (;;) {
        if (mTimerFd == -1) createTimerFD();
        if (mTimerFd != -1 && triggrTimerCurrent() == 0) return;
        pthread_mutex_unlock(&mLock);
        usleep(kWakeRetryUs);
        pthread_mutex_lock(&mLock);
    }
}

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint
