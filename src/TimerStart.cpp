// Starting timeouts, in single mode and in list mode. Calls the arming of
// Timer.cpp, the worker's start, the list's placement and TimerLock.
#include <stdint.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "arming.h"
#include "callback_context.h"
#include "fingerprint_timer.h"
#include "timeout_list.h"
#include "timer_log.h"

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

namespace {

// The latest deadline: INT64_MAX rather than UINT64_MAX, so that it stays
// apart from the start calls' -1 for failure.
constexpr uint64_t kLatestDeadline = INT64_MAX;

// now + timeoutMs, held at the latest deadline instead of wrapping into the past.
uint64_t deadlineAfter(uint64_t now, uint64_t timeoutMs) {
    if (now >= kLatestDeadline || timeoutMs >= kLatestDeadline - now) return kLatestDeadline;
    return now + timeoutMs;
}

// Whether arming for `timeoutMs` now expires before the armed expiry,
// `remainingMs` away (0 when disarmed or spent).
bool armsSooner(uint64_t timeoutMs, int64_t remainingMs) {
    // seconds * 1000 < remainingMs, without overflowing for huge timeouts.
    return remainingMs > 0 &&
           armingSeconds(timeoutMs) <= static_cast<uint64_t>(remainingMs - 1) / 1000;
}

// The steps both forms take before they touch the list: a record, or null
// (logged) for a null callback. It stays the start's until it is placed.
std::unique_ptr<TimeoutData> newTimeout(const std::string& name, uint64_t now, uint64_t timeoutMs,
                                        TimerCallback callback, void* data) {
    if (callback == nullptr) {
        TIMER_LOG(DEBUG, "callback is bad %p", reinterpret_cast<void*>(callback));
        return nullptr;
    }
    TIMER_LOG(INFO, "%s timeout=%lld ms, data=%p", name.c_str(), static_cast<long long>(timeoutMs),
              data);
    return std::unique_ptr<TimeoutData>(
            new TimeoutData{deadlineAfter(now, timeoutMs), data, callback});
}

}  // namespace

int64_t Timer::startTimer(uint64_t timeoutMs, TimerCallback callback, void* data) {
    return mSingleMode ? startTimerSingle(timeoutMs, callback, data)
                       : startTimerList(timeoutMs, callback, data);
}

// Each form below: a start reported as failed leaves nothing that could still
// run, since the record is released with `timeout` unless it was placed.

int64_t Timer::startTimerSingle(uint64_t timeoutMs, TimerCallback callback, void* data) {
    std::unique_ptr<TimeoutData> timeout =
            newTimeout(mName, getTimeMs(), timeoutMs, callback, data);
    if (timeout == nullptr) return -1;
    const int64_t deadline = static_cast<int64_t>(timeout->timeoutEnd);
    TimerLock lock(this, &mLock, "startTimerSingle");
    if (lock.failed()) return -1;

    // From a callback, the rest of its pass is pending too: replaced as well.
    releaseEveryPending(this, &mTimeouts);
    if ((mThreadRunning ? setTimer(timeoutMs, 0) : startWorkerLocked()) == -1) return -1;
    mTimeouts.push_back(timeout.release());
    return deadline;
}

int64_t Timer::startTimerList(uint64_t timeoutMs, TimerCallback callback, void* data) {
    std::unique_ptr<TimeoutData> timeout =
            newTimeout(mName, getTimeMs(), timeoutMs, callback, data);
    if (timeout == nullptr) return -1;
    const int64_t deadline = static_cast<int64_t>(timeout->timeoutEnd);
    TimerLock lock(this, &mLock, "startTimerList");
    if (lock.failed()) return -1;

    if (!mThreadRunning) {
        // Usually at the back; in front of it when records a failed worker
        // left behind are due later.
        // Placed before the worker starts, so that its line comes first.
        placeByDeadline(&mTimeouts, timeout.get(), PlacementLog::kBackLine);
        if (startWorkerLocked() == -1) {
            mTimeouts.erase(std::find(mTimeouts.begin(), mTimeouts.end(), timeout.get()));
            return -1;
        }
        static_cast<void>(timeout.release());  // the list's now
    } else if (mTimeouts.empty() || armsSooner(timeoutMs, remainingMsLocked())) {
        // Nothing armed at all (an empty list means the descriptor is
        // disarmed or spent, whatever it reports), or an arming for this
        // timeout comes before the armed expiry.
        if (setTimer(timeoutMs, 0) == -1) return -1;
        // Usually at the front; behind the records due before it, which the
        // new, sooner expiry serves as well.
        placeByDeadline(&mTimeouts, timeout.release(), PlacementLog::kFrontLine);
    } else {
        // The armed expiry comes first, or no later than an arming for this
        // timeout would: it serves this record, or the worker arms for it
        // after that expiry. Re-arming here could only move the expiry later,
        // and starts made faster than it comes would hold it off for ever.
        InsertTimeout(timeout.release());
    }
    return deadline;
}

int64_t Timer::remainingMsLocked() {
    // A descriptor that is missing or disarmed reads as 0 left.
    struct itimerspec armed = {};
    timerfd_gettime(mTimerFd, &armed);
    return msOf(armed.it_value);
}

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint
