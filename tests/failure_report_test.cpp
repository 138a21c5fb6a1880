// Failures told in the service's words: its threads, locks and timers by the
// names the test gave them or by where the service first used them, its own
// call sites with file:line, the public call it made, and a trace of the
// steps that led there, the same on replay.
#include <android/log.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "call_sites.h"
#include "controlled_scheduler.h"
#include "exploring_checks.h"
#include "fingerprint_timer.h"
#include "fingerprint_timer_exploring.h"
#include "fingerprint_timer_testing.h"

namespace fpt_test {
namespace {

using aidl::vendor::oakra::hardware::biometrics::fingerprint::explore;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::ExploreOptions;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::nameInReports;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::nameThreadInReports;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::NonAlarmTimer;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::VirtualTime;

// What `run` prints on stderr in a child of its own, and how it ended. A
// plain fork, so that it runs under emulation too; the child makes its own
// VirtualTime.
struct Child {
    std::string output;
    int status = 0;
};
Child inChild(const std::function<void()>& run, const char* replaySeed = nullptr) {
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        dup2(out[1], STDERR_FILENO);
        if (replaySeed != nullptr) setenv("FPT_EXPLORE_SEED", replaySeed, 1);
        run();
        _exit(0);
    }
    close(out[1]);
    Child child;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) {
        child.output.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    waitpid(pid, &child.status, 0);
    return child;
}

bool contains(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

// From the report's line on, without the replay line's program path.
std::string fromReport(const std::string& output, const char* heading) {
    const size_t at = output.find(heading);
    return at == std::string::npos ? std::string() : output.substr(at);
}

// Reports give file and line only where libdw loads (not the armhf build
// under qemu, which falls back to module+offset).
#define SKIP_WITHOUT_LINES()                                                             \
    do {                                                                                 \
        if (!fpt_sites::linesKnown()) GTEST_SKIP() << "no libdw.so.1: no file and line"; \
    } while (false)

// Timer A's callback starts timer B; B's callback takes the service's lock;
// a binder thread holding that lock stops A. Three threads, each holding
// one lock and waiting for the next: a deadlock on a device.
class ThreeLocks {
  public:
    static constexpr int kMadeLine = __LINE__ + 1;
    ThreeLocks() : mA(true), mB(true) {
        nameInReports(&mLock, "the service's lock");
        nameInReports(&mA, "timer A");
    }
    void start() { mA.startTimer(1000, &ThreeLocks::onA, this); }
    static constexpr int kStopLine = __LINE__ + 3;
    void stopUnderLock() {
        std::lock_guard<std::mutex> hold(mLock);
        mA.stopTimer(this);
    }

  private:
    static constexpr int kStartLine = __LINE__ + 3;
    static void onA(void* self) {
        auto* service = static_cast<ThreeLocks*>(self);
        service->mB.startTimer(1000, &ThreeLocks::onB, service);
    }
    static constexpr int kLockLine = __LINE__ + 2;
    static void onB(void* self) {
        std::lock_guard<std::mutex> hold(static_cast<ThreeLocks*>(self)->mLock);
    }

  public:
    static std::string site(const char* function, int line) {
        return std::string(".*") + function +
               ".*\\(failure_report_test\\.cpp:" + std::to_string(line) + "\\)";
    }
    static std::string startSite() { return site("onA", kStartLine); }
    static std::string lockSite() { return site("onB", kLockLine); }

  private:
    std::mutex mLock;
    NonAlarmTimer mA;
    NonAlarmTimer mB;
};

void threeLocks(VirtualTime& time) {
    ThreeLocks service;
    service.start();
    std::thread binder([&service] {
        pthread_setname_np(pthread_self(), "binder");
        service.stopUnderLock();
    });
    time.advance(2000);
    binder.join();
}

TEST(FailureReport, ALockOrderCycleIsToldInTheServicesWordsAndTheSameOnReplay) {
    SKIP_WITHOUT_LINES();
    const Child found = inChild([] { explore(ownSeeds(0, 300), threeLocks); });
    ASSERT_TRUE(!WIFEXITED(found.status) || WEXITSTATUS(found.status) != 0) << found.output;
    std::smatch seed;
    ASSERT_TRUE(std::regex_search(found.output, seed, std::regex("exploring: seed ([0-9]+) ")))
            << found.output;
    const std::string report = fromReport(found.output, "VirtualTime: lock-order cycle");
    ASSERT_FALSE(report.empty()) << found.output;
    const std::string unnamedB =
            "the NonAlarmTimer made at " + ThreeLocks::site("ThreeLocks", ThreeLocks::kMadeLine);
    // Each order: the thread by the test's name or its stable one, what it
    // held and waited for by name or where it was made, the public call it
    // was in and the service's frames.
    const std::string orders[] = {
            "thread \"binder\" held the service's lock and waited for the lock of timer A, in "
            "stopTimer\\(\\) on timer A, at " +
                    ThreeLocks::site("stopUnderLock", ThreeLocks::kStopLine),
            "thread \"worker of timer A\" held the lock of timer A and waited for the lock of " +
                    unnamedB +
                    " \\(a callback's call on another timer\\), in startTimer\\(\\) on " +
                    unnamedB + ", at " + ThreeLocks::startSite(),
            "thread \"worker of " + unnamedB + "\" held the lock of " + unnamedB +
                    " and waited for the service's lock, at " + ThreeLocks::lockSite(),
    };
    for (const std::string& order : orders)
        EXPECT_TRUE(contains(report, order)) << order << "\n" << report;
    EXPECT_FALSE(contains(report, "0x[0-9a-f]{6,}")) << report;
    EXPECT_FALSE(contains(report, "startTimerSingle")) << report;
    // The steps that led there, each thread by its name.
    EXPECT_TRUE(contains(report, "schedule \\(latest last\\):\n  at 0 ms, body: ")) << report;
    EXPECT_TRUE(contains(report, "at 1000 ms, worker of timer A: woken")) << report;

    // The cycle the same on replay. Not its trace: a seed replayed first
    // may take a lock the C++ library takes once a process (libc++'s
    // threads do), which an earlier seed took in the exploration.
    const std::string seedText = seed[1];
    const Child replayed = inChild([] { explore(ownSeeds(0, 300), threeLocks); }, seedText.c_str());
    auto cycle = [](const std::string& text) { return text.substr(0, text.find("schedule (")); };
    EXPECT_EQ(cycle(report), cycle(fromReport(replayed.output, "VirtualTime: lock-order cycle")));
}

// A deadlock the scheduler finds: each thread by its name, its wait by
// where the service made it, the condition variable by where it was first
// waited on.
TEST(FailureReport, ADeadlockNamesEachThreadsWaitWhereTheServiceMadeIt) {
    SKIP_WITHOUT_LINES();
    static constexpr int kWaitLine = __LINE__ + 11;
    static constexpr int kJoinLine = __LINE__ + 12;
    auto body = [](VirtualTime& /*time*/) {
        std::mutex mutex;
        std::condition_variable never;
        // Ended and joined first: its handle is the waiter's again, its name
        // its own.
        std::thread([] {}).join();
        std::thread waiter([&] {
            pthread_setname_np(pthread_self(), "waiter");
            std::unique_lock<std::mutex> lock(mutex);
            never.wait(lock);
        });
        waiter.join();
    };
    const Child child = inChild([&body] { explore(ownSeeds(0, 1), body); });
    const std::string report = fromReport(child.output, "deadlock: no controlled thread can run");
    ASSERT_FALSE(report.empty()) << child.output;
    auto at = [](int lineNo) {
        return "\\(failure_report_test\\.cpp:" + std::to_string(lineNo) + "\\)";
    };
    EXPECT_TRUE(contains(report, "\n  body: joins waiter, at [^\n]*" + at(kJoinLine))) << report;
    EXPECT_TRUE(contains(
            report, "\n  waiter: waits on the condition variable first waited on at [^\n]*" +
                            at(kWaitLine) + ", which no thread signals, at [^\n]*" + at(kWaitLine)))
            << report;
    EXPECT_TRUE(contains(report, "schedule \\(latest last\\):\n  at 0 ms, body: create")) << report;
    EXPECT_TRUE(contains(report, "waiter: lock\\(the mutex first taken at ")) << report;
    EXPECT_TRUE(contains(report, "\n  at 0 ms, t0: [^\n]*ends\n")) << report;
}

// The trace a failed expectation's seed prints: each step in the service's
// words, at its virtual time, the same on every run of the seed.
class Heartbeat {
  public:
    Heartbeat() : mTimer(true) {
        nameInReports(&mTimer, "heartbeat");
        nameInReports(&mLock, "beats' lock");
    }
    void start() { mTimer.startTimer(1000, &Heartbeat::onBeat, this); }
    int beats() {
        std::lock_guard<std::mutex> hold(mLock);
        return mBeats;
    }

  private:
    static void onBeat(void* self) {
        auto* heartbeat = static_cast<Heartbeat*>(self);
        std::lock_guard<std::mutex> hold(heartbeat->mLock);
        ++heartbeat->mBeats;
    }
    std::mutex mLock;
    int mBeats = 0;
    NonAlarmTimer mTimer;
};

std::string heartbeatTrace(uint64_t seed) {
    VirtualTime time;
    fpt_controlled::Options options;
    options.seed = seed;
    options.processLocks = true;
    fpt_controlled::Session session(options, nullptr);
    session.run({[&time] {
                    nameThreadInReports("the service's main thread");
                    Heartbeat heartbeat;
                    heartbeat.start();
                    time.advance(1000);
                    static_cast<void>(heartbeat.beats());
                }},
                {"body"});
    return session.trace();
}

TEST(FailureReport, ATraceTellsEachStepInTheServicesWordsTheSameOnReplay) {
    const std::string trace = heartbeatTrace(3);
    const std::string expected[] = {
            "^  at 0 ms, the service's main thread: ",
            "\n  at 1000 ms, worker of heartbeat: woken [^\n]*lock\\(the lock of heartbeat\\)"
            "[^\n]* lock\\(beats' lock\\) unlock\\(beats' lock\\)",
            "the service's main thread: [^\n]*lock\\(beats' lock\\) unlock\\(beats' lock\\)",
            "join\\(worker of heartbeat\\)",
    };
    for (const std::string& step : expected)
        EXPECT_TRUE(contains(trace, step)) << step << "\n" << trace;
    EXPECT_FALSE(contains(trace, "0x[0-9a-f]{6,}")) << trace;
    EXPECT_EQ(trace, heartbeatTrace(3));
}

// Two timers a class makes (its members: made at its constructor, one
// site) are told apart in every report by the order they were made in.
struct TwoMembers {
    NonAlarmTimer first{/*singleMode=*/true};
    NonAlarmTimer second{/*singleMode=*/true};
};

TEST(FailureReport, TimersMadeAtOneSiteAreToldApartByOrder) {
    SKIP_WITHOUT_LINES();
    const std::string trace = [] {
        VirtualTime time;
        fpt_controlled::Options options;
        options.processLocks = true;
        fpt_controlled::Session session(options, nullptr);
        session.run({[&time] {
                        TwoMembers timers;
                        timers.first.startTimer(
                                1000, [](void*) {}, nullptr);
                        timers.second.startTimer(
                                1000, [](void*) {}, nullptr);
                        time.advance(1000);
                    }},
                    {"body"});
        return session.trace();
    }();
    // Each line of the trace: "  at N ms, <thread>: <steps>".
    std::set<std::string> workers;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const size_t name = line.find(" ms, ");
        const size_t steps = line.find(": ", name);
        if (name == std::string::npos || steps == std::string::npos) continue;
        const std::string thread = line.substr(name + 5, steps - name - 5);
        if (thread.rfind("worker of the NonAlarmTimer made at ", 0) == 0) workers.insert(thread);
    }
    // Where the compiler gives both members their class's line, the second
    // is told by its order; elsewhere each by its own line.
    ASSERT_EQ(2U, workers.size()) << trace;
    for (const std::string& worker : workers) {
        EXPECT_TRUE(contains(worker, "TwoMembers.*failure_report_test\\.cpp:[0-9]+\\)")) << worker;
    }
    EXPECT_FALSE(contains(trace, "#3 made there")) << trace;
}

// The trace keeps its latest steps and says how many went before; every
// step where FPT_EXPLORE_TRACE=all asks for them.
std::string manyLocksTrace(bool all) {
    if (all) setenv("FPT_EXPLORE_TRACE", "all", 1);
    VirtualTime time;
    fpt_controlled::Options options;
    options.processLocks = true;
    fpt_controlled::Session session(options, nullptr);
    unsetenv("FPT_EXPLORE_TRACE");
    session.run({[] {
                    std::mutex counted;
                    nameInReports(&counted, "counted");
                    for (int i = 0; i < 200; ++i) {
                        counted.lock();
                        counted.unlock();
                    }
                }},
                {"body"});
    return session.trace();
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

TEST(FailureReport, TheTraceKeepsItsLatestStepsOrEveryStepOnRequest) {
    const std::string latest = manyLocksTrace(false);
    EXPECT_TRUE(contains(latest,
                         "^  \\([0-9]+ earlier steps; FPT_EXPLORE_TRACE=all keeps every "
                         "step\\)\n"))
            << latest;
    EXPECT_GT(200U, occurrences(latest, "lock(counted)")) << latest;
    const std::string all = manyLocksTrace(true);
    EXPECT_EQ(std::string::npos, all.find("earlier steps")) << all;
    EXPECT_EQ(200U, occurrences(all, " lock(counted)")) << all;
    EXPECT_EQ(200U, occurrences(all, "unlock(counted)")) << all;
}

}  // namespace
}  // namespace fpt_test
