// Test access to a timer's internals, and the shared timing rules.
#ifndef FINGERPRINT_TIMER_TEST_TIMER_PROBE_H
#define FINGERPRINT_TIMER_TEST_TIMER_PROBE_H

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fingerprint_timer.h"

namespace fpt_test {

using namespace aidl::vendor::oakra::hardware::biometrics::fingerprint;

// How much later than the kernel's expiry a callback may be seen. The gate
// runs many tests at once on a busy 2-core machine, under sanitizers and under
// user-mode emulation, where a woken thread can wait for a core for several
// hundred milliseconds. Never applied to "not early": that bound is exact.
constexpr int64_t kSchedulingSlackMs = 1500;

// A callback is due at its deadline and the descriptor is armed in whole
// seconds rounded up from the arming, so it may run up to one second after it;
// a list-mode start shorter than the armed expiry can push an earlier record
// up to one more second (it re-arms from its own start, rounded up).
constexpr int64_t kArmingLatenessMs = 1000;
constexpr int64_t kContractLatenessMs = 2000;

// A Timer variant with its protected members opened up.
template <class Variant>
class Probe : public Variant {
  public:
    using Variant::Variant;
    // Like the variants themselves, end the worker before anything of this
    // class is torn down: the first thing a destructor does is reset the
    // object's virtual table to its own class's, and a worker still running
    // makes virtual calls (getTimeMs) on the object, a data race on the vptr
    // that ThreadSanitizer reports. Every subclass of a variant needs this.
    ~Probe() override { this->shutdownWorker(); }
    using Timer::mEpollFd;
    using Timer::mLock;
    using Timer::mName;
    using Timer::mSingleMode;
    using Timer::mThread;
    using Timer::mThreadRunning;
    using Timer::mTimeouts;
    using Timer::mTimerFd;
    using Timer::InsertTimeout;
    using Timer::resetTimer;
    using Timer::setEarliestExpiringTimer;
    using Timer::setTimer;
    using Timer::TimerExpired;
    using Timer::TimerFunc;
    using Timer::triggrTimerCurrent;
    using Timer::waitForTimerExpiry;
    using Variant::createTimerFD;
    using Variant::gettime;
    using Variant::getTimeMs;

    size_t pending() {
        pthread_mutex_lock(&mLock);
        const size_t n = mTimeouts.size();
        pthread_mutex_unlock(&mLock);
        return n;
    }
    std::vector<uint64_t> deadlines() {
        pthread_mutex_lock(&mLock);
        std::vector<uint64_t> ends;
        for (TimeoutData* t : mTimeouts) ends.push_back(t->getTimeoutEnd());
        pthread_mutex_unlock(&mLock);
        return ends;
    }
    // Milliseconds left on the armed descriptor (0: disarmed or expired).
    int64_t remainingMs();
};

using NonAlarmProbe = Probe<NonAlarmTimer>;
using AlarmProbe = Probe<AlarmTimer>;

// For typed tests over both variants: names them NonAlarm and Alarm.
using Variants = ::testing::Types<NonAlarmProbe, AlarmProbe>;
struct VariantNames {
    template <class T>
    static std::string GetName(int) {
        return std::is_base_of<AlarmTimer, T>::value ? "Alarm" : "NonAlarm";
    }
};

// One expected callback: counts its calls and keeps the time of the first.
struct Hit {
    explicit Hit(uint64_t (*clock)() = &Timer::getMonotonicTimeMs) : clock(clock) {}
    uint64_t (*clock)();
    std::atomic<int> calls{0};
    std::atomic<uint64_t> firedMs{0};
    std::atomic<bool> onCallerThread{false};
    pthread_t caller = pthread_self();

    static void callback(void* self);
    // Waits until called at least once; false after `timeout`.
    bool waitCalled(std::chrono::milliseconds timeout);
};

// The clock a variant's deadlines are on.
template <class Variant>
uint64_t (*clockOf())() {
    return std::is_base_of<AlarmTimer, Variant>::value ? &Timer::getBootTimeMs
                                                       : &Timer::getMonotonicTimeMs;
}

// Polls `done` until it holds or `timeout` passes.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Whether a descriptor number is open in this process.
bool isOpen(int fd);
// The "clockid:" a timer descriptor shows in /proc/self/fdinfo, or -1.
int fdinfoClockId(int fd);

}  // namespace fpt_test

#endif
