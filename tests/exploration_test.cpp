// The kit's exploration API: a body run under the controlled scheduler seed
// by seed. Its own threads, condition variables and sleeps are sync points;
// timers due together interleave; a seed replays; and every failure names
// its seed first.
#include <android/log.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <shared_mutex>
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

// The library's progress lines would bury the reports.
// Whether the exploration's failure names its seed, then the kit's report of
// a lock-order cycle (in a ThreadSanitizer build its own report of the
// inversion, which would come first, is suppressed for these tests).
::testing::AssertionResult namesACycleOfMutexes(const Reported& r) {
    return holdsInOrder(r.last(), {seedHead(r.result.failedSeed), ") failed; replay:\n",
                                   "VirtualTime: lock-order cycle that can deadlock on a device"});
}

// Two threads of the body, each logging its letter between sleeps: one at a
// time, so the log is whole, and in an order each seed fixes.
std::string twoSleepers(VirtualTime& /*time*/) {
    std::mutex logged;  // the scheduler's turns order nothing a race detector sees
    std::string log;
    auto sleeper = [&log, &logged](char letter) {
        for (int i = 0; i < 3; ++i) {
            {
                std::lock_guard<std::mutex> hold(logged);
                log += letter;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    std::thread a(sleeper, 'a');
    std::thread b(sleeper, 'b');
    a.join();
    b.join();
    return log;
}

// Different seeds run the body's threads in different orders, and a seed run
// again runs its order again; a sleep takes no real time.
TEST(Exploration, BodyThreadsInterleaveBySeedAndASeedReplays) {
    std::vector<std::string> logs;
    const auto began = std::chrono::steady_clock::now();
    const ExploreResult result = explore(
            ownSeeds(0, 24), [&logs](VirtualTime& time) { logs.push_back(twoSleepers(time)); });
    EXPECT_FALSE(result.failed);
    EXPECT_EQ(24U, result.seedsRun);
    ASSERT_EQ(24U, logs.size());
    const std::set<std::string> distinct(logs.begin(), logs.end());
    EXPECT_GE(distinct.size(), 4U);
    for (const std::string& log : logs) EXPECT_EQ(6U, log.size()) << log;
    for (uint64_t seed : {3, 10, 17}) {
        std::string again;
        explore(ownSeeds(seed, 1), [&again](VirtualTime& time) { again = twoSleepers(time); });
        EXPECT_EQ(logs[seed], again) << "seed " << seed;
    }
    // 27 runs of 6 sleeps of 1 ms: far less than the 162 ms they would take.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
}

// Two threads inside one wait, both let out by one broadcast: the body sees
// both inside (each counted itself under the mutex the wait releases).
void broadcastToTwoWaiters() {
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    bool open = false;
    auto waiter = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        ++inside;
        changed.notify_all();
        changed.wait(lock, [&open] { return open; });
    };
    std::thread a(waiter);
    std::thread b(waiter);
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&inside] { return inside == 2; });
        open = true;
    }
    changed.notify_all();
    a.join();
    b.join();
}

// A condition wait releases its mutex and waits for the signal, whoever runs
// first; a broadcast wakes every waiter; a timed wait that nobody signals
// times out when virtual time reaches its deadline (the caller's clock,
// virtual too, says it has come), and a second wait for that deadline times
// out at once.
TEST(Exploration, ConditionWaitsReleaseTheMutexUntilSignalledOrTimedOut) {
    int delivered = 0;
    const ExploreResult result = explore(ownSeeds(0, 40), [&delivered](VirtualTime& /*time*/) {
        broadcastToTwoWaiters();
        std::mutex mutex;
        std::condition_variable changed;
        int value = 0;
        std::thread consumer([&] {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return value != 0; });
            EXPECT_EQ(42, value);
            value = -1;
            changed.notify_one();
        });
        {
            std::lock_guard<std::mutex> lock(mutex);
            value = 42;
        }
        changed.notify_one();
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return value == -1; }));
        // Nobody signals this one.
        EXPECT_FALSE(changed.wait_for(lock, std::chrono::milliseconds(1), [] { return false; }));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
        EXPECT_EQ(std::cv_status::timeout, changed.wait_until(lock, deadline));
        EXPECT_EQ(deadline, std::chrono::steady_clock::now()) << "time moved to the deadline";
        EXPECT_EQ(std::cv_status::timeout, changed.wait_until(lock, deadline));
        EXPECT_GE(std::chrono::steady_clock::now(), deadline);
        lock.unlock();
        consumer.join();
        ++delivered;
    });
    EXPECT_FALSE(result.failed);
    EXPECT_EQ(40, delivered);
}

// A thread the body makes runs only on its turns from its first
// instruction, however soon it starts: here, where the process may, it
// preempts its creator the moment it exists (a real-time thread on the
// creator's one CPU), before the creation has returned to the body.
struct Turns {
    std::mutex lock;
    std::string log;

    void take(char letter) {
        for (int i = 0; i < 3; ++i) {
            {
                std::lock_guard<std::mutex> hold(lock);
                log += letter;
            }
            std::this_thread::yield();
        }
    }
    static void* made(void* self) {
        static_cast<Turns*>(self)->take('b');
        return nullptr;
    }
};

TEST(Exploration, AThreadMadeRunsOnItsTurnsFromItsFirstInstruction) {
    const ExploreResult result = explore(seeds(0, 4), [](VirtualTime& /*time*/) {
        if (const int cpu = sched_getcpu(); cpu >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            static_cast<void>(pthread_setaffinity_np(pthread_self(), sizeof(one), &one));
        }
        pthread_attr_t first;
        pthread_attr_init(&first);
        pthread_attr_setinheritsched(&first, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&first, SCHED_FIFO);
        sched_param priority = {};
        priority.sched_priority = sched_get_priority_min(SCHED_FIFO);
        pthread_attr_setschedparam(&first, &priority);
        Turns turns;
        pthread_t thread;
        int made = pthread_create(&thread, &first, &Turns::made, &turns);
        pthread_attr_destroy(&first);
        // Not allowed a real-time thread: one that starts when it may.
        if (made != 0) made = pthread_create(&thread, nullptr, &Turns::made, &turns);
        ASSERT_EQ(0, made);
        turns.take('a');
        EXPECT_EQ(0, pthread_join(thread, nullptr));
        EXPECT_EQ(6U, turns.log.size()) << turns.log;
    });
    EXPECT_FALSE(result.failed);
}

// Read-write locks: readers share, a writer excludes them all, and under
// some seed both readers are inside at once.
TEST(Exploration, ReadersShareAReadWriteLockAndAWriterWaitsForThem) {
    std::atomic<bool> shared{false};
    const ExploreResult result = explore(ownSeeds(0, 40), [&shared](VirtualTime& /*time*/) {
        std::shared_mutex lock;
        std::atomic<int> readers{0};
        std::atomic<bool> writing{false};
        auto reader = [&] {
            std::shared_lock<std::shared_mutex> hold(lock);
            EXPECT_FALSE(writing);
            ++readers;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (readers == 2) shared = true;
            --readers;
        };
        std::thread a(reader);
        std::thread b(reader);
        {
            std::unique_lock<std::shared_mutex> hold(lock);
            EXPECT_EQ(0, readers.load());
            writing = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            writing = false;
        }
        a.join();
        b.join();
    });
    EXPECT_FALSE(result.failed);
    EXPECT_TRUE(shared) << "no seed had both readers inside at once";
}

// The race a plain VirtualTime hides: the watchdog's callback restarts the
// heartbeat (single mode) at the very instant the heartbeat is due. One at a
// time, the watchdog's descriptor (made first) fires first and its start
// always replaces the heartbeat's due record; under the scheduler the
// heartbeat's worker may dispatch first, and the seed that shows it replays.
struct Watchdog {
    NonAlarmTimer heartbeat{true};
    NonAlarmTimer watchdog{true};
    std::atomic<int> beats{0};

    static void onBeat(void* self) { ++static_cast<Watchdog*>(self)->beats; }
    static void onWatchdog(void* self) {
        auto* service = static_cast<Watchdog*>(self);
        service->heartbeat.startTimerSingle(1000, &Watchdog::onBeat, service);
    }
    // Both due together, 1 s from now.
    void start() {
        watchdog.startTimer(1000, &Watchdog::onWatchdog, this);
        heartbeat.startTimer(1000, &Watchdog::onBeat, this);
    }
};

int beatsAtTheInstant(VirtualTime& time) {
    Watchdog service;
    service.start();
    time.advance(1000);
    return service.beats;
}

TEST(Exploration, TimersDueTogetherRaceAndTheSeedReplays) {
    {
        VirtualTime time;
        EXPECT_EQ(0, beatsAtTheInstant(time)) << "one at a time, the watchdog always wins";
    }
    int beats = 0;
    const ExploreResult found = exploreSeeds(
            ownSeeds(0, 100), [&beats](VirtualTime& time) { beats = beatsAtTheInstant(time); },
            [&beats] { return beats != 0; }, "");
    ASSERT_TRUE(found.failed) << "the heartbeat never won in 100 seeds";
    EXPECT_EQ(1, beats);
    for (int run = 0; run < 3; ++run) {
        beats = 0;
        const ExploreResult again = exploreSeeds(
                ownSeeds(found.failedSeed, 1),
                [&beats](VirtualTime& time) { beats = beatsAtTheInstant(time); },
                [&beats] { return beats != 0; }, "");
        EXPECT_TRUE(again.failed);
        EXPECT_EQ(1, beats);
    }
}

bool diedOrFailed(int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; }

// A timed lock of the service's waits for its holder like any lock and is
// granted when the holder lets go, in every seed; where nothing else can run
// (the holder waits for the waiter) it times out when virtual time reaches
// its deadline, an hour away, which moves there on its own: no real time
// passes.
template <class Lockable>
struct TimedLockCase {
    static bool tryLockFor(Lockable& lock, std::chrono::milliseconds most) {
        return lock.try_lock_for(most);
    }
};

template <class Lockable>
void expectTimedLocksGrantedOrTimedOut() {
    constexpr auto kHour = std::chrono::milliseconds(3600 * 1000);
    int granted = 0;
    int timedOut = 0;
    const ExploreResult result = explore(ownSeeds(0, 20), [&](VirtualTime& /*time*/) {
        Lockable lock;
        std::thread holder([&lock] {
            lock.lock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.unlock();
        });
        if (TimedLockCase<Lockable>::tryLockFor(lock, kHour)) {
            ++granted;
            lock.unlock();
        }
        holder.join();
        // The holder lets go only once the waiter has given up.
        std::mutex flagLock;
        std::condition_variable flagged;
        bool flag = false;
        std::thread stubborn([&] {
            lock.lock();
            std::unique_lock<std::mutex> wait(flagLock);
            flagged.wait(wait, [&flag] { return flag; });
            wait.unlock();
            lock.unlock();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        bool got = TimedLockCase<Lockable>::tryLockFor(lock, kHour);
        if (got) lock.unlock();  // the stubborn thread had not taken it yet
        {
            std::lock_guard<std::mutex> hold(flagLock);
            flag = true;
        }
        flagged.notify_all();
        stubborn.join();
        if (!got) ++timedOut;
    });
    EXPECT_FALSE(result.failed);
    EXPECT_EQ(20, granted);
    EXPECT_GT(timedOut, 0) << "no seed had the waiter time out";
}

// The pthread timed locks themselves, as std::timed_mutex and
// std::shared_timed_mutex are made of them in libstdc++ (libc++ makes them of
// a mutex and a condition variable, whose timed wait ends at the same virtual
// deadline).
struct TimedMutexOnTheRealClock {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    ~TimedMutexOnTheRealClock() { pthread_mutex_destroy(&mutex); }
    void lock() { pthread_mutex_lock(&mutex); }
    void unlock() { pthread_mutex_unlock(&mutex); }
    bool try_lock_for(std::chrono::milliseconds most) {
        const struct timespec until = after(CLOCK_REALTIME, most);
        return pthread_mutex_timedlock(&mutex, &until) == 0;
    }
    static struct timespec after(clockid_t clock, std::chrono::milliseconds most) {
        struct timespec now = {};
        clock_gettime(clock, &now);
        now.tv_sec += static_cast<time_t>(most.count() / 1000);
        return now;
    }
};

struct TimedMutexOnTheMonotonicClock : TimedMutexOnTheRealClock {
    bool try_lock_for(std::chrono::milliseconds most) {
        const struct timespec until = after(CLOCK_MONOTONIC, most);
        return pthread_mutex_clocklock(&mutex, CLOCK_MONOTONIC, &until) == 0;
    }
};

struct TimedWriteLock {
    pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
    ~TimedWriteLock() { pthread_rwlock_destroy(&rwlock); }
    void lock() { pthread_rwlock_wrlock(&rwlock); }
    void unlock() { pthread_rwlock_unlock(&rwlock); }
    bool try_lock_for(std::chrono::milliseconds most) {
        const struct timespec until = TimedMutexOnTheRealClock::after(CLOCK_MONOTONIC, most);
        return pthread_rwlock_clockwrlock(&rwlock, CLOCK_MONOTONIC, &until) == 0;
    }
};

TEST(Exploration, TimedLocksAreGrantedWhenTheHolderLetsGoOrTimeOutWhereNothingElseRuns) {
    expectTimedLocksGrantedOrTimedOut<TimedMutexOnTheRealClock>();
    expectTimedLocksGrantedOrTimedOut<TimedMutexOnTheMonotonicClock>();
    expectTimedLocksGrantedOrTimedOut<TimedWriteLock>();
    expectTimedLocksGrantedOrTimedOut<std::timed_mutex>();
    expectTimedLocksGrantedOrTimedOut<std::shared_timed_mutex>();
}

// A holder's second lock of its mutex does what the mutex's type says, as on
// a device: an error-checking one fails with EDEADLK, a recursive one
// counts. Neither is a deadlock.
TEST(Exploration, AHoldersRelockFollowsTheMutexsType) {
    const ExploreResult result = explore(seeds(0, 6), [](VirtualTime& /*time*/) {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
        pthread_mutex_t checked;
        pthread_mutex_init(&checked, &attributes);
        pthread_mutexattr_destroy(&attributes);
        std::thread other([&checked] {
            EXPECT_EQ(0, pthread_mutex_lock(&checked));
            EXPECT_EQ(EDEADLK, pthread_mutex_lock(&checked));
            EXPECT_EQ(0, pthread_mutex_unlock(&checked));
        });
        EXPECT_EQ(0, pthread_mutex_lock(&checked));
        EXPECT_EQ(EDEADLK, pthread_mutex_lock(&checked));
        EXPECT_EQ(0, pthread_mutex_unlock(&checked));
        other.join();
        pthread_mutex_destroy(&checked);
        std::recursive_mutex recursive;
        std::lock_guard<std::recursive_mutex> outer(recursive);
        std::lock_guard<std::recursive_mutex> inner(recursive);
    });
    EXPECT_FALSE(result.failed);
}

// A condition wait takes its mutex back holding whatever the waiter holds:
// an order like any other. Here it is the only way one order is taken: the
// waiter holds M then L, and waits on M (re-taking M under L); the body takes
// M then L. On a device the body can hold M and wait for L while the waiter
// holds L and waits for M.
TEST(ExplorationFailure, AConditionWaitsRelockOrdersAreChecked) {
    const Reported r = reported(seeds(0, 40), [](VirtualTime& /*time*/) {
        std::mutex m;
        std::mutex l;
        std::condition_variable changed;
        bool ready = false;
        std::thread waiter([&] {
            std::unique_lock<std::mutex> holdM(m);
            std::lock_guard<std::mutex> holdL(l);
            changed.wait(holdM, [&ready] { return ready; });
        });
        {
            std::lock_guard<std::mutex> holdM(m);
            ready = true;
        }
        changed.notify_all();
        waiter.join();
        std::lock_guard<std::mutex> holdM(m);
        std::lock_guard<std::mutex> holdL(l);
    });
    ASSERT_TRUE(r.result.failed);
    ASSERT_EQ(1U, r.failures.size()) << r.last();
    EXPECT_TRUE(namesACycleOfMutexes(r));
}

// A plain data race between a callback and a binder thread: ThreadSanitizer
// reports it on plain virtual time, and under explore() as well, since the
// scheduler's hand-offs order nothing that it sees. The report ends the
// child (or, if the runtime goes on after a report, its exit code does).
int gRacy = 0;
void racyCallback(void* /*data*/) { ++gRacy; }

void raceACallbackAndABinderThread(VirtualTime& time) {
    NonAlarmTimer timer(true);
    timer.startTimer(1000, &racyCallback, nullptr);
    std::thread binder([] { ++gRacy; });
    time.advance(1000);
    binder.join();
}

TEST(ExplorationDeathTest, ThreadSanitizerSeesARaceUnderExploreAsOnVirtualTime) {
    if (!kThreadSanitizer) GTEST_SKIP() << "a ThreadSanitizer build shows this";
    EXPECT_EXIT(
            {
                {
                    VirtualTime time;
                    raceACallbackAndABinderThread(time);
                }
                _exit(0);
            },
            diedOrFailed, "ThreadSanitizer: data race");
    // Under explore() the report fails the seed it came in, the first.
    const Reported r = reported(seeds(0, 5), raceACallbackAndABinderThread);
    EXPECT_TRUE(r.result.failed);
    EXPECT_EQ(0U, r.result.failedSeed);
    // After the report the runtime ends the seed's process (halt_on_error)
    // or goes on, and the seed fails once it is over.
    EXPECT_TRUE(holdsInOrder(r.last(), {seedHead(0), "ThreadSanitizer: data race"}));
}

// A thread of the body waits on a condition variable that nobody signals,
// joined by the body, which may wait on it first itself.
template <bool kTheBodyWaitsToo>
void aWaiterNobodySignals(VirtualTime& /*time*/) {
    std::mutex mutex;
    std::condition_variable never;
    auto waitForEver = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        never.wait(lock);
    };
    std::thread waiter(waitForEver);
    if (kTheBodyWaitsToo) waitForEver();
    waiter.join();
}

// Each failure names its seed and replay line, then the report: a failed
// expectation in a thread of the body (at its own line, and the seed's
// failure at explore()'s with the schedule), a deadlock of the body's own
// threads (each one's wait) and a crash.
TEST(ExplorationFailure, EveryFailureNamesItsSeedAndTheReplay) {
    ::testing::TestPartResultArray parts;
    int checkLine = 0;
    int exploreLine = 0;
    ExploreResult result;
    {
        const ::testing::ScopedFakeTestPartResultReporter intercept(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &parts);
        checkLine = __LINE__ + 3;
        // clang-format off
        exploreLine = __LINE__; result = explore(seeds(5, 10), [](VirtualTime& /*time*/) {
            std::thread checker([] { EXPECT_EQ(1, 2) << "a thread's expectation"; });
            checker.join();
        });
        // clang-format on
    }
    EXPECT_TRUE(result.failed);
    EXPECT_EQ(5U, result.failedSeed);
    EXPECT_EQ(1U, result.seedsRun);
    ASSERT_EQ(2, parts.size());
    const ::testing::TestPartResult& check = parts.GetTestPartResult(0);
    EXPECT_STREQ(__FILE__, check.file_name());
    EXPECT_EQ(checkLine, check.line_number());
    EXPECT_TRUE(holdsInOrder(check.message(), {"Expected equality", "a thread's expectation"}));
    const ::testing::TestPartResult& seed = parts.GetTestPartResult(1);
    EXPECT_STREQ(__FILE__, seed.file_name());
    EXPECT_EQ(exploreLine, seed.line_number());
    EXPECT_TRUE(holdsInOrder(
            seed.message(),
            {"exploring: seed 5 (PCT depth 3) failed; replay:\n  FPT_EXPLORE_SEED=5 ",
             " --gtest_filter=ExplorationFailure.EveryFailureNamesItsSeedAndTheReplay\n",
             "the seed's schedule:\n"}));
    // The seed is named once.
    EXPECT_EQ(std::string(seed.message()).find("exploring: seed", 1), std::string::npos)
            << seed.message();

    struct Case {
        const char* what;
        uint64_t seed;
        void (*body)(VirtualTime&);
        std::initializer_list<std::string> report;
    };
    const Case cases[] = {
            {"a waiter nobody signals",
             2,
             aWaiterNobodySignals<false>,
             {"exploring: seed 2 (uniform random) failed; replay:\n",
              "the seed's process was killed by signal 6", "deadlock: no controlled thread can run",
              "body: joins t0", "  t0: waits on the condition variable ",
              ", which no thread signals"}},
            // Every thread in a condition wait: a deadlock as well, not a
            // run that is over.
            {"every thread waits",
             2,
             aWaiterNobodySignals<true>,
             {"exploring: seed 2 (uniform random) failed; replay:\n",
              "deadlock: no controlled thread can run", "body: waits on the condition variable ",
              ", which no thread signals", "  t0: waits on the condition variable ",
              ", which no thread signals"}},
            {"a crash",
             4,
             [](VirtualTime& /*time*/) {
                 std::thread crash([] { raise(SIGSEGV); });
                 crash.join();
             },
             {"exploring: seed 4 (uniform random) failed; replay:\n", "the seed's process ",
              kCrashed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reported r = reported(seeds(c.seed, 1), c.body);
        EXPECT_TRUE(r.result.failed);
        EXPECT_EQ(c.seed, r.result.failedSeed);
        ASSERT_EQ(1U, r.failures.size());
        EXPECT_TRUE(holdsInOrder(r.last(), c.report));
    }
}

// A test that had failed before it explores, a plain failure and an earlier
// exploration's, still has the exploration stop at its own first failing
// seed and name it in its failure. In a death test's child, whose result is
// its own: a test with an earlier failure cannot pass. The later
// exploration's failures are intercepted there and printed for the parent to
// check; the earlier ones stay in the child's result, as a test's would.
TEST(ExplorationDeathTest, AnEarlierFailureStillStopsAtTheFirstFailingSeed) {
    EXPECT_EXIT(
            {
                ADD_FAILURE() << "before the exploration";
                const ExploreResult earlier = explore(seeds(1, 1), [](VirtualTime&) {
                    ADD_FAILURE() << "an earlier exploration's seed";
                });
                // Counted across seeds: they run one after another in one
                // child process.
                int bodies = 0;
                const Reported later = reported(seeds(0, 8), [&bodies](VirtualTime&) {
                    EXPECT_NE(3, bodies++) << "the fourth seed's body";
                });
                for (const std::string& failure : later.failures) {
                    fprintf(stderr, "%s\n", failure.c_str());
                }
                const ExploreResult& result = later.result;
                const bool stopped =
                        result.failed && result.failedSeed == 3 && result.seedsRun == 4;
                _exit(earlier.failed && earlier.failedSeed == 1 && stopped ? 3 : 0);
            },
            ::testing::ExitedWithCode(3),
            "the fourth seed's body\n"
            "exploring: seed 3 \\(PCT depth 3\\) failed; replay:\n  FPT_EXPLORE_SEED=3 .* "
            "--gtest_filter=ExplorationDeathTest.AnEarlierFailureStillStopsAtTheFirstFailingSeed");
}

// A deadlock through a mutex of the service: a binder call holds the
// session's lock while it waits for the timeout to be handled, and the
// handler takes that lock first: the timeout's callback, or the body's own
// thread with no time moving. No order of locks closes a cycle (both take
// the session's lock, then the completion's); the binder's wait is a
// condition's. Explored, the seed that has the binder go first ends in the
// scheduler's report of every wait: a plain lock's waiter waits for ever,
// never timed out. (Mutexes are numbered by first use, and the C++ library
// may use one of its own first.)
struct Completion {
    std::mutex lock;  // the session's state
    std::mutex doneLock;
    std::condition_variable doneChanged;
    bool done = false;
    NonAlarmTimer timer{true};

    static void onTimeout(void* self) {
        auto* session = static_cast<Completion*>(self);
        std::lock_guard<std::mutex> hold(session->lock);
        std::lock_guard<std::mutex> done(session->doneLock);
        session->done = true;
        session->doneChanged.notify_all();
    }
    void waitForTimeout() {
        std::lock_guard<std::mutex> hold(lock);
        std::unique_lock<std::mutex> done(doneLock);
        doneChanged.wait(done, [this] { return this->done; });
    }
};

TEST(ExplorationFailure, ADeadlockThroughAServiceMutexIsReported) {
    struct Case {
        const char* handler;
        void (*body)(VirtualTime&);
        const char* waiter;  // the handler's thread, waiting for the mutex
    };
    const Case cases[] = {
            {"the timer's callback",
             [](VirtualTime& time) {
                 Completion session;
                 session.timer.startTimer(1000, &Completion::onTimeout, &session);
                 std::thread binder([&session] { session.waitForTimeout(); });
                 time.advance(1000);
                 binder.join();
             },
             "  worker of the NonAlarmTimer made at "},
            {"the body's own thread",
             [](VirtualTime& /*time*/) {
                 Completion session;
                 std::thread binder([&session] { session.waitForTimeout(); });
                 Completion::onTimeout(&session);
                 binder.join();
             },
             "  body: waits for the mutex "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handler);
        const Reported r = reported(seeds(0, 100), c.body);
        ASSERT_TRUE(r.result.failed);
        ASSERT_EQ(1U, r.failures.size());
        EXPECT_TRUE(holdsInOrder(
                r.last(),
                {seedHead(r.result.failedSeed), ") failed; replay:\n",
                 "deadlock: no controlled thread can run", c.waiter, ", held by t0",
                 "\n  t0: waits on the condition variable ", ", which no thread signals"}));
    }
}

// A binder thread holding the service's lock stops the timer whose callback
// takes that lock: the kit's lock-order check reports the cycle in the first
// seed that takes both orders, after the seed's line.
// Seeds of inversionThroughAnEndedBinder (below) in which the worker first
// runs after the binder has ended: 18 of the first 100 were, when a thread
// counted from its first lock.
constexpr uint64_t kSeedsWhereTheWorkerRunsLast[] = {3, 7, 11};

struct Cancel {
    std::mutex lock;
    NonAlarmTimer timer{true};

    static void onTimeout(void* self) {
        std::lock_guard<std::mutex> hold(static_cast<Cancel*>(self)->lock);
    }
    void cancel() {
        std::lock_guard<std::mutex> hold(lock);
        timer.stopTimer(this);
    }
};

TEST(ExplorationFailure, ALockOrderCycleIsReportedAfterTheSeed) {
    const Reported r = reported(seeds(0, 100), [](VirtualTime& time) {
        Cancel session;
        session.timer.startTimer(1000, &Cancel::onTimeout, &session);
        std::thread binder([&session] { session.cancel(); });
        time.advance(1000);
        binder.join();
    });
    ASSERT_TRUE(r.result.failed);
    ASSERT_EQ(1U, r.failures.size());
    EXPECT_TRUE(namesACycleOfMutexes(r));
}

// A timer's worker counts from its creation in the lock-order check: a
// binder thread made after it, which took its order (the service's lock,
// then the timer's) and ended before the worker first took a lock, lived
// beside it. Every seed reports the inversion the callback closes; these
// are seeds in which the worker first runs after the binder has ended.
void inversionThroughAnEndedBinder(VirtualTime& time) {
    Cancel session;
    session.timer.startTimer(1000, &Cancel::onTimeout, &session);
    std::thread binder([&session] {
        static int nothing;
        std::lock_guard<std::mutex> hold(session.lock);
        session.timer.stopTimer(&nothing);
    });
    binder.join();
    time.advance(1000);
}

TEST(ExplorationFailure, AWorkerMadeBeforeAnEndedBinderLivedBesideIt) {
    for (uint64_t seed : kSeedsWhereTheWorkerRunsLast) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Reported r = reported(seeds(seed, 1), inversionThroughAnEndedBinder);
        EXPECT_EQ(seed, r.result.failedSeed);
        EXPECT_TRUE(holdsInOrder(r.last(), {seedHead(seed),
                                            "VirtualTime: lock-order cycle that "
                                            "can deadlock on a device"}));
    }
}

// A join waits for the joined thread's end, and so for whatever that thread
// waits for at the moment of the join: here the lock its joiner holds. The
// joiner's timed wait times out only an hour of virtual time later, once
// nothing else can run, so in every seed the thread waits for the lock
// before the join begins; the join closes
// the cycle (where the check missed it, the scheduler's deadlock report
// came instead).
void joinOfAThreadWaitingForTheJoinersLock(VirtualTime& /*time*/) {
    std::mutex held;
    std::unique_lock<std::mutex> hold(held);
    std::thread waiter([&held] { std::lock_guard<std::mutex> wait(held); });
    {
        std::mutex idle;
        std::condition_variable never;
        std::unique_lock<std::mutex> pause(idle);
        static_cast<void>(never.wait_for(pause, std::chrono::hours(1)));
    }
    waiter.join();
}

TEST(ExplorationFailure, AJoinOfAThreadWaitingForTheJoinersLockIsReported) {
    // One seed of each strategy.
    for (uint64_t seed : {0, 1}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Reported r = reported(seeds(seed, 1), joinOfAThreadWaitingForTheJoinersLock);
        EXPECT_EQ(seed, r.result.failedSeed);
        EXPECT_TRUE(holdsInOrder(
                r.last(),
                {seedHead(seed),
                 "VirtualTime: lock-order cycle that can deadlock on a "
                 "device ",
                 "\n  1. thread ", " held the end of thread ", "and waited for the mutex ",
                 "\n  2. thread ", " held the mutex ", "and waited for the end of thread "}));
    }
}

// Two timers due together whose callbacks destroy each other: where both
// callbacks run at once, each holds its own timer's lock and waits, in a
// teardown, for the other's. A teardown cannot fail, so the library breaks
// no such ring (it logs it and waits for ever); the check reports it in the
// first seed that meets it (where it took a teardown for a call, which the
// library fails, the scheduler's deadlock report came instead).
struct MutualTeardown {
    std::atomic<NonAlarmTimer*> a{new NonAlarmTimer(true)};
    std::atomic<NonAlarmTimer*> b{new NonAlarmTimer(true)};
    ~MutualTeardown() {
        delete a.exchange(nullptr);
        delete b.exchange(nullptr);
    }
    static void destroysB(void* self) {
        delete static_cast<MutualTeardown*>(self)->b.exchange(nullptr);
    }
    static void destroysA(void* self) {
        delete static_cast<MutualTeardown*>(self)->a.exchange(nullptr);
    }
};

TEST(ExplorationFailure, ARingOfDestructorsAloneIsReported) {
    const Reported r = reported(seeds(0, 100), [](VirtualTime& time) {
        MutualTeardown ring;
        ring.a.load()->startTimer(1000, &MutualTeardown::destroysB, &ring);
        ring.b.load()->startTimer(1000, &MutualTeardown::destroysA, &ring);
        time.advance(1000);
    });
    ASSERT_TRUE(r.result.failed);
    EXPECT_TRUE(holdsInOrder(r.last(), {seedHead(r.result.failedSeed), ") failed; replay:\n",
                                        "VirtualTime: lock-order cycle that can deadlock on a "
                                        "device",
                                        "teardown of another timer", "teardown of another timer"}));
}

// What the kit's other failures print after the seed: its own aborts, a
// livelock, and a thread that reaches no sync point (named, not waited for).
// A read of a pipe that another controlled thread would write blocks where
// no sync point is: the reader keeps the token, the writer never runs, and
// the reader is named once the kit's hang bound has passed.
TEST(ExplorationFailure, KitAbortsLivelocksAndSpinningThreadsNameTheSeedFirst) {
    struct Case {
        const char* what;
        uint64_t seed;
        uint64_t maxSteps;
        void (*body)(VirtualTime&);
        std::initializer_list<std::string> report;
    };
    const Case cases[] = {
            {"a kit abort",
             6,
             200000,
             [](VirtualTime& /*time*/) { VirtualTime second; },
             {"exploring: seed 6 (uniform random) failed; replay:\n",
              "VirtualTime: a second VirtualTime while one lives"}},
            {"a livelock",
             7,
             1000,
             [](VirtualTime& /*time*/) {
                 std::atomic<bool> stop{false};
                 std::thread yielder([&stop] {
                     while (!stop) std::this_thread::yield();
                 });
                 while (!stop) std::this_thread::yield();
                 yielder.join();
             },
             {"exploring: seed 7 (PCT depth 3) failed; replay:\n",
              "livelock: more than 1000 scheduling steps"}},
            {"a thread reaching no sync point",
             8,
             200000,
             [](VirtualTime& /*time*/) {
                 int ends[2];
                 ASSERT_EQ(0, pipe(ends));
                 std::thread writer([&ends] {
                     const char byte = 1;
                     EXPECT_EQ(1, write(ends[1], &byte, 1));
                 });
                 char byte = 0;
                 EXPECT_EQ(1, read(ends[0], &byte, 1));
                 writer.join();
             },
             {"exploring: seed 8 (uniform random) failed; replay:\n",
              "body has reached no sync point for 10 s of real time"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExploreOptions options = seeds(c.seed, 1);
        options.maxSteps = c.maxSteps;
        const Reported r = reported(options, c.body);
        EXPECT_TRUE(r.result.failed);
        EXPECT_EQ(c.seed, r.result.failedSeed);
        ASSERT_EQ(1U, r.failures.size());
        EXPECT_TRUE(holdsInOrder(r.last(), c.report));
    }
}

}  // namespace
}  // namespace fpt_test
