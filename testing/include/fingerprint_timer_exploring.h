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
 * holder lets go, and times out when virtual time reaches its deadline (see
 * Time). A holder's second lock does what the mutex's type does on
 * a device: an error-checking mutex returns EDEADLK, a recursive one counts,
 * a normal one is reported as a deadlock. A condition wait releases its mutex
 * and waits until signalled; taking the mutex back is a lock like any other
 * (its order is checked).
 *
 * Time. One virtual time for the whole body. Every controlled thread's clock
 * reads are virtual, on the library's clocks: clock_gettime of the boot,
 * monotonic and real-time clocks (their coarse, raw and alarm ids too),
 * std::chrono's steady_clock and system_clock (both C++ libraries read them
 * through clock_gettime), gettimeofday and time, in every module (a log
 * line's time stamp too); the CPU-time clocks stay
 * real, and so does every clock the test's own thread reads outside the
 * body. So are its waits: a sleep (sleep, usleep, nanosleep,
 * clock_nanosleep, std::this_thread::sleep_for), a timed condition wait
 * (wait_for, wait_until, pthread_cond_timedwait, pthread_cond_clockwait) and
 * a timed lock end by timing out only when virtual time reaches their
 * deadline, an instant of the timers' timeline: a budget of 500 ms is 500
 * virtual ms whichever clock the service reads, and no real time passes.
 * Time moves where the body moves it (advance, suspend, advanceToNextExpiry,
 * from the body's own thread; each returns once every callback due has
 * returned, interleaved with every other thread meanwhile), stopping on its
 * way at each wait's deadline in time order with the timers' expiries; and,
 * when every controlled thread waits and none moves time, it moves on its own
 * to the earliest deadline, firing the expiries before it at their moments
 * (a thread's sleep(1) lasts one virtual second, and a device's clocks move
 * on with it). A wait's deadline at the instant a callback signals it may
 * come before or after the signal, as the seed chooses: a timeout and a
 * signal race as on a device. While suspend() keeps the device asleep no
 * thread runs: a wait whose deadline passed meanwhile ends when it wakes.
 * Only under explore(): on a plain VirtualTime the service's threads run
 * unscheduled and nobody would move time for their waits, so its clock
 * reads, sleeps and waits there stay real.
 *
 * Late workers. A callback due at T runs
 * at T or later: on a device the worker may be scheduled late under load
 * while the clock and the service's other threads go on. So in one seed in
 * four (the seed picks which) the worker of each timer that fires after
 * time has passed is run late, by 1 ms up to
 * options.lateDispatchUpToMs (500 ms by default; 0 runs every one on time).
 * The moving call goes on meanwhile: it stops once on the way, at an
 * instant of the seed's between T and the late dispatch, where the other
 * threads may run and read the clock with the callback still to come. A
 * late worker still comes within the moving call that made it due: one due
 * past the call's end comes at that end, after a stop where the others run
 * first, so that every moving call returns once every callback due by then
 * has returned, late or not. An expiry armed to be due at once (a stop's, a
 * destructor's wake-up) is never late: no stop or destructor waits for
 * time. The other seeds run every worker on time, their interleavings the
 * same as with lateness off. A body that moves time past a deadline and
 * then checks its callback's effect is therefore right in every seed; what
 * a late seed finds is a thread that reads the clock during the move and
 * takes the callback for done. Set the bound to 0 where lateness is not
 * what the test is about. With options.suspendUpToMs, each
 * seed also puts a suspend of 1 ms up to that at one sync point among its
 * first 120 steps, both the seed's: the boot and real clocks jump,
 * monotonic time stands still, alarms due meanwhile fire at their moments
 * and boot-time timers at the wake (as VirtualTime::suspend does), their
 * callbacks run after it; no thread runs in between. A service that mixes
 * AlarmTimer and NonAlarmTimer meets the suspend between any two of its
 * steps. Lateness and suspends are drawn apart from the choice of threads
 * and replay with the seed.
 *
 * Plain VirtualTime or explore(). On plain virtual time every callback runs
 * at its instant, in a fixed order, and each moving call returns once they
 * have returned: the test of what a service does at its deadlines, exactly.
 * explore() is for what can go otherwise on a device: the order of threads
 * and callbacks, a worker that comes late, a suspend at the wrong moment.
 *
 * Seeds. Seeds options.firstSeed to firstSeed + seeds - 1 run in turn, odd
 * ones under PCT (random priorities, depth - 1 change points; finds an
 * ordering of a few steps at once), even ones under a uniform choice at every
 * step (finds deep orderings in short windows); options.strategy picks one
 * for all. FPT_EXPLORE_SEED=N in the environment runs seed N alone: the
 * replay.
 *
 * FPT_EXPLORE_SEED must be a decimal number from 0 to 2^64 - 1; anything else
 * fails the test saying so, and runs no seed.
 *
 * Failures. Each fails the test at the line of the explore() call, naming
 * its seed once with one line that replays it,
 *   exploring: seed 17 (uniform random) failed; replay:
 *     FPT_EXPLORE_SEED=17 ./service_test --gtest_filter=Watchdog.HeartbeatSurvivesTheWatchdog
 * then how the seed's process ended, what the seed printed (its output
 * alone: the library's log lines of the passing seeds are dropped) and its
 * schedule or report; the exploration stops at that seed. What fails a seed:
 * a failed expectation (from any thread of the body, whatever the test
 * failed before; also reported at its own file and line), a crash (a fatal
 * signal), a sanitizer's report (AddressSanitizer's ends the seed's process;
 * ThreadSanitizer's fails the seed once it is over),
 * a deadlock (every controlled thread blocked: each thread's wait, where the
 * service made it, who holds what it waits for, and the trace), a livelock (more than
 * options.maxSteps sync points in one seed), a thread that reaches no sync
 * point for the kit's hang bound (10 s of real time; named within twice
 * that), and every abort of the kit ("VirtualTime: ...", a lock-order report
 * included: a deadlock made of mutexes alone is usually named as a lock-order
 * cycle, in the first seed that takes both orders, before any seed
 * deadlocks). Misuses are told as such and run no seed: explore() while a
 * VirtualTime lives, explore() inside a body; time moved by a thread of the
 * body other than its own is the kit's abort naming that thread.
 *
 * Processes. explore() forks a child process for the exploration, as a death
 * test does, and runs every seed in it, one after another: whatever ends a
 * process (a deadlock or lock-order report, a kit's abort, a crash, a
 * sanitizer's report) ends the child, and the test fails with its report
 * while the program goes on to its other tests and writes its result file
 * (--gtest_output=xml: each failure's message as above). The child sends the
 * running seed, the body's failed checks and its verdict over a pipe; its
 * output goes to a file the test's process reads once it has ended
 * (FPT_EXPLORE_SHOW_OUTPUT=1 leaves it on the test's stdout and stderr).
 * So the body's effects stay in the child: what it writes to the test's
 * variables is gone when explore() returns (state kept across seeds, a
 * static counter, is the child's, shared by its seeds); check inside the
 * body. The child has only the thread that called explore(): threads the
 * test made before it do not exist there (a body that waits for one waits
 * for ever; ThreadSanitizer ends a child forked from several threads), so
 * make them inside the body. ExploreOptions::inProcess, or
 * FPT_EXPLORE_IN_PROCESS=1 in the environment, runs the seeds in the test's
 * own process instead, for a debugger: the body's effects then stay, and
 * what ends a process ends the test program, the seed's line printed first.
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
 * virtual time, and fails the seed it came in (its report in the failure). What it does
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
 * runs on a thread of its own, moves time only from that thread, and must
 * destroy its timers and join its threads before it returns. A timer made
 * outside the body (before explore()) is not the seed's virtual time's:
 * using it in the body is the kit's abort. Link
 * fingerprint_timer::fingerprint_timer_exploring: without it the link fails
 * naming it (an undefined link_fingerprint_timer_exploring_to_call_explore).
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
    // Late workers (see Time): in one seed in four, the seed's pick, the
    // worker of each timer that fires after time has passed runs late by
    // 1 ms up to this; 0 runs every one on time. 500 ms is what a worker of
    // a service's ordinary priority meets on a loaded device (apps starting,
    // the CPUs clocked down, the system's threads served first): woken a
    // few hundred milliseconds late is commonly seen there, more is rare.
    uint64_t lateDispatchUpToMs = 500;
    // A suspend of 1 ms up to this at one sync point of each seed among its
    // first 120 steps, both the seed's (see Time); 0, the default, has none.
    uint64_t suspendUpToMs = 0;
    // The seeds run in the test's own process, as a debugger needs them:
    // what ends a process (a deadlock, a crash, a kit's or a sanitizer's
    // abort) then ends the test program. FPT_EXPLORE_IN_PROCESS=1 in the
    // environment sets it for every exploration.
    bool inProcess = false;
};

struct ExploreResult {
    bool failed = false;
    uint64_t failedSeed = 0;  // the first that failed, if one did
    uint64_t seedsRun = 0;
    uint64_t steps = 0;  // sync points, over every seed run
    // What failed, as the test's failure gives it: the seed's replay line,
    // how its process ended, what it printed and its schedule; or why no
    // seed ran (a misuse). Empty if nothing failed.
    std::string failure;
};

// The seeds' loop in the calling process, for any test framework: after
// each seed `failed` says whether the body failed (checked on the caller's
// thread), and `testFilter` is what the replay line selects the test by
// (may be empty). What ends a process ends the caller's. Blocks until the
// seeds are run or one failed.
ExploreResult exploreSeeds(const ExploreOptions& options,
                           const std::function<void(VirtualTime&)>& body,
                           const std::function<bool()>& failed, const std::string& testFilter);

// Prints the running seed's failure line once (stderr), if a seed runs in
// this process. Any thread.
void explorePrintSeed();

// Where a failed check of the body goes: its file (may be null), line and
// message. The exploring thread, after the seed.
using ExploreCheckSink = void (*)(const char* file, int line, const char* message);

// How a test framework takes part in an exploration whose seeds run in a
// child process.
struct ExploreFramework {
    // After each seed, in the process that runs the seeds, on its exploring
    // thread: whether the body failed a check (the seed's failed checks sent
    // to the sink `begin` gave).
    std::function<bool()> failed;
    std::string testFilter;  // as exploreSeeds's
    // In the process that runs the seeds, before them: where `failed`
    // sends each failed check of a seed from now on (in a child, to the test's
    // process; null in the test's own), and whether this is a child, which
    // should stop the framework's own printing (the test's process reports
    // its checks).
    std::function<void(ExploreCheckSink sink, bool child)> begin;
    // In the test's process, on the caller's thread: each failed check the
    // child sent, in order, for the framework to report as its own.
    std::function<void(const char* file, int line, const std::string& message)> reportCheck;
};

// explore()'s one entry, named for the library that defines it (a test
// calling explore() links it): the seeds of `options` in a child process of
// the caller's (options.inProcess: in the caller's), its failure in the
// result. The child has only the calling thread of the test's process:
// threads made before explore() do not run in it (nor may the body wait for
// them). Blocks until the child has ended.
ExploreResult link_fingerprint_timer_exploring_to_call_explore(
        const ExploreOptions& options, const std::function<void(VirtualTime&)>& body,
        const ExploreFramework& framework);

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint

// The kit's own source builds without GoogleTest.
#ifndef FINGERPRINT_TIMER_EXPLORING_NO_GTEST
#include <gtest/gtest.h>

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

namespace exploring_detail {
// The running test's result so far (the ad hoc one outside a test). The
// test's thread, while no thread of the body runs.
inline const ::testing::TestResult& currentResult() {
    const ::testing::UnitTest* unit = ::testing::UnitTest::GetInstance();
    const ::testing::TestInfo* test = unit->current_test_info();
    return test != nullptr ? *test->result() : unit->ad_hoc_test_result();
}

// An exploration's view of that result: its own failed parts are those past
// the count at its start, whatever the test failed before. Read from the
// result rather than heard by a listener, as a death test's child forwards
// no events. The exploring thread, between seeds.
struct FailedParts {
    int before = 0;  // parts of the result when the exploration began
    int sent = 0;    // parts already given to the sink
    ExploreCheckSink sink = nullptr;

    explicit FailedParts(int parts) : before(parts), sent(parts) {}
    // Sends the failed ones of the parts added since the last call; whether
    // any part added since the exploration began failed.
    bool sendNew() {
        const ::testing::TestResult& result = currentResult();
        bool failed = false;
        for (int i = before; i < result.total_part_count(); ++i) {
            const ::testing::TestPartResult& part = result.GetTestPartResult(i);
            if (!part.failed()) continue;
            failed = true;
            if (i >= sent && sink != nullptr) {
                sink(part.file_name(), part.line_number(), part.message());
            }
        }
        sent = result.total_part_count();
        return failed;
    }
};
}  // namespace exploring_detail

// explore() for a GoogleTest test: a failed check in any thread of the body,
// a deadlock, a crash, a kit's or a sanitizer's report fails the seed and
// ends the exploration; the test then fails (for each check at its own file
// and line, then at the line of the explore() call with the seed's replay
// line, what the seed printed and its schedule), and the program goes on.
// The test's thread; blocks.
inline ExploreResult explore(const ExploreOptions& options,
                             const std::function<void(VirtualTime&)>& body,
                             const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    ::testing::UnitTest* unit = ::testing::UnitTest::GetInstance();
    const ::testing::TestInfo* test = unit->current_test_info();
    ExploreFramework framework;
    framework.testFilter = test == nullptr
                                   ? std::string()
                                   : std::string(test->test_suite_name()) + "." + test->name();
    exploring_detail::FailedParts parts(exploring_detail::currentResult().total_part_count());
    framework.begin = [&parts, unit](ExploreCheckSink sink, bool child) {
        parts.sink = sink;
        // The test's process reports the child's checks, once.
        if (child) delete unit->listeners().Release(unit->listeners().default_result_printer());
    };
    framework.failed = [&parts] { return parts.sendNew(); };
    framework.reportCheck = [](const char* checkFile, int checkLine, const std::string& message) {
        GTEST_MESSAGE_AT_(checkFile != nullptr ? checkFile : "unknown file", checkLine,
                          message.c_str(), ::testing::TestPartResult::kNonFatalFailure);
    };
    const ExploreResult result =
            link_fingerprint_timer_exploring_to_call_explore(options, body, framework);
    if (result.failed) {
        GTEST_MESSAGE_AT_(file, line, result.failure.c_str(),
                          ::testing::TestPartResult::kNonFatalFailure);
    }
    return result;
}

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint

#endif  // FINGERPRINT_TIMER_EXPLORING_NO_GTEST

#endif  // FINGERPRINT_TIMER_EXPLORING_H
