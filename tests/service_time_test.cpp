// The service's own time under explore(): its clock reads, sleeps and timed
// waits run on the virtual clocks of the library's timers, a wait's deadline
// is an instant of the timers' timeline, and a timeout at the instant a
// callback signals may come before or after the signal, as the seed says.
#include <android/log.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exploring_checks.h"
#include "fingerprint_timer.h"
#include "fingerprint_timer_exploring.h"
#include "fingerprint_timer_testing.h"

namespace fpt_test {
namespace {

using aidl::vendor::oakra::hardware::biometrics::fingerprint::explore;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::ExploreOptions;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::ExploreResult;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::exploreSeeds;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::NonAlarmTimer;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::VirtualTime;

int64_t nsOf(const struct timespec& ts) {
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The real clock, past every import slot.
int64_t realNs(clockid_t clock) {
    struct timespec ts = {};
    syscall(SYS_clock_gettime, clock, &ts);
    return nsOf(ts);
}

// --- Every clock family reads virtually ------------------------------------

struct ClockRead {
    const char* name;
    clockid_t base;  // the clock it reads, as clock_gettime names it
    int64_t (*readNs)();
};

template <clockid_t kClock>
int64_t clockGettimeNs() {
    struct timespec ts = {};
    clock_gettime(kClock, &ts);
    return nsOf(ts);
}

template <class Clock>
int64_t chronoNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
}

int64_t gettimeofdayNs() {
    struct timeval tv = {};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000000 + static_cast<int64_t>(tv.tv_usec) * 1000;
}

int64_t timeNs() { return static_cast<int64_t>(time(nullptr)) * 1000000000; }

const ClockRead kClockReads[] = {
        {"CLOCK_BOOTTIME", CLOCK_BOOTTIME, clockGettimeNs<CLOCK_BOOTTIME>},
        {"CLOCK_BOOTTIME_ALARM", CLOCK_BOOTTIME, clockGettimeNs<CLOCK_BOOTTIME_ALARM>},
        {"CLOCK_MONOTONIC", CLOCK_MONOTONIC, clockGettimeNs<CLOCK_MONOTONIC>},
        {"CLOCK_MONOTONIC_RAW", CLOCK_MONOTONIC, clockGettimeNs<CLOCK_MONOTONIC_RAW>},
        {"CLOCK_MONOTONIC_COARSE", CLOCK_MONOTONIC, clockGettimeNs<CLOCK_MONOTONIC_COARSE>},
        {"CLOCK_REALTIME", CLOCK_REALTIME, clockGettimeNs<CLOCK_REALTIME>},
        {"CLOCK_REALTIME_COARSE", CLOCK_REALTIME, clockGettimeNs<CLOCK_REALTIME_COARSE>},
        {"CLOCK_REALTIME_ALARM", CLOCK_REALTIME, clockGettimeNs<CLOCK_REALTIME_ALARM>},
        {"std::chrono::steady_clock", CLOCK_MONOTONIC, chronoNs<std::chrono::steady_clock>},
        {"std::chrono::system_clock", CLOCK_REALTIME, chronoNs<std::chrono::system_clock>},
        {"gettimeofday", CLOCK_REALTIME, gettimeofdayNs},
};

// Each read against the virtual clock it reads, which VirtualTime gives
// (boot, monotonic) or the first read of the real-time clock: the same
// instant, which real time passing does not move.
void expectEveryClockVirtual(VirtualTime& time, const char* thread) {
    const int64_t bootNs = static_cast<int64_t>(time.bootTimeMs()) * 1000000;
    const int64_t monotonicNs = static_cast<int64_t>(time.monotonicTimeMs()) * 1000000;
    const int64_t realtimeNs = clockGettimeNs<CLOCK_REALTIME>();
    std::vector<int64_t> first;
    for (const ClockRead& read : kClockReads) {
        const int64_t expected = read.base == CLOCK_BOOTTIME    ? bootNs
                                 : read.base == CLOCK_MONOTONIC ? monotonicNs
                                                                : realtimeNs;
        first.push_back(read.readNs());
        // gettimeofday keeps microseconds.
        EXPECT_EQ(expected / 1000, first.back() / 1000) << read.name << " on " << thread;
    }
    EXPECT_EQ(realtimeNs / 1000000000, timeNs() / 1000000000) << "time() on " << thread;
    // 20 ms of real time, past every import slot.
    const struct timespec span = {0, 20 * 1000000};
    syscall(SYS_nanosleep, &span, nullptr);
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i], kClockReads[i].readNs())
                << kClockReads[i].name << " on " << thread << " moved with real time";
    }
}

TEST(ServiceTime, EveryClockFamilyReadsVirtualTimeInABody) {
    int bodies = 0;
    const ExploreResult result = explore(ownSeeds(0, 4), [&bodies](VirtualTime& time) {
        expectEveryClockVirtual(time, "the body's thread");
        std::vector<int64_t> before;
        for (const ClockRead& read : kClockReads) before.push_back(read.readNs());
        const int64_t timeBefore = timeNs();
        time.advance(1234);
        for (size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(1234000, (kClockReads[i].readNs() - before[i]) / 1000)
                    << kClockReads[i].name << " did not move with advance(1234)";
        }
        const int64_t timeMoved = timeNs() - timeBefore;
        EXPECT_TRUE(timeMoved == 1000000000 || timeMoved == 2000000000)
                << "time() moved by " << timeMoved << " ns";
        // A thread the body makes reads them too.
        std::thread made([&time] { expectEveryClockVirtual(time, "a thread the body made"); });
        made.join();
        ++bodies;
    });
    EXPECT_FALSE(result.failed);
    EXPECT_EQ(4, bodies);
    // The test's own thread reads the real clocks, during and after.
    EXPECT_LT(std::llabs(chronoNs<std::chrono::steady_clock>() - realNs(CLOCK_MONOTONIC)),
              60LL * 1000000000);
}

// --- Sleeps and timed waits last exactly their virtual time --------------

// A service's wait of `ms`, by one of the ways a service waits.
struct TimedWait {
    const char* name;
    void (*wait)(int64_t ms);
};

void byNanosleep(int64_t ms) {
    const struct timespec span = {static_cast<time_t>(ms / 1000),
                                  static_cast<long>(ms % 1000) * 1000000};
    nanosleep(&span, nullptr);
}

void byUsleep(int64_t ms) { usleep(static_cast<useconds_t>(ms * 1000)); }

void bySleep(int64_t ms) { sleep(static_cast<unsigned>(ms / 1000)); }

void bySleepFor(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void byRelativeClockNanosleep(int64_t ms) {
    const struct timespec span = {static_cast<time_t>(ms / 1000),
                                  static_cast<long>(ms % 1000) * 1000000};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &span, nullptr);
}

struct timespec after(clockid_t clock, int64_t ms) {
    struct timespec now = {};
    clock_gettime(clock, &now);
    const int64_t ns = nsOf(now) + ms * 1000000;
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

void byAbsoluteClockNanosleepOnBootTime(int64_t ms) {
    const struct timespec until = after(CLOCK_BOOTTIME, ms);
    clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &until, nullptr);
}

void byWaitFor(int64_t ms) {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_EQ(std::cv_status::timeout, never.wait_for(lock, std::chrono::milliseconds(ms)));
}

void byWaitUntilTheSystemClock(int64_t ms) {
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    const auto until = std::chrono::system_clock::now() + std::chrono::milliseconds(ms);
    EXPECT_FALSE(never.wait_until(lock, until, [] { return false; }));
}

void byCondTimedwait(clockid_t clock, int64_t ms) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, clock);
    pthread_cond_t cond;
    pthread_cond_init(&cond, &attr);
    pthread_condattr_destroy(&attr);
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&mutex);
    const struct timespec until = after(clock, ms);
    EXPECT_EQ(ETIMEDOUT, pthread_cond_timedwait(&cond, &mutex, &until));
    pthread_mutex_unlock(&mutex);
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
}

void byCondTimedwaitOnTheRealClock(int64_t ms) { byCondTimedwait(CLOCK_REALTIME, ms); }
void byCondTimedwaitOnTheMonotonicClock(int64_t ms) { byCondTimedwait(CLOCK_MONOTONIC, ms); }

// A timed lock whose holder lets go only long after its deadline.
void byTimedLockOfAHeldMutex(int64_t ms) {
    std::timed_mutex mutex;
    std::mutex heldLock;
    std::condition_variable heldChanged;
    bool held = false;
    std::thread holder([&] {
        std::lock_guard<std::timed_mutex> hold(mutex);
        {
            std::lock_guard<std::mutex> tell(heldLock);
            held = true;
        }
        heldChanged.notify_all();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms * 10));
    });
    {
        std::unique_lock<std::mutex> wait(heldLock);
        heldChanged.wait(wait, [&held] { return held; });
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(mutex.try_lock_for(std::chrono::milliseconds(ms)));
    EXPECT_EQ(ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count());
    holder.join();
}

const TimedWait kTimedWaits[] = {
        {"nanosleep", byNanosleep},
        {"usleep", byUsleep},
        {"sleep", bySleep},
        {"std::this_thread::sleep_for", bySleepFor},
        {"clock_nanosleep, relative, monotonic", byRelativeClockNanosleep},
        {"clock_nanosleep, absolute, boot time", byAbsoluteClockNanosleepOnBootTime},
        {"condition_variable::wait_for", byWaitFor},
        {"condition_variable::wait_until the system clock", byWaitUntilTheSystemClock},
        {"pthread_cond_timedwait on the real clock", byCondTimedwaitOnTheRealClock},
        {"pthread_cond_timedwait on the monotonic clock", byCondTimedwaitOnTheMonotonicClock},
};

// Each wait, 2 s long (sleep() counts seconds), ends exactly 2 s of virtual
// time later, with a timer due halfway through (the library arms whole
// seconds) firing at its moment: time moved on its own, since nothing else
// ran, and stopped at the expiry on its way.
TEST(ServiceTime, ASleepOrTimedWaitLastsExactlyItsVirtualTime) {
    for (const TimedWait& timed : kTimedWaits) {
        int bodies = 0;
        const ExploreResult result = explore(ownSeeds(0, 4), [&](VirtualTime& time) {
            NonAlarmTimer halfway(true);
            uint64_t firedAtMs = 0;
            auto onHalfway = [&time, &firedAtMs] { firedAtMs = time.monotonicTimeMs(); };
            using OnHalfway = decltype(onHalfway);
            const uint64_t startMs = time.monotonicTimeMs();
            halfway.startTimer(
                    1000, [](void* self) { (*static_cast<OnHalfway*>(self))(); }, &onHalfway);
            timed.wait(2000);
            EXPECT_EQ(2000U, time.monotonicTimeMs() - startMs) << timed.name;
            EXPECT_EQ(startMs + 1000, firedAtMs) << timed.name << ": the timer due meanwhile";
            ++bodies;
        });
        EXPECT_FALSE(result.failed) << timed.name;
        EXPECT_EQ(4, bodies) << timed.name;
    }
}

TEST(ServiceTime, ATimedLockOfAHeldMutexTimesOutAtItsVirtualDeadline) {
    int bodies = 0;
    const ExploreResult result = explore(ownSeeds(0, 6), [&bodies](VirtualTime& time) {
        const uint64_t startMs = time.monotonicTimeMs();
        byTimedLockOfAHeldMutex(250);
        // The holder slept out its 2.5 s before the join.
        EXPECT_EQ(2500U, time.monotonicTimeMs() - startMs);
        ++bodies;
    });
    EXPECT_FALSE(result.failed);
    EXPECT_EQ(6, bodies);
}

// A callback that sleeps while the body moves time: the body's advance()
// stops at the sleep's end on its way (the callback's worker is busy until
// then), and moves on to its own end after.
struct SleepingCallback {
    NonAlarmTimer timer{true};
    VirtualTime* time = nullptr;
    uint64_t wokeAtMs = 0;

    static void onTimer(void* self) {
        auto* callback = static_cast<SleepingCallback*>(self);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        callback->wokeAtMs = callback->time->monotonicTimeMs();
    }
};

TEST(ServiceTime, AnAdvanceStopsAtASleepsEndOnItsWay) {
    int bodies = 0;
    const ExploreResult result = explore(ownSeeds(0, 6), [&bodies](VirtualTime& time) {
        const uint64_t startMs = time.monotonicTimeMs();
        SleepingCallback callback;
        callback.time = &time;
        callback.timer.startTimer(1000, &SleepingCallback::onTimer, &callback);
        time.advance(2000);
        EXPECT_EQ(startMs + 1300, callback.wokeAtMs);
        EXPECT_EQ(startMs + 2000, time.monotonicTimeMs());
        ++bodies;
    });
    EXPECT_FALSE(result.failed);
    EXPECT_EQ(6, bodies);
}

// --- A timeout races the signal of its instant ---------------------------

// The service's part: a callback due at the very instant a wait's deadline
// comes signals the waiter. The wait's own result tells which came first
// (std::condition_variable's would say "timeout" either way, since its
// clock reads the deadline).
struct Signaller {
    // A condition variable on the monotonic clock, and its mutex.
    struct Sync {
        pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
        pthread_cond_t changed;
        Sync() {
            pthread_condattr_t attr;
            pthread_condattr_init(&attr);
            pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
            pthread_cond_init(&changed, &attr);
            pthread_condattr_destroy(&attr);
        }
        ~Sync() {
            pthread_cond_destroy(&changed);
            pthread_mutex_destroy(&lock);
        }
    } sync;
    bool signalled = false;
    // Destroyed first: no callback runs after.
    NonAlarmTimer timer{true};

    static void onTimer(void* self) {
        auto* signaller = static_cast<Signaller*>(self);
        pthread_mutex_lock(&signaller->sync.lock);
        signaller->signalled = true;
        pthread_cond_broadcast(&signaller->sync.changed);
        pthread_mutex_unlock(&signaller->sync.lock);
    }
};

// Whether the wait timed out; either way at the deadline's instant, and a
// wait that did not time out was signalled.
bool timedOutAtTheSignalsInstant(VirtualTime& time) {
    Signaller signaller;
    const uint64_t startMs = time.monotonicTimeMs();
    signaller.timer.startTimer(1000, &Signaller::onTimer, &signaller);
    pthread_mutex_lock(&signaller.sync.lock);
    const struct timespec until = after(CLOCK_MONOTONIC, 1000);
    const int result =
            pthread_cond_timedwait(&signaller.sync.changed, &signaller.sync.lock, &until);
    EXPECT_TRUE(result == ETIMEDOUT || signaller.signalled) << "woken with nothing signalled";
    pthread_mutex_unlock(&signaller.sync.lock);
    EXPECT_EQ(startMs + 1000, time.monotonicTimeMs());
    return result == ETIMEDOUT;
}

TEST(ServiceTime, ATimeoutAtTheInstantOfASignalComesBeforeOrAfterItBySeed) {
    constexpr uint64_t kSeeds = 40;
    std::vector<bool> timedOut;
    const ExploreResult result = explore(ownSeeds(0, kSeeds), [&timedOut](VirtualTime& time) {
        timedOut.push_back(timedOutAtTheSignalsInstant(time));
    });
    EXPECT_FALSE(result.failed);
    ASSERT_EQ(kSeeds, timedOut.size());
    size_t timeouts = 0;
    for (bool out : timedOut) timeouts += out ? 1 : 0;
    EXPECT_GT(timeouts, 0U) << "no seed had the wait time out before the signal";
    EXPECT_LT(timeouts, kSeeds) << "no seed had the signal come before the timeout";
    // Each seed replays its side.
    for (uint64_t seed : {0, 1, 2, 3, 4, 5}) {
        bool again = !timedOut[seed];
        explore(ownSeeds(seed, 1),
                [&again](VirtualTime& time) { again = timedOutAtTheSignalsInstant(time); });
        EXPECT_EQ(timedOut[seed], again) << "seed " << seed;
    }
}

// --- The capture that drops an image delivered as it times out -----------

// A capture waits up to its budget for the sensor's image, which a timer's
// callback delivers; an image that comes after the capture gave up is
// dropped. The faulty one gives up on a timeout without a last look, and so
// drops an image delivered between the timeout and its relock.
class Capture {
  public:
    explicit Capture(bool lastLook) : mLastLook(lastLook) {}

    void imageIn(uint64_t ms) { mSensor.startTimer(ms, &Capture::onImage, this); }

    // Whether the image came within `budget`.
    bool await(std::chrono::milliseconds budget) {
        std::unique_lock<std::mutex> lock(mLock);
        const auto deadline = std::chrono::steady_clock::now() + budget;
        while (!mImage) {
            if (mChanged.wait_until(lock, deadline) == std::cv_status::timeout) {
                if (mLastLook && mImage) break;
                mGaveUp = true;
                return false;
            }
        }
        return true;
    }

    // Delivered to a capture that then gave up.
    bool imageDropped() {
        std::lock_guard<std::mutex> hold(mLock);
        return mImage && mGaveUp;
    }

  private:
    static void onImage(void* self) {
        auto* capture = static_cast<Capture*>(self);
        {
            std::lock_guard<std::mutex> hold(capture->mLock);
            if (capture->mGaveUp) return;  // too late: nobody waits for it
            capture->mImage = true;
        }
        capture->mChanged.notify_all();
    }

    const bool mLastLook;
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mImage = false;
    bool mGaveUp = false;
    NonAlarmTimer mSensor{/*singleMode=*/true};
};

// The sensor's image comes exactly at the end of the capture's budget.
bool dropsTheImageAtTheBudgetsEnd(VirtualTime& time, bool lastLook) {
    Capture capture(lastLook);
    const uint64_t startMs = time.monotonicTimeMs();
    capture.imageIn(1000);
    static_cast<void>(capture.await(std::chrono::milliseconds(1000)));
    EXPECT_EQ(startMs + 1000, time.monotonicTimeMs()) << "the budget is 1000 virtual ms";
    return capture.imageDropped();
}

TEST(ServiceTime, ACaptureWithoutALastLookDropsTheImageOfItsTimeoutsInstantAndTheSeedReplays) {
    bool dropped = false;
    const ExploreResult found = exploreSeeds(
            ownSeeds(0, 100),
            [&dropped](VirtualTime& time) { dropped = dropsTheImageAtTheBudgetsEnd(time, false); },
            [&dropped] { return dropped; }, "");
    ASSERT_TRUE(found.failed) << "no seed had the image come between the timeout and the relock";
    for (int run = 0; run < 3; ++run) {
        dropped = false;
        const ExploreResult again = exploreSeeds(
                ownSeeds(found.failedSeed, 1),
                [&dropped](VirtualTime& time) {
                    dropped = dropsTheImageAtTheBudgetsEnd(time, false);
                },
                [&dropped] { return dropped; }, "");
        EXPECT_TRUE(again.failed) << "seed " << found.failedSeed << " did not replay";
    }
}

TEST(ServiceTime, ACaptureWithALastLookKeepsTheImageInEverySeed) {
    int bodies = 0;
    const ExploreResult result = explore(ownSeeds(0, 100), [&bodies](VirtualTime& time) {
        EXPECT_FALSE(dropsTheImageAtTheBudgetsEnd(time, true));
        ++bodies;
    });
    EXPECT_FALSE(result.failed);
    EXPECT_EQ(100, bodies);
}

}  // namespace
}  // namespace fpt_test
