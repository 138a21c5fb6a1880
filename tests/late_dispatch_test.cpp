// Late workers and suspends under explore(): a timer's worker may come late
// by a bound the test sets, the clocks and the other threads going on
// meanwhile, and a seed may put a suspend between two steps. Both replay
// with the seed; plain virtual time runs every callback at its instant.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fingerprint_timer.h"
#include "fingerprint_timer_exploring.h"
#include "fingerprint_timer_testing.h"

namespace fpt_test {
namespace {

using aidl::vendor::oakra::hardware::biometrics::fingerprint::AlarmTimer;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::explore;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::ExploreOptions;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::ExploreResult;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::exploreSeeds;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::NonAlarmTimer;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::VirtualTime;

ExploreOptions seeds(uint64_t first, uint64_t count, uint64_t lateUpToMs) {
    ExploreOptions options;
    options.firstSeed = first;
    options.seeds = count;
    options.lateDispatchUpToMs = lateUpToMs;
    return options;
}

// Runs `body` for each seed of `options`, none failing.
void eachSeed(const ExploreOptions& options, const std::function<void(VirtualTime&)>& body) {
    const ExploreResult result = exploreSeeds(
            options, body, [] { return false; }, "");
    ASSERT_EQ(options.seeds, result.seedsRun);
}

// --- The example of the manual: a lockout whose end resets the failures ----

// Five failed matches lock the sensor out for 30 s; the lockout's end resets
// the count. `CountsByTheClock` decides by the clock, 200 ms after the end,
// that the end's callback has run; the fault-free one asks a state that the
// callback sets. The clock is the service's own, injected.
template <bool CountsByTheClock>
class Lockout {
  public:
    explicit Lockout(std::function<uint64_t()> now) : mNow(std::move(now)) {}

    // A binder call: a failed match, counted unless locked out. Whether it
    // was counted.
    bool onFailedMatch() {
        {
            std::lock_guard<std::mutex> hold(mLock);
            if (CountsByTheClock ? mNow() < mLockedUntil + 200 : mLockedOut) return false;
            if (++mFailures < 5) return true;
            mLockedOut = true;
            mLockedUntil = mNow() + 30000;
        }
        // Not under mLock, which the callback takes.
        mTimer.startTimer(30000, &Lockout::onLockoutEnd, this);
        return true;
    }
    int failures() {
        std::lock_guard<std::mutex> hold(mLock);
        return mFailures;
    }

  private:
    static void onLockoutEnd(void* self) {
        auto* lockout = static_cast<Lockout*>(self);
        std::lock_guard<std::mutex> hold(lockout->mLock);
        lockout->mFailures = 0;
        lockout->mLockedOut = false;
    }
    const std::function<uint64_t()> mNow;
    std::mutex mLock;  // guards the three below
    int mFailures = 0;
    bool mLockedOut = false;
    uint64_t mLockedUntil = 0;
    NonAlarmTimer mTimer{/*singleMode=*/true};
};

// The lockout's end comes while a failed match arrives on a binder thread:
// a failure counted is the first of a fresh count, neither added to the
// five before the end nor wiped by it. Whether it was.
template <bool CountsByTheClock>
bool aCountedFailureStays(VirtualTime& time) {
    Lockout<CountsByTheClock> lockout([&time] { return time.monotonicTimeMs(); });
    for (int i = 0; i < 5; ++i) lockout.onFailedMatch();  // locked out for 30 s
    time.advance(100);
    bool counted = false;
    std::thread binder([&] { counted = lockout.onFailedMatch(); });
    time.advance(30100);  // to 200 ms past the lockout's end
    binder.join();        // the end's callback has run, late or not
    return lockout.failures() == (counted ? 1 : 0);
}

TEST(LateDispatch, TheLockoutCountedByTheClockIsFoundAndReplayed) {
    bool stays = true;
    const ExploreResult found = exploreSeeds(
            seeds(0, 100, ExploreOptions().lateDispatchUpToMs),
            [&stays](VirtualTime& time) { stays = aCountedFailureStays<true>(time); },
            [&stays] { return !stays; }, "");
    ASSERT_TRUE(found.failed) << "no seed ran the lockout's end late enough in 100 seeds";
    for (int run = 0; run < 3; ++run) {
        stays = true;
        const ExploreResult again = exploreSeeds(
                seeds(found.failedSeed, 1, ExploreOptions().lateDispatchUpToMs),
                [&stays](VirtualTime& time) { stays = aCountedFailureStays<true>(time); },
                [&stays] { return !stays; }, "");
        EXPECT_TRUE(again.failed) << "seed " << found.failedSeed << " did not replay";
    }
    // Every worker on time, as before: the fault is never seen.
    stays = true;
    const ExploreResult onTime = exploreSeeds(
            seeds(0, 100, 0),
            [&stays](VirtualTime& time) { stays = aCountedFailureStays<true>(time); },
            [&stays] { return !stays; }, "");
    EXPECT_FALSE(onTime.failed) << "seed " << onTime.failedSeed;
}

TEST(LateDispatch, TheLockoutThatAsksTheCallbacksStatePassesEverySeed) {
    explore({}, [](VirtualTime& time) { EXPECT_TRUE(aCountedFailureStays<false>(time)); });
}

// --- Late workers -------------------------------------------------------

// One timer due in 30 s, a binder thread reading the clock beside a move to
// 30 s and 200 ms: what each seed saw. Readings are milliseconds after the
// timer's start.
struct Probe {
    uint64_t binderSaw = 0;
    bool callbackRunWhenSeen = false;
    uint64_t callbackSaw = 0;  // 0: never ran
    bool ranByTheMovesEnd = false;
};

Probe probe(VirtualTime& time) {
    struct State {
        std::mutex lock;  // guards ran and saw
        bool ran = false;
        uint64_t saw = 0;
        VirtualTime* time;
        uint64_t start;
    } state;
    state.time = &time;
    state.start = time.monotonicTimeMs();
    NonAlarmTimer timer(/*singleMode=*/true);
    timer.startTimer(
            30000,
            [](void* arg) {
                auto* s = static_cast<State*>(arg);
                std::lock_guard<std::mutex> hold(s->lock);
                s->ran = true;
                s->saw = s->time->monotonicTimeMs() - s->start;
            },
            &state);
    // A move of none settles: the timer's worker waits for its expiry, and
    // the binder thread runs beside the move below, not before it.
    time.advance(0);
    Probe seen;
    std::thread binder([&] {
        std::lock_guard<std::mutex> hold(state.lock);
        seen.binderSaw = time.monotonicTimeMs() - state.start;
        seen.callbackRunWhenSeen = state.ran;
    });
    time.advance(30200);
    {
        std::lock_guard<std::mutex> hold(state.lock);
        seen.ranByTheMovesEnd = state.ran;
    }
    binder.join();
    time.advance(ExploreOptions().lateDispatchUpToMs);
    std::lock_guard<std::mutex> hold(state.lock);
    seen.callbackSaw = state.ran ? state.saw : 0;
    return seen;
}

// Where workers come late, another thread sees the clock past the expiry
// with the callback still to come, also before the late dispatch's instant
// (where the move stops on its way); on time it never does. Every callback
// runs once, within the bound of its instant, and by the end of its move.
TEST(LateDispatch, OtherThreadsRunBetweenAnExpiryAndItsLateWorker) {
    struct Case {
        uint64_t upToMs;
        bool lateSeen;
    };
    for (const Case c : {Case{0, false}, Case{20, true}, Case{500, true}}) {
        int sawBetween = 0;
        int sawBeforeTheDispatch = 0;
        int late = 0;
        int onTime = 0;
        eachSeed(seeds(0, 200, c.upToMs), [&](VirtualTime& time) {
            const Probe seen = probe(time);
            ASSERT_GE(seen.callbackSaw, 30000u);
            ASSERT_LE(seen.callbackSaw, 30000u + std::min<uint64_t>(c.upToMs, 200));
            ASSERT_LE(seen.binderSaw, 30200u);
            ASSERT_TRUE(seen.ranByTheMovesEnd) << seen.callbackSaw;
            if (seen.binderSaw > 30000 && !seen.callbackRunWhenSeen) ++sawBetween;
            if (seen.binderSaw > 30000 && seen.binderSaw < seen.callbackSaw) {
                ++sawBeforeTheDispatch;
            }
            (seen.callbackSaw > 30000 ? late : onTime) += 1;
        });
        SCOPED_TRACE(testing::Message() << "late by up to " << c.upToMs << " ms");
        EXPECT_EQ(c.lateSeen, sawBetween > 0);
        EXPECT_EQ(c.lateSeen, sawBeforeTheDispatch > 0);
        EXPECT_EQ(c.lateSeen, late > 0);
        EXPECT_GT(onTime, late) << "most seeds dispatch on time";
    }
}

// The lateness is the seed's: a seed run again sees the same readings.
TEST(LateDispatch, ALateSeedReplays) {
    std::vector<Probe> first;
    eachSeed(seeds(0, 40, 500), [&first](VirtualTime& time) { first.push_back(probe(time)); });
    int late = 0;
    for (uint64_t seed = 0; seed < first.size(); ++seed) {
        if (first[seed].callbackSaw == 30000) continue;
        ++late;
        eachSeed(seeds(seed, 1, 500), [&](VirtualTime& time) {
            const Probe again = probe(time);
            EXPECT_EQ(first[seed].callbackSaw, again.callbackSaw) << "seed " << seed;
            EXPECT_EQ(first[seed].binderSaw, again.binderSaw) << "seed " << seed;
        });
    }
    EXPECT_GT(late, 0) << "no late seed among 40";
}

// Two timers due together, each callback logging its name and its clock. A
// seed that draws no lateness (both at their instant) interleaves them as
// it does with lateness off; plain virtual time runs both at the instant.
std::string twoDue(VirtualTime& time, bool* onTime) {
    struct Log {
        std::mutex lock;  // guards text and late
        std::string text;
        bool late = false;
        VirtualTime* time;
        uint64_t due;
    } log;
    log.time = &time;
    log.due = time.monotonicTimeMs() + 1000;
    struct Entry {
        Log* log;
        char name;
    } a{&log, 'a'}, b{&log, 'b'};
    auto record = [](void* arg) {
        auto* entry = static_cast<Entry*>(arg);
        std::lock_guard<std::mutex> hold(entry->log->lock);
        entry->log->text += entry->name;
        if (entry->log->time->monotonicTimeMs() != entry->log->due) entry->log->late = true;
    };
    NonAlarmTimer first(/*singleMode=*/true);
    NonAlarmTimer second(/*singleMode=*/true);
    first.startTimer(1000, record, &a);
    second.startTimer(1000, record, &b);
    time.advance(1000 + ExploreOptions().lateDispatchUpToMs);
    std::lock_guard<std::mutex> hold(log.lock);
    *onTime = !log.late;
    return log.text;
}

TEST(LateDispatch, SeedsThatDrawNoLatenessInterleaveAsWithLatenessOff) {
    std::vector<std::string> off;
    std::vector<std::string> on;
    std::vector<bool> onTime;
    bool ignored = false;
    eachSeed(seeds(0, 60, 0), [&](VirtualTime& time) { off.push_back(twoDue(time, &ignored)); });
    eachSeed(seeds(0, 60, 500), [&](VirtualTime& time) {
        bool punctual = false;
        on.push_back(twoDue(time, &punctual));
        onTime.push_back(punctual);
    });
    ASSERT_EQ(60u, on.size());
    int compared = 0;
    int late = 0;
    std::set<std::string> orders;
    for (size_t seed = 0; seed < on.size(); ++seed) {
        EXPECT_EQ(2u, on[seed].size()) << "seed " << seed << ": " << on[seed];
        orders.insert(off[seed]);
        if (!onTime[seed]) {
            ++late;
            continue;
        }
        ++compared;
        EXPECT_EQ(off[seed], on[seed]) << "seed " << seed;
    }
    EXPECT_GT(compared, late);
    EXPECT_GT(late, 0);
    EXPECT_EQ(2u, orders.size()) << "both orders, lateness off";
    VirtualTime time;
    bool punctual = false;
    EXPECT_EQ("ab", twoDue(time, &punctual)) << "plain virtual time: in the order made";
    EXPECT_TRUE(punctual);
}

// A binder's stop made while the worker is late cancels the callback at
// once: no stop waits for time to pass, and no callback runs after the stop
// has returned, however late its worker was to come.
TEST(LateDispatch, AStopWhileTheWorkerIsLateCancelsWithoutWaiting) {
    int cancelledLate = 0;
    int ran = 0;
    eachSeed(seeds(0, 100, 500), [&](VirtualTime& time) {
        struct Calls {
            std::mutex lock;  // guards count
            int count = 0;
        } calls;
        const uint64_t start = time.monotonicTimeMs();
        NonAlarmTimer timer(/*singleMode=*/true);
        timer.startTimer(
                1000,
                [](void* c) {
                    auto* calls = static_cast<Calls*>(c);
                    std::lock_guard<std::mutex> hold(calls->lock);
                    ++calls->count;
                },
                &calls);
        time.advance(0);  // the worker waits: the binder runs beside the move
        int atStop = 0;
        uint64_t stoppedAt = 0;
        std::thread binder([&] {
            EXPECT_EQ(0, timer.stopTimer(&calls));
            stoppedAt = time.monotonicTimeMs() - start;
            std::lock_guard<std::mutex> hold(calls.lock);
            atStop = calls.count;
        });
        time.advance(1500);
        binder.join();
        EXPECT_EQ(start + 1500, time.monotonicTimeMs()) << "the stop waited for time";
        std::lock_guard<std::mutex> hold(calls.lock);
        EXPECT_EQ(atStop, calls.count) << "a callback after its stop returned";
        // Past the expiry with nothing run: the stop found the worker late.
        if (calls.count == 0 && stoppedAt > 1000) ++cancelledLate;
        if (calls.count == 1) ++ran;
    });
    EXPECT_GT(cancelledLate, 0) << "no seed stopped a late worker's callback";
    EXPECT_GT(ran, 0);
}

// A stop of the front record makes the descriptor due at once, so that the
// worker re-arms for the rest: that worker is never late, in any seed, and
// the next expiry comes where plain virtual time has it. Milliseconds after
// the start.
uint64_t nextExpiryAfterAStopOfTheFront(VirtualTime& time) {
    static int front;
    static int rest;
    const uint64_t start = time.monotonicTimeMs();
    NonAlarmTimer timer(/*singleMode=*/false);
    timer.startTimerList(
            1000, [](void*) {}, &front);
    timer.startTimerList(
            2000, [](void*) {}, &rest);
    time.advance(500);
    EXPECT_EQ(0, timer.stopTimer(&front));
    time.advance(0);  // fires what the stop made due
    EXPECT_TRUE(time.advanceToNextExpiry());
    return time.monotonicTimeMs() - start;
}

TEST(LateDispatch, AnExpiryArmedToBeDueAtOnceIsNeverLate) {
    uint64_t plain = 0;
    {
        VirtualTime time;
        plain = nextExpiryAfterAStopOfTheFront(time);
    }
    ASSERT_GT(plain, 500u);
    std::vector<uint64_t> explored;
    eachSeed(seeds(0, 40, 500), [&explored](VirtualTime& time) {
        explored.push_back(nextExpiryAfterAStopOfTheFront(time));
    });
    EXPECT_EQ(std::vector<uint64_t>(40, plain), explored);
}

// A late worker due past its move's end comes at that end: a body that
// moves time to an expiry and then checks the callback's effect, or joins a
// binder thread waiting for its signal, finds it done in every seed, late
// ones included, and no time moved for it.
TEST(LateDispatch, ALateWorkerComesByTheEndOfItsMove) {
    int late = 0;
    eachSeed(seeds(0, 60, 500), [&](VirtualTime& time) {
        struct Done {
            std::mutex lock;  // guards done and at
            std::condition_variable changed;
            bool done = false;
            uint64_t at = 0;
            VirtualTime* time = nullptr;
        } state;
        state.time = &time;
        const uint64_t start = time.monotonicTimeMs();
        NonAlarmTimer timer(/*singleMode=*/true);
        timer.startTimer(
                1000,
                [](void* arg) {
                    auto* s = static_cast<Done*>(arg);
                    std::lock_guard<std::mutex> hold(s->lock);
                    s->done = true;
                    s->at = s->time->monotonicTimeMs();
                    s->changed.notify_all();
                },
                &state);
        std::thread binder([&state] {
            std::unique_lock<std::mutex> wait(state.lock);
            state.changed.wait(wait, [&state] { return state.done; });
        });
        time.advance(1100);
        {
            std::lock_guard<std::mutex> hold(state.lock);
            EXPECT_TRUE(state.done) << "the move returned before its callback";
            EXPECT_LE(state.at, start + 1100);
            if (state.at > start + 1000) ++late;
        }
        binder.join();
        EXPECT_EQ(start + 1100, time.monotonicTimeMs());
    });
    EXPECT_GT(late, 0) << "no seed's worker came late";
}

// --- A suspend between two steps -----------------------------------------

// An alarm and a monotonic timer, both due in a second, and a thread taking
// many steps; no moving call. What a seed's suspend did: how far boot time
// left monotonic time, and which callbacks ran.
struct Suspended {
    uint64_t jumpMs = 0;
    bool alarmRan = false;
    bool monotonicRan = false;
    bool stillAtEveryStep = true;  // monotonic time never moved
};

Suspended suspendAmongSteps(VirtualTime& time) {
    struct Ran {
        std::mutex lock;  // guards the two flags
        bool alarm = false;
        bool monotonic = false;
    } ran;
    AlarmTimer alarm(/*singleMode=*/true);
    NonAlarmTimer monotonic(/*singleMode=*/true);
    const uint64_t gap = time.bootTimeMs() - time.monotonicTimeMs();
    const uint64_t start = time.monotonicTimeMs();
    alarm.startTimer(
            1000,
            [](void* r) {
                std::lock_guard<std::mutex> hold(static_cast<Ran*>(r)->lock);
                static_cast<Ran*>(r)->alarm = true;
            },
            &ran);
    monotonic.startTimer(
            1000,
            [](void* r) {
                std::lock_guard<std::mutex> hold(static_cast<Ran*>(r)->lock);
                static_cast<Ran*>(r)->monotonic = true;
            },
            &ran);
    Suspended seen;
    std::thread steps([&] {
        for (int i = 0; i < 100; ++i) {
            std::this_thread::yield();
            if (time.monotonicTimeMs() != start) seen.stillAtEveryStep = false;
        }
    });
    steps.join();
    // A move of none settles: the alarm's worker, woken by the suspend, runs
    // its callback before the stops below could cancel it.
    time.advance(0);
    alarm.stopTimer(&ran);
    monotonic.stopTimer(&ran);
    seen.jumpMs = time.bootTimeMs() - time.monotonicTimeMs() - gap;
    std::lock_guard<std::mutex> hold(ran.lock);
    seen.alarmRan = ran.alarm;
    seen.monotonicRan = ran.monotonic;
    return seen;
}

TEST(SuspendBetweenSteps, BootTimeJumpsMonotonicStandsStillAndDueAlarmsFire) {
    struct Case {
        uint64_t upToMs;
    };
    for (const Case c : {Case{0}, Case{5000}}) {
        SCOPED_TRACE(testing::Message() << "suspends up to " << c.upToMs << " ms");
        ExploreOptions options = seeds(0, 60, 0);
        options.suspendUpToMs = c.upToMs;
        int jumped = 0;
        int alarmsWoke = 0;
        int shortOnes = 0;
        eachSeed(options, [&](VirtualTime& time) {
            const Suspended seen = suspendAmongSteps(time);
            ASSERT_LE(seen.jumpMs, c.upToMs);
            EXPECT_TRUE(seen.stillAtEveryStep);
            EXPECT_FALSE(seen.monotonicRan);
            EXPECT_EQ(seen.jumpMs >= 1000, seen.alarmRan) << "jump " << seen.jumpMs;
            if (seen.jumpMs > 0) ++jumped;
            if (seen.alarmRan) ++alarmsWoke;
            if (seen.jumpMs > 0 && seen.jumpMs < 1000) ++shortOnes;
        });
        EXPECT_EQ(c.upToMs > 0, jumped > 0);
        EXPECT_EQ(c.upToMs > 0, alarmsWoke > 0);
        EXPECT_EQ(c.upToMs > 0, shortOnes > 0);
    }
}

TEST(SuspendBetweenSteps, TheSuspendReplaysWithTheSeed) {
    ExploreOptions options = seeds(0, 20, 0);
    options.suspendUpToMs = 5000;
    std::vector<uint64_t> jumps;
    eachSeed(options,
             [&jumps](VirtualTime& time) { jumps.push_back(suspendAmongSteps(time).jumpMs); });
    ASSERT_EQ(20u, jumps.size());
    EXPECT_GT(std::set<uint64_t>(jumps.begin(), jumps.end()).size(), 2u) << "lengths vary by seed";
    for (uint64_t seed = 0; seed < jumps.size(); seed += 3) {
        options.firstSeed = seed;
        options.seeds = 1;
        eachSeed(options, [&](VirtualTime& time) {
            EXPECT_EQ(jumps[seed], suspendAmongSteps(time).jumpMs) << "seed " << seed;
        });
    }
}

}  // namespace
}  // namespace fpt_test
