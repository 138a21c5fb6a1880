// The worker thread: arm for the earliest deadline, wait, call what is due;
// its start and its teardown. Calls the arming of Timer.cpp, the variant's
// overrides and the dispatch passes of callback_context.h.
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>

#include "callback_context.h"
#include "fingerprint_timer.h"
#include "timer_log.h"

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

namespace {

constexpr int kMaxEvents = 4;
// Between tries to wake the worker when the process has no descriptor to spare.
constexpr useconds_t kWakeRetryUs = 10000;
// At most 15 characters: a longer name is refused.
constexpr char kWorkerName[] = "fp_timer";

bool deadlineBefore(const TimeoutData* a, const TimeoutData* b) {
    return a->timeoutEnd < b->timeoutEnd;
}

// A readable eventfd registered with `epollFd`, which wakes a worker that has
// no timer descriptor to be woken through; -1 (logged) when the process has
// no descriptor to spare. The caller closes it once the worker has ended.
int registerWakeFd(int epollFd) {
    const int wakeFd = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        TIMER_LOG(ERROR, "eventfd failed: %s", strerror(errno));
        return -1;
    }
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = wakeFd;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event) == 0) return wakeFd;
    TIMER_LOG(ERROR, "epoll_ctl_add failed: %s", strerror(errno));
    close(wakeFd);
    return -1;
}

}  // namespace

// mThreadRunning is the worker's mark: a start sets it (under mLock) before it
// creates the thread, and only a worker's ending or the destructor clears it,
// also under mLock. The worker looks at it under mLock before each arming and
// each dispatch, so once it is cleared no callback starts and the worker makes
// no virtual call: by then a subclass's overrides may be gone.
void* Timer::TimerFunc(void* arg) {
    Timer* timer = static_cast<Timer*>(arg);
    // Before the first arming, so that every line of the worker comes from a
    // thread that ps -T, traces and tombstones tell apart.
    pthread_setname_np(pthread_self(), kWorkerName);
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
        pthread_mutex_lock(&timer->mLock);
        if (waited == -1) {
            TIMER_LOG(ERROR, "Failed to wait for Timer expiry, %d", -1);
            break;
        }
        if (!timer->mThreadRunning) break;
        if (!timer->dispatchDueUnlessDestroyed(timer->getTimeMs())) {
            // A callback destroyed the timer: its lock and its memory are gone,
            // and the destructor has detached this thread.
            TIMER_LOG(INFO, "Exiting Timer thread");
            return nullptr;
        }
    }
    timer->mThreadRunning = false;
    pthread_mutex_unlock(&timer->mLock);
    TIMER_LOG(INFO, "Exiting Timer thread");
    return nullptr;
}

int Timer::setEarliestExpiringTimer() {
    TimerLock lock(this, &mLock, "setEarliestExpiringTimer");
    if (lock.failed()) return -1;
    return armEarliestLocked();
}

int Timer::armEarliestLocked() {
    if (mTimeouts.empty()) {
        TIMER_LOG(INFO, "No active timeouts");
        return 0;
    }
    // The earliest deadline rather than the front one. The library's own
    // placements keep the list in deadline order, so the two are the same
    // record unless a subclass placed records itself (mTimeouts is open to
    // it); the scan costs no more than the dispatch pass before it.
    const TimeoutData* earliest =
            *std::min_element(mTimeouts.begin(), mTimeouts.end(), deadlineBefore);
    const uint64_t now = getTimeMs();
    const uint64_t delay = earliest->timeoutEnd > now ? earliest->timeoutEnd - now : 0;
    // A record already due cannot be armed for (0 ms is refused): fire at once.
    int result;
    if (delay == 0) {
        // Without a descriptor (its creation failed, logged) nothing can fire.
        result = createTimerFdIfMissingLocked() ? triggrTimerCurrent() : -1;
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
    TimerLock lock(this, &mLock, "TimerExpired");
    if (lock.failed()) return -1;
    if (!dispatchDueUnlessDestroyed(now)) lock.release();
    return 0;
}

bool Timer::dispatchDueUnlessDestroyed(uint64_t now) {
    // One pass: keep what is not due, in order; take out what is.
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
    if (due.empty()) return true;

    // Each record leaves the pass before its callback runs, so that a stop
    // from that callback never frees the record that is running; the
    // callbacks may stop, replace or destroy what is still to come.
    DispatchPass pass = {this, &due, nullptr};
    pushPass(&pass);
    for (TimeoutData*& slot : due) {
        TimeoutData* timeout = slot;
        if (timeout == nullptr) continue;
        slot = nullptr;
        timeout->callback(timeout->data);
        delete timeout;
        if (pass.timer == nullptr) break;
    }
    popPass(&pass);
    return pass.timer != nullptr;
}

int Timer::startWorkerLocked() {
    // A start reported as a success must be able to run: without a registered
    // descriptor the worker's first arming would fail and end it.
    if (!createTimerFdIfMissingLocked()) return -1;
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
    // Two cases. From one of this timer's callbacks, the pass running it holds
    // mLock; it calls nothing more, and what it still had to call is released
    // here, uncalled. From any other thread, mLock is taken here; from a
    // callback of another timer, that wait and the join below are part of the
    // cycle check, which lets no ring through them hang.
    const bool fromOwnCallback = passOf(this) != nullptr;
    if (fromOwnCallback) {
        endPasses(this);
    } else {
        lockForTeardown(this, &mLock);
    }
    const pthread_t worker = mThread;
    mThread = pthread_t();
    // The worker running this very callback needs no waking, as it ends once
    // the callback returns, and cannot be joined, as no thread joins itself.
    const bool onWorker =
            fromOwnCallback && worker != pthread_t() && pthread_equal(worker, pthread_self()) != 0;
    const bool running = mThreadRunning;
    mThreadRunning = false;
    int wakeFd = -1;
    if (running && !onWorker && !wakeWorkerLocked()) {
        // Only a process out of descriptors fails here; keep trying, letting
        // go of mLock meanwhile, since the worker must end before the object
        // goes.
        while ((wakeFd = registerWakeFd(mEpollFd)) < 0) {
            pthread_mutex_unlock(&mLock);
            usleep(kWakeRetryUs);
            lockForTeardown(this, &mLock);
        }
    }
    // In both cases unlocked here: a pass never unlocks a timer that is gone.
    pthread_mutex_unlock(&mLock);
    if (onWorker) {
        // It touches nothing of this object once the callback returns.
        pthread_detach(worker);
    } else if (worker != pthread_t()) {
        joinForTeardown(this, worker);
    }
    if (wakeFd >= 0) close(wakeFd);
}

bool Timer::wakeWorkerLocked() {
    // Without an event-wait descriptor the worker's wait fails and it ends.
    if (mEpollFd < 0) return true;
    // No clock reading and no virtual call (a subclass's overrides may be
    // gone): a relative expiry 1 ns ahead. An expiry stays pending until
    // read, so the worker sees it whether it waits already or not yet.
    if (mTimerFd < 0) return false;
    struct itimerspec soon = {};
    soon.it_value.tv_nsec = 1;
    if (timerfd_settime(mTimerFd, 0, &soon, nullptr) == 0) return true;
    TIMER_LOG(ERROR, "timerfd_settime failed to wake the worker: %s", strerror(errno));
    return false;
}

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint
