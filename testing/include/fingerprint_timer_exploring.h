/*
 * fingerprint_timer_exploring: a test body run under many interleavings, one
 * per seed, on virtual time.
 *
 * On virtual time alone, the timers due at one instant fire one at a time and
 * the test's own threads run wherever the machine puts them, so a race in a
 * service passes the same way every run. explore() runs the body once per
 * seed, each time under a fresh VirtualTime and a controlled scheduler: the
 * body's thread, every thread it makes (std::thread, pthread_create, from any
 * module), the timers' workers and so the callbacks of timers due at one
 * instant run one at a time, and at each sync point the seed's strategy
 * picks which goes on. The same seed runs the same interleaving again.
 *
 *   TEST(Watchdog, HeartbeatSurvivesTheWatchdog) {
 *       explore({}, [](VirtualTime& time) {
 *           Service service;                 // its timers, made here
 *           std::thread binder([&] { service.onBinderCall(); });
 *           time.advance(1000);              // both timers due: interleaved
 *           binder.join();
 *           EXPECT_EQ(1, service.heartbeats());
 *       });
 *   }
 *
 * Link fingerprint_timer::fingerprint_timer_exploring (pkg-config:
 * fingerprint_timer_exploring) beside GoogleTest; it brings the kit along.
 * A test that only moves virtual time needs neither this header nor its
 * library.
 *
 * Sync points: the library's own (its locks, its worker's waits, a worker's
 * creation, joins, detaches), and the process's mutexes and read-write locks,
 * condition variables (std::condition_variable and std::mutex included),
 * joins, detaches, sleeps and yields, as every module reaches them through
 * the dynamic linker. A mutex is granted only when no controlled thread holds
 * it, so no real lock ever blocks. A timed lock (try_lock_for,
 * pthread_mutex_timedlock, the timed read-write forms) is granted when its
 * holder lets go, and times out at once where nothing else can run, however
 * far its deadline. A holder's second lock does what the mutex's type does on
 * a device: an error-checking mutex returns EDEADLK, a recursive one counts,
 * a normal one is reported as a deadlock. A condition wait releases its mutex
 * and waits until signalled; taking the mutex back is a lock like any other
 * (its order is checked).
 *
 * Time. Virtual time moves only where the body moves it (advance, suspend,
 * advanceToNextExpiry, from the body's own thread); each returns once every
 * callback due has returned, its callbacks interleaved with every other
 * thread meanwhile. No real time passes in a sleep of a controlled thread:
 * it is a point where another thread may run. A timed condition wait
 * (wait_for, wait_until, pthread_cond_timedwait) is woken by a signal while
 * anything else can run; once nothing else can, it times out at once. A
 * caller that then reads its real clock and waits again for the same
 * deadline (std::condition_variable does) sleeps out the rest of it for real:
 * keep such deadlines short in a body. Which of two threads a timeout and a
 * signal favour is therefore never explored: the timeout comes last.
 *
 * Seeds. Seeds options.firstSeed to firstSeed + seeds - 1 run in turn, odd
 * ones under PCT (random priorities, depth - 1 change points; finds an
 * ordering of a few steps at once), even ones under a uniform choice at every
 * step (finds deep orderings in short windows); options.strategy picks one
 * for all. FPT_EXPLORE_SEED=N in the environment runs seed N alone: the
 * replay.
 *
 * Failures. Each names its seed and prints one line that replays it,
 *   exploring: seed 17 (uniform random) failed; replay:
 *     FPT_EXPLORE_SEED=17 ./service_test --gtest_filter=Watchdog.HeartbeatSurvivesTheWatchdog
 * first: a failed expectation (from any thread of the body, whatever the test
 * failed before; the exploration stops at that seed, and the test fails
 * naming it), a crash (a fatal signal),
 * a deadlock (every controlled thread blocked: each thread's wait, where the
 * service made it, who holds what it waits for, and the trace), a livelock (more than
 * options.maxSteps sync points in one seed), a thread that reaches no sync
 * point for the kit's hang bound (10 s of real time; named within twice
 * that), and every abort of the kit ("VirtualTime: ...", a lock-order report
 * included: a deadlock made of mutexes alone is usually named as a lock-order
 * cycle, in the first seed that takes both orders, before any seed
 * deadlocks). All but the first end the process.
 *
 * The trace. Each report of the scheduler and each kit abort during a seed
 * ends with "schedule (latest last):", the steps that led there in the
 * service's words (fingerprint_timer_testing.h, Names in reports): a line
 * per run of one thread, headed by the virtual time since the seed began,
 *   at 1000 ms, worker of heartbeat: woken read lock(the lock of heartbeat)
 *       lock(the service's lock) unlock(the service's lock) ...
 * the thread's sync points in order (lock, unlock, wait, signal, join,
 * create, sleep, the library's descriptor calls; "woken" where a worker's
 * wait ends, for a firing of its timer or a wake-up). The latest 160 steps;
 * FPT_EXPLORE_TRACE=all in the environment keeps every step. A replay
 * prints the same trace.
 *
 * ThreadSanitizer. The scheduler runs the threads one at a time through its
 * own mutex and condition variables, and tells ThreadSanitizer to see no
 * synchronisation in them: a race between the body's threads (a callback and
 * a binder thread writing one field) is reported under explore() as on plain
 * virtual time (ThreadSanitizer's own report; it names no seed). What it does
 * see as synchronisation:
 * the service's own locks and condition variables, the library's locks,
 * thread creation and joins, and the virtual kernel's lock, which orders what
 * a callback did before the moving call that ran it returns (as reading the
 * results after advance() needs). So a race ordered only by a timer's firing
 * and nothing of the service's may pass unreported, as it would on plain
 * virtual time.
 *
 * What it cannot see. Spin loops on atomics (a thread spinning for a flag
 * another must set keeps the token: it is named after 10 s), raw futexes,
 * blocking I/O (a read of a pipe another controlled thread would write), a
 * lock or wait that a module makes without the dynamic linker (inlined
 * system calls, a statically linked C library), and the program's own
 * calls of what a sanitizer's runtime linked into the program defines (a
 * static runtime, clang's default: its pthread_create, mutexes, waits and
 * sleeps are then the program's own definitions, reached without a slot;
 * std::thread and std::condition_variable's wait, in the C++ library, are
 * still seen; GCC's shared runtimes hide nothing). A thread that does
 * not end by returning from its start routine or by pthread_exit, or one the
 * body leaves running (detached) when it returns, ends the run with a report.
 *
 * Callers. explore() from the test's thread, no VirtualTime alive; the body
 * runs on a thread of its own and must destroy its timers and join its
 * threads before it returns.
 */
#ifndef FINGERPRINT_TIMER_EXPLORING_H
#define FINGERPRINT_TIMER_EXPLORING_H

#include <stdint.h>

#include <functional>
#include <string>

#include "fingerprint_timer_testing.h"

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

struct ExploreOptions {
    enum class Strategy {
        kAlternate,  // PCT on odd seeds, uniform on even ones
        kUniform,    // a uniform choice among the runnable threads at every sync point
        kPct,        // random priorities, lowered at depth - 1 random points
    };
    uint64_t seeds = 100;
    uint64_t firstSeed = 0;
    Strategy strategy = Strategy::kAlternate;
    int pctDepth = 3;
    uint64_t maxSteps = 200000;  // sync points in one seed, past which it is a livelock
};

struct ExploreResult {
    bool failed = false;
    uint64_t failedSeed = 0;  // the first that failed, if one did
    uint64_t seedsRun = 0;
    uint64_t steps = 0;  // sync points, over every seed run
};

// The seeds' loop, for any test framework: after each seed `failed` says
// whether the body failed (checked on the caller's thread), and
// `testFilter` is what the replay line selects the test by (may be empty).
// Blocks until the seeds are run or one failed.
ExploreResult exploreSeeds(const ExploreOptions& options,
                           const std::function<void(VirtualTime&)>& body,
                           const std::function<bool()>& failed, const std::string& testFilter);

// Prints the running seed's failure line once (stderr), if a seed runs.
// Any thread.
void explorePrintSeed();

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint

// The kit's own source builds without GoogleTest.
#ifndef FINGERPRINT_TIMER_EXPLORING_NO_GTEST
#include <gtest/gtest.h>

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

namespace exploring_detail {
// Prints the seed the moment the body's first expectation fails.
class SeedOnFailure : public ::testing::EmptyTestEventListener {
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (result.failed()) explorePrintSeed();
    }
};

// The failed parts of the running test's result so far: an exploration's own
// are those past the count at its start, whatever the test failed before. Not
// a listener's count, as a death test's child forwards no events. The test's
// thread, while no thread of the body runs.
inline int failedParts() {
    const ::testing::UnitTest* unit = ::testing::UnitTest::GetInstance();
    const ::testing::TestInfo* test = unit->current_test_info();
    const ::testing::TestResult* result =
            test != nullptr ? test->result() : &unit->ad_hoc_test_result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i) {
        if (result->GetTestPartResult(i).failed()) ++failed;
    }
    return failed;
}
}  // namespace exploring_detail

// explore() for a GoogleTest test: a failed expectation in any thread of the
// body fails the seed, prints its replay line at once, and ends the
// exploration; the test then fails naming the seed.
inline ExploreResult explore(const ExploreOptions& options,
                             const std::function<void(VirtualTime&)>& body) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = test == nullptr
                                       ? std::string()
                                       : std::string(test->test_suite_name()) + "." + test->name();
    ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
    auto* listener = new exploring_detail::SeedOnFailure;
    listeners.Append(listener);
    const int failedBefore = exploring_detail::failedParts();
    const ExploreResult result = exploreSeeds(
            options, body,
            [failedBefore] { return exploring_detail::failedParts() > failedBefore; }, filter);
    delete listeners.Release(listener);
    if (result.failed) {
        ADD_FAILURE() << "exploring: seed " << result.failedSeed
                      << " failed; replay with FPT_EXPLORE_SEED=" << result.failedSeed;
    }
    return result;
}

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint

#endif  // FINGERPRINT_TIMER_EXPLORING_NO_GTEST

#endif  // FINGERPRINT_TIMER_EXPLORING_H
