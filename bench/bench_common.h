// What the benchmark programs share: a timer that shows its insides, the
// store of figures for the summary, and small helpers.
#ifndef FINGERPRINT_TIMER_BENCH_COMMON_H
#define FINGERPRINT_TIMER_BENCH_COMMON_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <string>

#include "fingerprint_timer.h"

namespace bench {

using aidl::vendor::oakra::hardware::biometrics::fingerprint::NonAlarmTimer;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::TimeoutData;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::TimerCallback;

// A monotonic timer whose descriptors and list the benchmarks can reach.
class ProbeTimer : public NonAlarmTimer {
  public:
    explicit ProbeTimer(bool singleMode) : NonAlarmTimer(singleMode) {}

    int epollFd() const { return mEpollFd; }
    int timerFd() {
        pthread_mutex_lock(&mLock);
        const int fd = mTimerFd;
        pthread_mutex_unlock(&mLock);
        return fd;
    }
    // Only from a callback of this timer, which runs with mLock held.
    int timerFdFromCallback() const { return mTimerFd; }
    size_t pending() {
        pthread_mutex_lock(&mLock);
        const size_t n = mTimeouts.size();
        pthread_mutex_unlock(&mLock);
        return n;
    }
    // Puts `count` records that are already due into the list, under the lock.
    void fillDue(size_t count, TimerCallback callback, void* data) {
        pthread_mutex_lock(&mLock);
        mTimeouts.reserve(mTimeouts.size() + count);
        for (size_t i = 0; i < count; ++i) mTimeouts.push_back(new TimeoutData{1, data, callback});
        pthread_mutex_unlock(&mLock);
    }
    // The dispatch the worker runs after a wake-up, called on this thread.
    void dispatch() { TimerExpired(); }
};

// Starts a worker on `timer` and leaves it blocked in its wait with nothing
// pending. False if the worker is not waiting within a second.
bool startIdleWorker(ProbeTimer& timer);

void noopCallback(void* data);

// A timer descriptor set up as the library sets up its own: monotonic,
// non-blocking, registered with an event-wait descriptor. For the floors and
// the bare loops that the library is measured against.
class BareTimerFd {
  public:
    BareTimerFd();
    ~BareTimerFd();
    BareTimerFd(const BareTimerFd&) = delete;
    BareTimerFd& operator=(const BareTimerFd&) = delete;

    // Arms `seconds` after `now`, keeping its sub-second part, as the library
    // does; returns the expiry in nanoseconds.
    int64_t armAfter(const struct timespec& now, time_t seconds);
    // Waits for an expiry on the event-wait descriptor and consumes it; false
    // if there was none to read.
    bool waitAndRead();

    int timerFd;
    int epollFd;
};

// Sleeps until `ns` on the monotonic clock.
void sleepUntilNs(int64_t ns);

inline int64_t nowNs(clockid_t clock = CLOCK_MONOTONIC) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Figures for the summary. A benchmark function runs several times while the
// framework settles on an iteration count; only the samples of the largest
// weight (the iteration count of the final runs) are kept, and the summary
// takes their median.
void record(const std::string& key, double value, int64_t weight = 1);
bool has(const std::string& key);
double figure(const std::string& key);

// Prints the summary of every recorded figure, with ratios and targets.
void printSummary();

}  // namespace bench

#endif  // FINGERPRINT_TIMER_BENCH_COMMON_H
