// Starting timeouts: placement, arming, results and the worker they start.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include "fault_injection.h"
#include "heap_count.h"
#include "log_capture.h"
#include "timer_probe.h"

namespace fpt_test {
namespace {

using std::chrono::milliseconds;

template <class P>
class StartTimingTest : public TimerTest {};
TYPED_TEST_SUITE(StartTimingTest, Variants);

// Lower bounds are exact (the kernel never fires early; both readings are
// truncated to milliseconds, hence the 1 ms); upper bounds carry the slack.
TYPED_TEST(StartTimingTest, CallsBackOnTheWorkerAfterTheWholeSecondsRoundedUp) {
    struct Case {
        bool single;
        bool workerRunning;  // whether the start arms itself or a new worker does
        uint64_t timeoutMs;
        int64_t firesAfterMs;
    } cases[] = {{true, false, 3000, 3000},
                 {true, false, 2500, 3000},
                 {true, true, 2500, 3000},
                 {false, false, 2500, 3000},
                 {false, true, 2500, 3000}};
    std::vector<std::unique_ptr<TypeParam>> timers;
    std::vector<std::unique_ptr<Hit>> hits;
    std::vector<int64_t> starts, deadlines;
    for (const Case& c : cases) {
        timers.emplace_back(new TypeParam(c.single));
        hits.emplace_back(new Hit(clockOf<TypeParam>()));
        if (c.workerRunning) {
            Hit warmUp(clockOf<TypeParam>());
            ASSERT_GT(timers.back()->startTimer(60000, &Hit::callback, &warmUp), 0);
            ASSERT_TRUE(eventually([&] { return timers.back()->remainingMs() > 0; }));
            timers.back()->stopTimer(&warmUp);
        }
        const uint64_t before = timers.back()->getTimeMs();
        const int64_t deadline =
                timers.back()->startTimer(c.timeoutMs, &Hit::callback, hits.back().get());
        const uint64_t after = timers.back()->getTimeMs();
        EXPECT_GE(deadline, static_cast<int64_t>(before + c.timeoutMs));
        EXPECT_LE(deadline, static_cast<int64_t>(after + c.timeoutMs));
        starts.push_back(static_cast<int64_t>(before));
        deadlines.push_back(deadline);
    }
    for (size_t i = 0; i < timers.size(); ++i) {
        const Case& c = cases[i];
        ASSERT_TRUE(hits[i]->waitCalled(within(c.firesAfterMs))) << "case " << i;
        const int64_t fired = static_cast<int64_t>(hits[i]->firedMs.load());
        EXPECT_GE(fired, deadlines[i]) << "case " << i << ": early";
        EXPECT_GE(fired - starts[i], c.firesAfterMs - 1) << "case " << i << ": not whole seconds";
        EXPECT_LE(fired - starts[i], c.firesAfterMs + kSchedulingSlackMs) << "case " << i;
        EXPECT_FALSE(hits[i]->onCallerThread);
        EXPECT_EQ(1, hits[i]->calls.load());
    }
}

TYPED_TEST(StartTimingTest, SingleModeReplacesWhatWasPendingUncalled) {
    const int64_t recordsBefore = heap::liveRecords();
    TypeParam timer(true);
    Hit a(clockOf<TypeParam>()), b(clockOf<TypeParam>());
    ASSERT_GT(timer.startTimer(5000, &Hit::callback, &a), 0);
    ASSERT_GT(timer.startTimer(3000, &Hit::callback, &b), 0);
    EXPECT_EQ(1u, timer.pending());
    // The replaced record is released, not only unlisted (where a sanitizer
    // owns the heap, its leak checker sees to it).
    if (heap::counting()) {
        EXPECT_EQ(1, heap::liveRecords() - recordsBefore) << "the replaced record leaked";
    }
    EXPECT_TRUE(b.waitCalled(within(3000)));
    // Past a's deadline and its rounding: it never runs.
    std::this_thread::sleep_for(milliseconds(5000 + kArmingLatenessMs) - milliseconds(3000));
    EXPECT_EQ(0, a.calls.load());
    EXPECT_EQ(1, b.calls.load());
}

TYPED_TEST(StartTimingTest, ZeroWhileTheWorkerRunsFailsAndLeavesNothingPending) {
    for (bool single : {true, false}) {
        TypeParam timer(single);
        Hit first(clockOf<TypeParam>()), zero(clockOf<TypeParam>());
        ASSERT_GT(timer.startTimer(1000, &Hit::callback, &first), 0);
        ASSERT_TRUE(first.waitCalled(within(1000)));
        logcap::clear();
        EXPECT_EQ(-1, timer.startTimer(0, &Hit::callback, &zero));
        EXPECT_TRUE(logcap::contains(E, "Unable to set timeout for 0 ms")) << logcap::dump();
        EXPECT_EQ(0u, timer.pending()) << "a failed start must not stay pending";
        std::this_thread::sleep_for(milliseconds(1500));
        EXPECT_EQ(0, zero.calls.load());
    }
}

TYPED_TEST(StartTimingTest, NullCallbackIsRefusedInEitherMode) {
    for (bool single : {true, false}) {
        TypeParam timer(single);
        logcap::clear();
        int token = 0;
        EXPECT_EQ(-1, timer.startTimer(1000, nullptr, &token));
        char expected[64];
        snprintf(expected, sizeof(expected), "callback is bad %p", static_cast<void*>(nullptr));
        const std::vector<logcap::Line> lines = logcap::lines();
        ASSERT_EQ(1u, lines.size()) << logcap::dump();
        EXPECT_EQ(D, lines[0].priority);
        EXPECT_EQ(expected, lines[0].text);
        EXPECT_EQ(0u, timer.pending());
        EXPECT_FALSE(timer.mThreadRunning);
    }
}

TYPED_TEST(StartTimingTest, ListModePlacesAtTheBackFrontOrByPosition) {
    TypeParam timer(false);
    Hit first(clockOf<TypeParam>()), sooner(clockOf<TypeParam>()), later(clockOf<TypeParam>());
    const int64_t deadline = timer.startTimer(5000, &Hit::callback, &first);
    ASSERT_GT(deadline, 0);
    EXPECT_TRUE(logcap::contains(D, "Inserted timeout at back"));
    EXPECT_TRUE(logcap::contains(I, " timeout=5000 ms, data=" + std::string([&] {
                                        char p[32];
                                        snprintf(p, sizeof(p), "%p", static_cast<void*>(&first));
                                        return std::string(p);
                                    }())));
    waitArmed(timer);

    logcap::clear();
    ASSERT_GT(timer.startTimer(2000, &Hit::callback, &sooner), 0);
    EXPECT_TRUE(logcap::contains(D, "Inserted timeout at front")) << logcap::dump();
    EXPECT_LE(timer.remainingMs(), 2000) << "re-armed for the sooner one";
    EXPECT_GT(timer.remainingMs(), 1000);

    logcap::clear();
    const int64_t lateDeadline = timer.startTimer(8000, &Hit::callback, &later);
    EXPECT_TRUE(logcap::contains(I, "new_timeout end = " + std::to_string(lateDeadline)));
    EXPECT_TRUE(logcap::contains(D, "Inserted timeout at position 2")) << logcap::dump();
    EXPECT_LE(timer.remainingMs(), 2000) << "the armed expiry stays";
    EXPECT_EQ(3u, timer.pending());

    EXPECT_TRUE(sooner.waitCalled(within(2000)));
    EXPECT_TRUE(first.waitCalled(within(3000)));
    EXPECT_GE(static_cast<int64_t>(first.firedMs.load()), deadline);
    timer.stopTimer(&later);
}

// A start whose whole-second arming would come after the armed expiry does
// not re-arm (that would push the earlier record later): the armed expiry
// serves both, in one pass.
TYPED_TEST(StartTimingTest, ShorterStartKeepsAnEarlierArmedExpiry) {
    TypeParam timer(false);
    Hit front(clockOf<TypeParam>()), shorter(clockOf<TypeParam>());
    const int64_t frontDeadline = timer.startTimer(2000, &Hit::callback, &front);
    waitArmed(timer);
    ASSERT_TRUE(eventually([&] { return timer.remainingMs() <= 1500; }));
    if (timer.remainingMs() < 1250)
        GTEST_SKIP() << "the machine was too slow to catch 1.5 s remaining";
    logcap::clear();
    const int64_t shorterDeadline = timer.startTimer(1200, &Hit::callback, &shorter);
    EXPECT_TRUE(logcap::contains(D, "Inserted timeout at position 0")) << logcap::dump();
    EXPECT_LE(timer.remainingMs(), 1500) << "re-armed 2 s ahead, past the armed expiry";
    ASSERT_TRUE(front.waitCalled(within(2000)));
    ASSERT_TRUE(shorter.waitCalled(within(2000)));
    EXPECT_GE(static_cast<int64_t>(shorter.firedMs.load()), shorterDeadline);
    EXPECT_LE(static_cast<int64_t>(front.firedMs.load()), frontDeadline + kLatestCallMs);
    // Due by the armed expiry, which is not before the front's deadline; a
    // test thread held up before its start can leave it due later, with a
    // wake-up of its own.
    if (shorterDeadline <= frontDeadline) {
        EXPECT_EQ(1u, logcap::withPrefix(I, "Timer expired for fd=").size()) << "one pass for both";
    }
}

// A start whose whole-second arming expires before the armed expiry re-arms,
// however little before: armed 3 s ahead, a 1001 ms start arms 2 s ahead
// and is served then, not at 3 s.
TYPED_TEST(StartTimingTest, StartDueWithinTheArmedExpirysLastSecondReArms) {
    TypeParam timer(false);
    Hit far(clockOf<TypeParam>()), near(clockOf<TypeParam>());
    ASSERT_GT(timer.startTimer(3000, &Hit::callback, &far), 0);
    waitArmed(timer);
    const uint64_t start = timer.getTimeMs();
    const int64_t deadline = timer.startTimer(1001, &Hit::callback, &near);
    // Re-armed for 2 s; kept, the arming has 2 s or less left only where this
    // thread took a second to get here, and then keeping it is right.
    EXPECT_LE(timer.remainingMs(), 2000) << "not re-armed:\n" << logcap::dump();
    ASSERT_TRUE(near.waitCalled(within(1001)));
    const int64_t fired = static_cast<int64_t>(near.firedMs.load());
    EXPECT_GE(fired, deadline);
    EXPECT_LE(fired - static_cast<int64_t>(start), 2000 + kSchedulingSlackMs);
    timer.stopTimer(&far);
}

// Starts that keep coming, each shorter than the time left, must not hold
// off the expiry that an earlier record is waiting for.
TYPED_TEST(StartTimingTest, RepeatedShorterStartsDoNotStarveTheFront) {
    TypeParam timer(false);
    Hit first(clockOf<TypeParam>()), others(clockOf<TypeParam>());
    const int64_t deadline = timer.startTimer(1001, &Hit::callback, &first);
    waitArmed(timer);
    const auto stopAt = std::chrono::steady_clock::now() + milliseconds(4000);
    while (first.calls.load() == 0 && std::chrono::steady_clock::now() < stopAt) {
        std::this_thread::sleep_for(milliseconds(500));
        timer.startTimer(1001, &Hit::callback, &others);
    }
    ASSERT_TRUE(first.waitCalled(milliseconds(100))) << "held off by later starts";
    EXPECT_LE(static_cast<int64_t>(first.firedMs.load()), deadline + kLatestCallMs);
    timer.stopTimer(&others);
}

// After the last record ran or was stopped nothing is armed; a list-mode start
// must still get its deadline armed (an alarm descriptor disarmed by a stop
// keeps reporting its old remaining time).
TYPED_TEST(StartTimingTest, ListStartOnAnIdleWorkerIsArmed) {
    enum How { kAfterRun, kAfterStop, kStoppedBeforeFirstArming };
    for (How how : {kAfterRun, kAfterStop, kStoppedBeforeFirstArming}) {
        TypeParam timer(false);
        Hit first(clockOf<TypeParam>()), next(clockOf<TypeParam>());
        if (how == kStoppedBeforeFirstArming) {
            ASSERT_GT(timer.startTimer(5000, &Hit::callback, &first), 0);
            timer.stopTimer(&first);
        } else {
            ASSERT_GT(timer.startTimer(how == kAfterRun ? 1000 : 5000, &Hit::callback, &first), 0);
            if (how == kAfterRun) {
                ASSERT_TRUE(first.waitCalled(within(1000)));
            } else {
                waitArmed(timer);
                timer.stopTimer(&first);
            }
        }
        ASSERT_TRUE(eventually([&] { return logcap::contains(I, "Started Timer thread"); }));
        logcap::clear();
        const int64_t deadline = timer.startTimer(1000, &Hit::callback, &next);
        EXPECT_TRUE(logcap::contains(D, "Inserted timeout at front")) << how;
        ASSERT_TRUE(next.waitCalled(within(1000))) << "never called, case " << how;
        EXPECT_GE(static_cast<int64_t>(next.firedMs.load()), deadline);
        if (how != kAfterRun) {
            EXPECT_EQ(0, first.calls.load()) << "a stopped record ran";
        }
    }
}

TYPED_TEST(StartTimingTest, ConcurrentFirstStartsMakeOneWorker) {
    for (bool single : {true, false}) {
        TypeParam timer(single);
        logcap::clear();
        std::vector<std::thread> callers;
        std::vector<Hit> hits(8);
        for (Hit& hit : hits) {
            callers.emplace_back([&timer, &hit] { timer.startTimer(30000, &Hit::callback, &hit); });
        }
        for (std::thread& caller : callers) caller.join();
        std::this_thread::sleep_for(milliseconds(200));
        EXPECT_EQ(1u, logcap::count(I, "Started Timer thread")) << "single=" << single;
    }
}

TYPED_TEST(StartTimingTest, WorkersEndedByFailuresAreJoined) {
    TypeParam timer(false);
    Hit hit(clockOf<TypeParam>());
    size_t baseline = 0;
    for (int round = 0; round < 12; ++round) {
        fault::failNext(fault::kTimerfdSettime, ENOMEM);
        ASSERT_GT(timer.startTimer(60000, &Hit::callback, &hit), 0);
        ASSERT_TRUE(logcap::waitFor(I, "Exiting Timer thread", round + 1)) << logcap::dump();
        ASSERT_TRUE(eventually([&] { return !timer.mThreadRunning; }));
        if (round == 1) baseline = threadCount();
    }
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_LE(threadCount(), baseline) << "ended workers were not released";
}

// A start that finds no worker and cannot give it what it needs fails at
// once, leaves nothing pending and no thread; the next start tries again. An
// AlarmTimer without CAP_WAKE_ALARM gets EPERM for every descriptor it asks
// for, a process with a full descriptor table EMFILE.
TYPED_TEST(StartTimingTest, StartsThatCannotRunFailAndLaterStartsTryAgain) {
    struct Case {
        fault::Call call;
        int error;
        std::string line;
    } cases[] = {{fault::kPthreadCreate, EAGAIN,
                  "pthread_create failed: " + std::string(strerror(EAGAIN))},
                 {fault::kTimerfdCreate, EPERM,
                  "timerfd_create failed: " + std::string(strerror(EPERM))},
                 {fault::kTimerfdCreate, EMFILE,
                  "timerfd_create failed: " + std::string(strerror(EMFILE))}};
    for (const Case& c : cases) {
        for (bool single : {true, false}) {
            const size_t threadsBefore = threadCount();
            TypeParam timer(single);
            Hit hit(clockOf<TypeParam>());
            logcap::clear();
            fault::failRandomly(c.call, c.error, 1000);
            for (int attempt = 0; attempt < 2; ++attempt) {
                EXPECT_EQ(-1, timer.startTimer(1000, &Hit::callback, &hit)) << c.line;
                EXPECT_EQ(0u, timer.pending()) << c.line;
                EXPECT_FALSE(timer.mThreadRunning) << c.line;
            }
            EXPECT_EQ(2u, logcap::count(E, c.line)) << logcap::dump();
            EXPECT_FALSE(logcap::contains(I, "Started Timer thread")) << c.line;
            EXPECT_LE(threadCount(), threadsBefore) << c.line;
            // Once the kernel gives what was missing, the next start is served.
            fault::reset();
            EXPECT_GT(timer.startTimer(1000, &Hit::callback, &hit), 0) << c.line;
            EXPECT_TRUE(hit.waitCalled(within(1000))) << c.line;
        }
    }
}

// The time left on the descriptor past 24.8 days (2^31 ms) must not overflow:
// a 35-day start behind a 30-day one goes behind it, not to the front, and a
// 2.5 s start in front of it re-arms for 3 s instead of waiting for the 30 days.
TYPED_TEST(StartTimingTest, LongTimeoutsArePlacedByTheirFullLength) {
    constexpr uint64_t kDayMs = 24ull * 3600 * 1000;
    struct Case {
        uint64_t timeoutMs;
        const char* placed;
        int64_t armedAtMostMs;  // the descriptor's time left afterwards
        int64_t armedAboveMs;
    } cases[] = {
            {35 * kDayMs, "Inserted timeout at position 1", static_cast<int64_t>(30 * kDayMs),
             static_cast<int64_t>(29 * kDayMs)},
            {2500, "Inserted timeout at front", 3000, 3000 - kSchedulingSlackMs},
    };
    for (const Case& c : cases) {
        TypeParam timer(false);
        Hit month(clockOf<TypeParam>()), next(clockOf<TypeParam>());
        ASSERT_GT(timer.startTimer(30 * kDayMs, &Hit::callback, &month), 0);
        waitArmed(timer);
        logcap::clear();
        ASSERT_GT(timer.startTimer(c.timeoutMs, &Hit::callback, &next), 0);
        EXPECT_TRUE(logcap::contains(D, c.placed)) << c.timeoutMs << "\n" << logcap::dump();
        EXPECT_GT(timer.remainingMs(), c.armedAboveMs) << c.timeoutMs;
        EXPECT_LE(timer.remainingMs(), c.armedAtMostMs) << c.timeoutMs;
    }
}

TYPED_TEST(StartTimingTest, HugeTimeoutSaturatesInsteadOfWrapping) {
    for (bool single : {true, false}) {
        TypeParam timer(single);
        Hit hit(clockOf<TypeParam>());
        EXPECT_EQ(INT64_MAX, timer.startTimer(UINT64_MAX, &Hit::callback, &hit));
        ASSERT_TRUE(eventually([&] { return timer.remainingMs() > 0; })) << logcap::dump();
        EXPECT_GT(timer.remainingMs(), 10LL * 365 * 24 * 3600 * 1000);
        EXPECT_EQ(1u, timer.pending());
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_EQ(0, hit.calls.load()) << "a huge timeout wrapped into the past";
        EXPECT_TRUE(logcap::withPrefix(E, "").empty()) << logcap::dump();
    }
}

}  // namespace
}  // namespace fpt_test
