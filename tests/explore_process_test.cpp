// explore()'s child process: a seed that ends its process fails its test
// and the program goes on to write its result file; a sanitizer's report
// fails its seed; what a seed printed is shown for the failing seed alone;
// the exploration can still run in the test's own process; and a misuse of
// explore() is told as such.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <sstream>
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
using aidl::vendor::oakra::hardware::biometrics::fingerprint::NonAlarmTimer;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::VirtualTime;

// An environment variable set for one scope.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const char* value) : mName(name) {
        if (const char* old = getenv(name); old != nullptr) mOld = old, mHad = true;
        setenv(name, value, 1);
    }
    ~ScopedEnvironment() {
        if (mHad) {
            setenv(mName, mOld.c_str(), 1);
        } else {
            unsetenv(mName);
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    const char* mName;
    std::string mOld;
    bool mHad = false;
};

// A thread of the body waits on a condition variable nobody signals, and
// the body joins it: a deadlock in every seed.
void aWaiterNobodySignals(VirtualTime& /*time*/) {
    std::mutex mutex;
    std::condition_variable never;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        never.wait(lock);
    });
    waiter.join();
}

// The tests the program below runs of itself: disabled, so that only that
// run runs them. A deadlock, a crash and a failed check, each in its own
// exploration, then a test that passes: the program must reach it.
TEST(ExploreProcessSubject, DISABLED_Deadlocks) { explore(seeds(2, 1), aWaiterNobodySignals); }

TEST(ExploreProcessSubject, DISABLED_Crashes) {
    explore(seeds(4, 3), [](VirtualTime& /*time*/) {
        std::thread crash([] { raise(SIGSEGV); });
        crash.join();
    });
}

TEST(ExploreProcessSubject, DISABLED_FailsACheck) {
    explore(seeds(0, 10), [](VirtualTime& /*time*/) {
        static int runs = 0;
        EXPECT_NE(2, runs++) << "the third seed's check";
    });
}

TEST(ExploreProcessSubject, DISABLED_PassesAfterThem) {
    const ExploreResult result = explore(seeds(0, 3), [](VirtualTime& time) { time.advance(5); });
    EXPECT_FALSE(result.failed);
    EXPECT_EQ(3U, result.seedsRun);
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The testcase element of `name` in a GoogleTest XML result, or empty.
std::string testcase(const std::string& xml, const std::string& name) {
    const size_t begin = xml.find("<testcase name=\"" + name + "\"");
    if (begin == std::string::npos) return std::string();
    const size_t end = xml.find("</testcase>", begin);
    const size_t shortEnd = xml.find("/>", begin);
    const size_t close = xml.find('>', begin);
    // <testcase .../> when it holds nothing.
    if (shortEnd != std::string::npos && shortEnd + 1 == close)
        return xml.substr(begin, close + 1 - begin);
    return end == std::string::npos ? std::string() : xml.substr(begin, end - begin);
}

// The program, run on the tests above with a result file: it exits failing
// (not killed), every test ran, and each failing one's failure in the file
// holds its seed, its replay line and its report.
TEST(ExploreProcess, AFailingSeedFailsItsTestAndTheProgramGoesOnToWriteItsResults) {
    if (!canRunItself()) GTEST_SKIP() << "this program cannot be run afresh from inside (emulated)";
    char dir[] = "/tmp/explore_process_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir)) << strerror(errno);
    const std::string xml = std::string(dir) + "/result.xml";
    const std::string out = std::string(dir) + "/output.txt";
    const pid_t child = fork();
    ASSERT_LE(0, child) << strerror(errno);
    if (child == 0) {
        const int to = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(to, STDOUT_FILENO);
        dup2(to, STDERR_FILENO);
        const std::string output = "--gtest_output=xml:" + xml;
        execl("/proc/self/exe", "explore_process_test", "--gtest_also_run_disabled_tests",
              "--gtest_filter=ExploreProcessSubject.*", output.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    const std::string printed = fileText(out);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << printed;
    EXPECT_EQ(1, WEXITSTATUS(status)) << printed;
    const std::string result = fileText(xml);
    ASSERT_FALSE(result.empty()) << "no result file\n" << printed;
    EXPECT_TRUE(holdsInOrder(result, {"tests=\"4\" failures=\"3\""})) << result;

    const std::string deadlock = testcase(result, "DISABLED_Deadlocks");
    EXPECT_TRUE(holdsInOrder(
            deadlock,
            {"<failure message=\"", "exploring: seed 2 (uniform random) failed",
             "FPT_EXPLORE_SEED=2 ", "--gtest_filter=ExploreProcessSubject.DISABLED_Deadlocks",
             "killed by signal 6", "deadlock: no controlled thread can run",
             "t0: waits on the condition variable ", ", which no thread signals"}))
            << deadlock;
    // A sanitizer's runtime reports the signal and exits.
    const std::string crash = testcase(result, "DISABLED_Crashes");
    EXPECT_TRUE(holdsInOrder(
            crash, {"<failure message=\"", "exploring: seed 4 (uniform random) failed", kCrashed}))
            << crash;
    const std::string check = testcase(result, "DISABLED_FailsACheck");
    EXPECT_TRUE(holdsInOrder(
            check, {"<failure message=\"", "the third seed&apos;s check", "<failure message=\"",
                    "exploring: seed 2 (uniform random) failed", "the seed&apos;s schedule:"}))
            << check;
    const std::string passed = testcase(result, "DISABLED_PassesAfterThem");
    EXPECT_TRUE(holdsInOrder(passed, {"status=\"run\" result=\"completed\""})) << passed;
    EXPECT_EQ(std::string::npos, passed.find("<failure")) << passed;

    unlink(xml.c_str());
    unlink(out.c_str());
    rmdir(dir);
}

// A heap use after free in the body: AddressSanitizer's report ends the
// seed's process, and the test fails naming that seed with the report.
int gRuns = 0;
void aUseAfterFreeInTheThirdSeed(VirtualTime& /*time*/) {
    auto* value = new int(1);
    delete value;
    // Counted in the child, across its seeds.
    if (gRuns++ == 2) {
        std::thread reader([value] { EXPECT_EQ(1, *value); });
        reader.join();
    }
}

TEST(ExploreProcess, AnAddressSanitizerReportFailsItsSeed) {
    if (!kAddressSanitizer) GTEST_SKIP() << "an AddressSanitizer build shows this";
    const Reported r = reported(seeds(10, 5), aUseAfterFreeInTheThirdSeed);
    EXPECT_TRUE(r.result.failed);
    EXPECT_EQ(12U, r.result.failedSeed);
    EXPECT_TRUE(holdsInOrder(r.last(), {"exploring: seed 12 (uniform random) failed; replay:\n",
                                        "the seed's process exited with status",
                                        "AddressSanitizer: heap-use-after-free"}));
}

// A data race between a timer's callback and a binder thread, in every seed.
int gRacy = 0;
void racyCallback(void* /*data*/) { ++gRacy; }
void aRace(VirtualTime& time) {
    NonAlarmTimer timer(true);
    timer.startTimer(1000, &racyCallback, nullptr);
    std::thread binder([] { ++gRacy; });
    time.advance(1000);
    binder.join();
}

TEST(ExploreProcessRaceSubject, DISABLED_Races) { explore(seeds(3, 20), aRace); }

// Where ThreadSanitizer goes on after a report (its default), the report
// still fails the seed it came in, and the exploration stops there: the
// program, run with the runtime's default, fails that test naming the seed
// with the report, and exits as a failing test program does (not with the
// runtime's own status, naming no seed).
TEST(ExploreProcess, AThreadSanitizerReportFailsItsSeedWhereTheRuntimeGoesOn) {
    if (!kThreadSanitizer) GTEST_SKIP() << "a ThreadSanitizer build shows this";
    if (!canRunItself()) GTEST_SKIP() << "this program cannot be run afresh from inside (emulated)";
    char path[] = "/tmp/explore_race_XXXXXX";
    const int out = mkstemp(path);
    ASSERT_LE(0, out) << strerror(errno);
    const pid_t child = fork();
    ASSERT_LE(0, child) << strerror(errno);
    if (child == 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        setenv("TSAN_OPTIONS", "halt_on_error=0", 1);
        execl("/proc/self/exe", "explore_process_test", "--gtest_also_run_disabled_tests",
              "--gtest_filter=ExploreProcessRaceSubject.*", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    close(out);
    const std::string printed = fileText(path);
    unlink(path);
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << printed;
    EXPECT_EQ(1, WEXITSTATUS(status)) << printed;
    // The race is in every seed, but which is the first the runtime reports
    // depends on what it sees of real synchronisation meanwhile (a loaded
    // machine differs): one of them, and only one, is named.
    const size_t named = printed.find("exploring: seed ");
    ASSERT_NE(std::string::npos, named) << printed;
    const uint64_t seed = strtoull(printed.c_str() + named + 16, nullptr, 10);
    EXPECT_LE(3U, seed);
    EXPECT_GE(22U, seed);
    EXPECT_TRUE(holdsInOrder(printed.substr(named),
                             {") failed; replay:\n", "a sanitizer reported an error in the seed\n",
                              "ThreadSanitizer: data race", "the seed's schedule:",
                              "[  FAILED  ] ExploreProcessRaceSubject.DISABLED_Races"}));
    EXPECT_EQ(std::string::npos, printed.find("exploring: seed ", named + 1)) << printed;
}

// In the test's own process the runtime ends the program, and the seed's
// line comes after its report (from the runtime's death callback).
TEST(ExploreProcessDeathTest, AnAddressSanitizerReportInTheTestsOwnProcessNamesItsSeed) {
    if (!kAddressSanitizer) GTEST_SKIP() << "an AddressSanitizer build shows this";
    ExploreOptions own = seeds(10, 5);
    own.inProcess = true;
    EXPECT_DEATH(explore(own, aUseAfterFreeInTheThirdSeed),
                 "AddressSanitizer: heap-use-after-free(.|\n)*"
                 "exploring: seed 12 \\(uniform random\\) failed; replay:\n");
}

// What each seed prints is kept, and shown only for the seed that failed;
// FPT_EXPLORE_SHOW_OUTPUT=1 shows everything as it is printed.
void printsItsRunAndFailsTheThird(VirtualTime& /*time*/) {
    static int runs = 0;
    fprintf(stderr, "body run %d\n", runs);
    // Longer than what the failing seed prints: not overwritten by it.
    if (runs == 0) fprintf(stderr, "the first run's line of more words\n");
    EXPECT_NE(2, runs++);
}

TEST(ExploreProcess, OnlyTheFailingSeedsOutputIsShown) {
    ::testing::internal::CaptureStderr();
    const Reported failing = reported(seeds(0, 10), printsItsRunAndFailsTheThird);
    const ExploreResult passing = explore(
            seeds(0, 2), [](VirtualTime& /*time*/) { fprintf(stderr, "a passing seed's line\n"); });
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(passing.failed);
    EXPECT_EQ(std::string::npos, printed.find("body run")) << printed;
    EXPECT_EQ(std::string::npos, printed.find("a passing seed's line")) << printed;
    ASSERT_TRUE(failing.result.failed);
    EXPECT_TRUE(holdsInOrder(failing.last(),
                             {"exploring: seed 2 ", "its output:\nbody run 2\n", "schedule"}));
    EXPECT_EQ(std::string::npos, failing.last().find("body run 1")) << failing.last();
    EXPECT_EQ(std::string::npos, failing.last().find("the first run's")) << failing.last();

    const ScopedEnvironment show("FPT_EXPLORE_SHOW_OUTPUT", "1");
    ::testing::internal::CaptureStderr();
    const ExploreResult shown = explore(
            seeds(0, 2), [](VirtualTime& /*time*/) { fprintf(stderr, "a passing seed's line\n"); });
    const std::string all = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(shown.failed);
    EXPECT_TRUE(holdsInOrder(all, {"a passing seed's line\n", "a passing seed's line\n"})) << all;
}

// In the test's own process (the option, or the environment's word) a
// deadlock ends the program as it always did, its seed named first.
TEST(ExploreProcessDeathTest, InTheTestsOwnProcessADeadlockEndsIt) {
    ExploreOptions own = seeds(2, 1);
    own.inProcess = true;
    EXPECT_DEATH(explore(own, aWaiterNobodySignals),
                 "exploring: seed 2 \\(uniform random\\) failed; replay:\n(.|\n)*"
                 "deadlock: no controlled thread can run");
    EXPECT_DEATH(
            {
                setenv("FPT_EXPLORE_IN_PROCESS", "1", 1);
                explore(seeds(2, 1), aWaiterNobodySignals);
            },
            "exploring: seed 2 \\(uniform random\\) failed; replay:\n(.|\n)*"
            "deadlock: no controlled thread can run");
}

// A seed to replay must be a decimal number in range; anything else runs
// no seed and says why.
TEST(ExploreProcess, AReplaySeedMustBeADecimalNumberInRange) {
    struct Case {
        const char* value;
        bool refused;
    };
    const Case cases[] = {
            {"abc", true},
            {"3x", true},
            {"-1", true},
            {" 3", true},
            {"+3", true},
            {"0x10", true},
            {"18446744073709551616", true},
            {"7", false},
            {"18446744073709551615", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const ScopedEnvironment replay("FPT_EXPLORE_SEED", c.value);
        const Reported r = reported(seeds(0, 5), [](VirtualTime& time) { time.advance(1); });
        if (c.refused) {
            EXPECT_TRUE(r.result.failed);
            EXPECT_EQ(0U, r.result.seedsRun);
            ASSERT_EQ(1U, r.failures.size());
            EXPECT_TRUE(holdsInOrder(r.last(), {std::string("FPT_EXPLORE_SEED=") + c.value +
                                                        " is not a seed: it must be a decimal "
                                                        "number from 0 to 18446744073709551615",
                                                "no seed was run"}));
        } else {
            EXPECT_FALSE(r.result.failed) << r.last();
            EXPECT_EQ(1U, r.result.seedsRun);
            EXPECT_TRUE(r.failures.empty()) << r.last();
        }
    }
}

// Misuses of explore() and of its body, each told for what it is.
NonAlarmTimer* gOutside = nullptr;
void noop(void* /*data*/) {}

TEST(ExploreProcess, MisusesAreToldAsSuch) {
    {
        SCOPED_TRACE("a VirtualTime alive around explore()");
        VirtualTime outer;
        const Reported r = reported(seeds(0, 3), [](VirtualTime& /*time*/) {});
        EXPECT_TRUE(r.result.failed);
        EXPECT_EQ(0U, r.result.seedsRun);
        EXPECT_TRUE(holdsInOrder(
                r.last(), {"explore() called while a VirtualTime lives", "no seed was run"}));
    }
    struct Case {
        const char* what;
        void (*body)(VirtualTime&);
        std::initializer_list<std::string> told;
    };
    const Case cases[] = {
            {"time moved from another thread of the body",
             [](VirtualTime& time) {
                 std::thread mover([&time] { time.advance(10); });
                 mover.join();
             },
             {"exploring: seed 0 ", "VirtualTime: advance() from thread ",
              ", not the thread explore() runs the body on", "schedule (latest last):\n",
              "body: create"}},
            {"explore() inside a body",
             [](VirtualTime& /*time*/) { explore(seeds(0, 1), [](VirtualTime& /*inner*/) {}); },
             {"explore() called inside an exploration's body: explorations do not nest"}},
            {"a timer made before the seed's VirtualTime",
             [](VirtualTime& time) {
                 gOutside->startTimer(10, &noop, nullptr);
                 time.advance(10);
             },
             {"exploring: seed 0 ", "which was not made on virtual time",
              "the timer was made outside explore()'s body"}},
    };
    gOutside = new NonAlarmTimer(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reported r = reported(seeds(0, 3), c.body);
        EXPECT_TRUE(r.result.failed);
        EXPECT_EQ(0U, r.result.failedSeed);
        std::string all;
        for (const std::string& failure : r.failures) all += failure + "\n";
        EXPECT_TRUE(holdsInOrder(all, c.told));
    }
    delete gOutside;
    gOutside = nullptr;
}

}  // namespace
}  // namespace fpt_test
