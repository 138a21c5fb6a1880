// Test access to a timer's internals, and the shared timing rules.
#ifndef FINGERPRINT_TIMER_TEST_TIMER_PROBE_H
#define FINGERPRINT_TIMER_TEST_TIMER_PROBE_H

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "fault_injection.h"
#include "fingerprint_timer.h"
#include "log_capture.h"

namespace fpt_test {

using namespace aidl::vendor::oakra::hardware::biometrics::fingerprint;

// Log priorities, short, as the tests compare many lines.
constexpr int D = ANDROID_LOG_DEBUG;
constexpr int E = ANDROID_LOG_ERROR;
constexpr int I = ANDROID_LOG_INFO;

// How much later than the kernel's expiry a callback may be seen. The gate
// runs many tests at once on a busy 2-core machine, under sanitizers and under
// user-mode emulation, where a woken thread can wait for a core for several
// hundred milliseconds. Never applied to "not early": that bound is exact.
constexpr int64_t kSchedulingSlackMs = 1500;

// How late a callback may be by design: the descriptor is armed in whole
// seconds rounded up, and every arming is for the earliest deadline or
// sooner than the expiry already armed, so a callback runs less than one
// second after its deadline (plus the slack above).
constexpr int64_t kArmingLatenessMs = 1000;

// The latest a callback may be seen after its deadline.
constexpr int64_t kLatestCallMs = kArmingLatenessMs + kSchedulingSlackMs;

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
    using VariantType = Variant;  // for tests of the plain variant's own teardown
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

// Named classes rather than aliases, so that typed tests show short names.
struct NonAlarmProbe : Probe<NonAlarmTimer> {
    using Probe::Probe;
    ~NonAlarmProbe() override { shutdownWorker(); }
};
struct AlarmProbe : Probe<AlarmTimer> {
    using Probe::Probe;
    ~AlarmProbe() override { shutdownWorker(); }
};

// For typed tests over both variants.
using Variants = ::testing::Types<NonAlarmProbe, AlarmProbe>;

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

// One callback seen by a CallLog: its tag, and both clocks as it ran.
struct LoggedCall {
    int tag;
    uint64_t bootMs;
    uint64_t monotonicMs;
    // The reading of the clock `Variant`'s deadlines are on.
    template <class Variant>
    uint64_t on() const {
        return std::is_base_of<AlarmTimer, Variant>::value ? bootMs : monotonicMs;
    }
    bool operator==(const LoggedCall& other) const {
        return tag == other.tag && bootMs == other.bootMs && monotonicMs == other.monotonicMs;
    }
};
void PrintTo(const LoggedCall& call, std::ostream* out);

// Callbacks in the order they ran, logged from any thread.
class CallLog {
  public:
    void add(int tag);
    std::vector<LoggedCall> calls();
    // What was logged, leaving the log empty.
    std::vector<LoggedCall> take();

  private:
    std::mutex mMutex;
    std::vector<LoggedCall> mCalls;  // guarded by mMutex
};

// A data pointer whose callback logs `tag` in `log`.
struct Tagged {
    CallLog* log;
    int tag;
    static void callback(void* self);
};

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

// How long to wait for a callback due in `timeoutMs`: its rounding and the slack.
inline std::chrono::milliseconds within(int64_t timeoutMs) {
    return std::chrono::milliseconds(timeoutMs + kLatestCallMs);
}

// Waits until the timer's descriptor is armed (its worker has armed it).
template <class P>
void waitArmed(P& timer) {
    ASSERT_TRUE(eventually([&] { return timer.remainingMs() > 0; })) << logcap::dump();
}

// The fixture of the timer tests. Every test, with this fixture or none,
// starts with no fault armed and an empty log: clean_state.cpp sees to that.
class TimerTest : public ::testing::Test {};

// The threads of this process. Compare with "<=" against a count taken
// earlier: under qemu-user the count can also drop by threads of its own.
size_t threadCount();
// The open descriptors of this process.
size_t openDescriptors();

// What a test must leave as it found it: taken at construction, checked by
// expectNothingLeft() (threads get a moment to go).
struct ResourceBaseline {
    size_t descriptors = openDescriptors();
    size_t threads = threadCount();
    void expectNothingLeft() const;
};

// Milliseconds left on a timer descriptor (0: disarmed or expired).
int64_t remainingMsOf(int timerFd);

// Descriptor 0 free for a scope, as in a service that closed stdin: what was
// there (stdin, or nothing) is set aside and put back at the end.
class StdinSetAside {
  public:
    StdinSetAside();
    ~StdinSetAside();
    StdinSetAside(const StdinSetAside&) = delete;
    StdinSetAside& operator=(const StdinSetAside&) = delete;

  private:
    int mSaved;  // a copy of what was at 0, or -1 if it was free
};

// Whether a descriptor number is open in this process.
bool isOpen(int fd);
// The "clockid:" a timer descriptor shows in /proc/self/fdinfo, or -1.
int fdinfoClockId(int fd);

}  // namespace fpt_test

#endif
