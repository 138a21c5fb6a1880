// The worker thread: arm for the earliest deadline, wait, call what is due.
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>

#include "dispatch_pass.h"
#include "fingerprint_timer.h"
#include "timer_lock.h"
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
        if (!timer->dispatchDueLocked(timer->getTimeMs())) {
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
    TimerLock lock(this, &mLock, "TimerExpired");
    if (lock.failed()) return -1;
    if (!dispatchDueLocked(now)) lock.release();
    return 0;
}

bool Timer::dispatchDueLocked(uint64_t now) {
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
    if (mTimerFd == -1) createTimerFD();
    if (mTimerFd == -1) return -1;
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
    if (passOf(this) != nullptr) {
        endFromOwnCallbackLocked();
        return;
    }
    pthread_mutex_lock(&mLock);
    const bool running = mThreadRunning;
    mThreadRunning = false;
    const int wakeFd = running ? wakeWorkerLocked() : -1;
    const pthread_t worker = mThread;
    mThread = pthread_t();
    pthread_mutex_unlock(&mLock);
    if (worker != pthread_t()) pthread_join(worker, nullptr);
    if (wakeFd >= 0) close(wakeFd);
}

void Timer::endFromOwnCallbackLocked() {
    // The pass that runs this callback holds mLock and calls nothing more;
    // what it still had to call is released here, uncalled.
    endPasses(this);
    const pthread_t worker = mThread;
    mThread = pthread_t();
    const bool onWorker = worker != pthread_t() && pthread_equal(worker, pthread_self()) != 0;
    const bool running = mThreadRunning;
    mThreadRunning = false;
    // The worker running this callback needs no waking: it ends as soon as
    // the callback returns.
    const int wakeFd = running && !onWorker ? wakeWorkerLocked() : -1;
    // Unlocked here, as the pass never unlocks a timer that is gone.
    pthread_mutex_unlock(&mLock);
    if (onWorker) {
        // A thread cannot join itself; it touches nothing of this object
        // once the callback returns.
        pthread_detach(worker);
    } else if (worker != pthread_t()) {
        // A pass driven by TimerExpired on another thread: the worker ends
        // as in any teardown.
        pthread_join(worker, nullptr);
    }
    if (wakeFd >= 0) close(wakeFd);
}

int Timer::wakeWorkerLocked() {
    // Without an event-wait descriptor the worker's wait fails and it ends.
    if (mEpollFd < 0) return -1;
    // No clock reading and no virtual call (a subclass's overrides may be
    // gone): a relative expiry 1 ns ahead. An expiry stays pending until
    // read, so the worker sees it whether it waits already or not yet.
    if (mTimerFd >= 0) {
        struct itimerspec soon = {};
        soon.it_value.tv_nsec = 1;
        if (timerfd_settime(mTimerFd, 0, &soon, nullptr) == 0) return -1;
        TIMER_LOG(ERROR, "timerfd_settime failed to reset: %s", strerror(errno));
    }
    // No descriptor, or one the kernel will not arm: a readable eventfd
    // registered for the time of the shutdown. The caller closes it once the
    // worker has ended. Only a process out of descriptors gets past this;
    // then keep trying, since the worker must end before the object goes.
    for (;;) {
        const int wakeFd = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd >= 0) {
            struct epoll_event event = {};
            event.events = EPOLLIN;
            event.data.fd = wakeFd;
            if (epoll_ctl(mEpollFd, EPOLL_CTL_ADD, wakeFd, &event) == 0) return wakeFd;
            TIMER_LOG(ERROR, "epoll_ctl_add failed: %s", strerror(errno));
            close(wakeFd);
        } else {
            TIMER_LOG(ERROR, "eventfd failed: %s", strerror(errno));
        }
        pthread_mutex_unlock(&mLock);
        usleep(kWakeRetryUs);
        pthread_mutex_lock(&mLock);
    }
}

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint
