// The kit's controlled scheduler on its own: its strategies' choices, its
// replays, and where a waiter may run, seen through the kit's hooks and
// sync points as the library reaches them.
#include <pthread.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "controlled_scheduler.h"
#include "fingerprint_timer.h"
#include "fingerprint_timer_testing.h"
#include "library_hooks.h"
#include "sync_events.h"

namespace fpt_test {
namespace {

using aidl::vendor::oakra::hardware::biometrics::fingerprint::NonAlarmTimer;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::VirtualTime;
using fpt_controlled::Options;
using fpt_controlled::Session;
using fpt_controlled::Strategy;

using MutexCall = int (*)(pthread_mutex_t*);

// The kit's hook of a mutex call, as the library's references reach it.
MutexCall mutexHook(const char* name) {
    return reinterpret_cast<MutexCall>(fpt_virtual::hookOf(name));
}

void onFailure(const std::string& /*report*/) {}

// What one session did: the bodies' own log, in the order they ran, and
// the scheduler's account of it.
struct Ran {
    std::string log;
    std::string trace;
    uint64_t choices = 0;
};

// Runs `bodies` (named a, b, c, ...) under a fresh session of `options`; each
// body appends to the log it is given, one thread at a time.
Ran runSession(const Options& options,
               const std::vector<std::function<void(std::string*)>>& bodies) {
    VirtualTime time;
    Ran ran;
    Session session(options, &onFailure);
    std::vector<std::function<void()>> runs;
    std::vector<std::string> names;
    for (size_t i = 0; i < bodies.size(); ++i) {
        const auto* body = &bodies[i];
        runs.emplace_back([body, &ran] { (*body)(&ran.log); });
        names.emplace_back(1, static_cast<char>('a' + i));
    }
    session.run(runs, names);
    ran.trace = session.trace();
    ran.choices = session.choices();
    return ran;
}

// A body that logs `letter` and reaches a sync point, `points` times.
std::function<void(std::string*)> stepper(char letter, int points) {
    return [letter, points](std::string* log) {
        for (int i = 0; i < points; ++i) {
            *log += letter;
            fpt_sync::point("step");
        }
    };
}

// How often the log changes from one letter to another.
int switches(const std::string& log) {
    int count = 0;
    for (size_t i = 1; i < log.size(); ++i) count += log[i] != log[i - 1] ? 1 : 0;
    return count;
}

Options optionsOf(Strategy strategy, uint64_t seed, int depth = 3) {
    Options options;
    options.strategy = strategy;
    options.seed = seed;
    options.depth = depth;
    return options;
}

// Every runnable thread can be chosen, the last of them included: over a
// few dozen seeds each of two or three threads is the first to run.
TEST(ControlledScheduler, UniformStrategyChoosesEveryRunnableThread) {
    for (int threads : {2, 3}) {
        SCOPED_TRACE(threads);
        std::set<char> first;
        for (uint64_t seed = 0; seed < 48; ++seed) {
            std::vector<std::function<void(std::string*)>> bodies;
            for (int i = 0; i < threads; ++i)
                bodies.push_back(stepper(static_cast<char>('a' + i), 3));
            const Ran ran = runSession(optionsOf(Strategy::kRandom, seed), bodies);
            ASSERT_EQ(static_cast<size_t>(3 * threads), ran.log.size()) << ran.trace;
            first.insert(ran.log[0]);
        }
        EXPECT_EQ(static_cast<size_t>(threads), first.size());
    }
}

// PCT runs the thread of the highest priority until it blocks or ends, and
// at each of its depth - 1 change points lowers the running thread below
// every other: at depth 1 one thread runs to its end before the other, at
// depth 2 (a change point within the first choices) the first is preempted
// once and finishes after the second.
TEST(ControlledScheduler, PctChangePointsLowerTheRunningThread) {
    struct Case {
        int depth;
        int switches;
    };
    for (const Case& c : {Case{1, 1}, Case{2, 2}}) {
        SCOPED_TRACE(c.depth);
        for (uint64_t seed = 0; seed < 16; ++seed) {
            SCOPED_TRACE(seed);
            Options options = optionsOf(Strategy::kPct, seed, c.depth);
            options.expectedChoices = 3;
            const Ran ran = runSession(options, {stepper('a', 6), stepper('b', 6)});
            EXPECT_EQ(c.switches, switches(ran.log)) << ran.log << "\n" << ran.trace;
        }
    }
}

// A seed replayed in a fresh session runs the same schedule, as its printed
// replay line promises: nothing of an earlier session carries over.
TEST(ControlledScheduler, ASeedRunsTheSameScheduleInAFreshSession) {
    for (Strategy strategy : {Strategy::kPct, Strategy::kRandom}) {
        for (uint64_t seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE(seed);
            Options options = optionsOf(strategy, seed, 3);
            options.expectedChoices = 8;
            const std::vector<std::function<void(std::string*)>> bodies = {
                    stepper('a', 5), stepper('b', 5), stepper('c', 5)};
            const Ran first = runSession(options, bodies);
            const Ran again = runSession(options, bodies);
            EXPECT_EQ(first.log, again.log);
            EXPECT_EQ(first.trace, again.trace);
            EXPECT_EQ(first.choices, again.choices);
        }
    }
}

// The mutex is free at an unlock's sync point: a thread waiting for it may
// be chosen there and take it before the unlocker goes on.
TEST(ControlledScheduler, AWaiterCanRunRightAfterAnUnlock) {
    const MutexCall lock = mutexHook("pthread_mutex_lock");
    const MutexCall unlock = mutexHook("pthread_mutex_unlock");
    ASSERT_NE(nullptr, lock);
    ASSERT_NE(nullptr, unlock);
    int waiterFirst = 0;
    int unlockerFirst = 0;
    for (uint64_t seed = 0; seed < 64; ++seed) {
        pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
        const auto holder = [&](std::string* log) {
            lock(&mutex);
            *log += "A";  // a holds it
            fpt_sync::point("hold");
            fpt_sync::point("hold");
            unlock(&mutex);
            *log += "n";  // a goes on after its unlock
        };
        const auto waiter = [&](std::string* log) {
            lock(&mutex);
            *log += "B";  // b holds it
            unlock(&mutex);
        };
        const Ran ran = runSession(optionsOf(Strategy::kRandom, seed), {holder, waiter});
        if (ran.log == "ABn") ++waiterFirst;
        if (ran.log == "AnB") ++unlockerFirst;
        EXPECT_TRUE(ran.log == "ABn" || ran.log == "AnB" || ran.log == "BAn") << ran.trace;
    }
    EXPECT_GT(waiterFirst, 0);
    EXPECT_GT(unlockerFirst, 0);
}

// A worker is named after its timer, a caller thread by its given name.
TEST(ControlledScheduler, WorkersAreNamedAfterTheirTimers) {
    VirtualTime time;
    Session session(optionsOf(Strategy::kPct, 7), &onFailure);
    // A start makes the timer's worker; the destruction ends it.
    session.run({[] {
                    NonAlarmTimer timer(true);
                    timer.startTimer(
                            1000, [](void*) {}, nullptr);
                }},
                {"w9"});
    const std::string trace = session.trace();
    EXPECT_NE(std::string::npos, trace.find(", worker of the NonAlarmTimer made at ")) << trace;
    EXPECT_NE(std::string::npos, trace.find(", w9: ")) << trace;
}

TEST(ControlledSchedulerDeathTest, RunWithoutANameForEachBodyAborts) {
    EXPECT_DEATH(
            {
                VirtualTime time;
                Session session(optionsOf(Strategy::kRandom, 1), &onFailure);
                session.run({[] {}, [] {}}, {"a"});
            },
            "^VirtualTime: Session::run: 2 bodies, 1 names");
}

}  // namespace
}  // namespace fpt_test
