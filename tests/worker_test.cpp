// The worker thread: its lines, its states, its failures and its wake-ups.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fault_injection.h"
#include "log_capture.h"
#include "timer_probe.h"

namespace fpt_test {
namespace {

using std::chrono::milliseconds;

const milliseconds kOneExpiry = within(1000);

template <class P>
class WorkerTimingTest : public TimerTest {};
TYPED_TEST_SUITE(WorkerTimingTest, Variants);

std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const logcap::Line& line : logcap::lines()) out.push_back(line.text);
    return out;
}

TYPED_TEST(WorkerTimingTest, OneExpiryLogsItsLinesAndTheWorkerKeepsWaiting) {
    TypeParam timer(true);
    Hit hit(clockOf<TypeParam>());
    const int64_t deadline = timer.startTimer(1000, &Hit::callback, &hit);
    ASSERT_GT(deadline, 0);
    ASSERT_TRUE(hit.waitCalled(kOneExpiry));
    ASSERT_TRUE(logcap::waitFor(I, "No active timeouts"));
    EXPECT_FALSE(hit.onCallerThread) << "callbacks run on the worker";
    EXPECT_TRUE(timer.mThreadRunning) << "an empty list does not end the worker";

    const std::vector<std::string> lines = texts();
    const std::string expired = "Timer expired for fd=" + std::to_string(timer.mTimerFd);
    auto at = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) - lines.begin();
    };
    const auto started = at("Started Timer thread"), fired = at(expired), exit = at("exit");
    ASSERT_LT(started, static_cast<long>(lines.size())) << logcap::dump();
    ASSERT_LT(fired, static_cast<long>(lines.size())) << logcap::dump();
    EXPECT_LT(started, fired);
    EXPECT_EQ(fired + 1, exit);
    ASSERT_LT(exit + 2, static_cast<long>(lines.size()));
    EXPECT_EQ(0u, lines[exit + 1].find("TimerExpired getTimeoutEnd = " + std::to_string(deadline) +
                                       " current_time = "));
    EXPECT_EQ(' ', lines[exit + 1].back());
    EXPECT_EQ("No active timeouts", lines[exit + 2]);
    EXPECT_EQ(1, hit.calls.load());
}

// Two starts one after the other: both run, in list order. They share one
// wake-up when their deadlines are the same millisecond; a thread held up
// between the two starts can put the second past the expiry armed for the
// first, and then it gets a wake-up of its own (exactly one pass for both is
// checked on virtual time, in exact_arming_test.cpp).
TYPED_TEST(WorkerTimingTest, RecordsDueTogetherRunInListOrderInOnePass) {
    TypeParam timer(false);
    CallLog log;
    Tagged first{&log, 1}, second{&log, 2};
    const int64_t firstDeadline = timer.startTimer(1000, &Tagged::callback, &first);
    const int64_t secondDeadline = timer.startTimer(1000, &Tagged::callback, &second);
    ASSERT_GT(firstDeadline, 0);
    ASSERT_GT(secondDeadline, 0);
    ASSERT_TRUE(eventually([&] { return log.calls().size() == 2; },
                           within(secondDeadline - firstDeadline + 2000)))
            << logcap::dump();
    const std::vector<LoggedCall> calls = log.calls();
    EXPECT_EQ(1, calls[0].tag);
    EXPECT_EQ(2, calls[1].tag);
    EXPECT_GE(static_cast<int64_t>(calls[1].on<TypeParam>()), secondDeadline);
    const size_t wakeUps = logcap::withPrefix(I, "Timer expired for fd=").size();
    if (secondDeadline == firstDeadline) {
        EXPECT_EQ(1u, wakeUps) << "one wake-up for both";
    } else {
        EXPECT_LE(wakeUps, 2u);
    }
}

TYPED_TEST(WorkerTimingTest, ArmingFailureEndsTheWorkerAndALaterStartStartsAnother) {
    TypeParam timer(false);
    Hit stranded(clockOf<TypeParam>()), later(clockOf<TypeParam>());
    // The worker's own first arming is the only timerfd_settime call here.
    fault::failNext(fault::kTimerfdSettime, ENOMEM);
    ASSERT_GT(timer.startTimer(1000, &Hit::callback, &stranded), 0);
    ASSERT_TRUE(logcap::waitFor(I, "Exiting Timer thread")) << logcap::dump();
    // The start made the descriptor before it started the worker.
    const std::vector<std::string> expected = {
            "TimerFD created",           "epoll_ctl_add successful",
            "Started Timer thread",      "timerfd_settime failed: " + std::string(strerror(ENOMEM)),
            "Failed to set new timeout", "No Timeout to set, -1",
            "Exiting Timer thread"};
    std::vector<std::string> worker = texts();
    worker.erase(worker.begin(), std::find(worker.begin(), worker.end(), "TimerFD created"));
    EXPECT_EQ(expected, worker);
    EXPECT_EQ(1u, logcap::count(E, "No Timeout to set, -1"));
    EXPECT_FALSE(timer.mThreadRunning);
    EXPECT_EQ(1u, timer.pending()) << "the list is left as it was";

    // No worker runs: the next start starts one, which serves both records.
    ASSERT_GT(timer.startTimer(1000, &Hit::callback, &later), 0);
    EXPECT_TRUE(logcap::contains(ANDROID_LOG_DEBUG, "Inserted timeout at back"));
    EXPECT_TRUE(later.waitCalled(kOneExpiry));
    EXPECT_TRUE(stranded.waitCalled(kOneExpiry));
    EXPECT_EQ(2u, logcap::count(I, "Started Timer thread"));
}

// A start made just as a worker that could not arm lets go of the lock for
// good. The worker must be marked ended by then: a start that took it for
// running would count on it to serve the new record, and return success for a
// record nothing ever runs.
struct StartInTheGap {
    Timer* timer = nullptr;
    Hit* hit = nullptr;
    bool single = false;
    std::atomic<bool> go{false};
    std::atomic<bool> returned{false};
    std::atomic<int64_t> result{0};

    void start() {
        eventually([this] { return go.load(); });
        result = single ? timer->startTimerSingle(1000, &Hit::callback, hit)
                        : timer->startTimerList(1000, &Hit::callback, hit);
        returned = true;
    }
    // On the ending worker, right after its last unlock: holds it there until
    // the start has seen the worker's state, by returning or by joining it to
    // start another.
    static void afterWorkersLastUnlock(void* self) {
        auto* s = static_cast<StartInTheGap*>(self);
        s->go = true;
        eventually([s] { return s->returned.load() || fault::joining() > 0; });
    }
};

TYPED_TEST(WorkerTimingTest, AStartAsTheWorkerEndsItselfRunsItsRecord) {
    for (bool single : {true, false}) {
        SCOPED_TRACE(single ? "single mode" : "list mode");
        TypeParam timer(single);
        Hit stranded(clockOf<TypeParam>()), started(clockOf<TypeParam>());
        StartInTheGap gap;
        gap.timer = &timer;
        gap.hit = &started;
        gap.single = single;
        std::thread starter([&gap] { gap.start(); });
        // The worker's first arming fails, and it ends with one unlock.
        fault::failNext(fault::kTimerfdSettime, ENOMEM);
        fault::afterNextUnlock(&timer.mLock, &StartInTheGap::afterWorkersLastUnlock, &gap);
        const int64_t first = timer.startTimer(1000, &Hit::callback, &stranded);
        starter.join();
        fault::afterNextUnlock(nullptr, nullptr, nullptr);
        ASSERT_GT(first, 0);
        ASSERT_TRUE(gap.go.load()) << "the worker's last unlock was not seen\n" << logcap::dump();
        ASSERT_GT(gap.result.load(), 0) << logcap::dump();
        EXPECT_TRUE(started.waitCalled(kOneExpiry)) << "the start's record never ran\n"
                                                    << logcap::dump();
        EXPECT_EQ(2u, logcap::count(I, "Started Timer thread")) << logcap::dump();
        logcap::clear();
    }
}

TYPED_TEST(WorkerTimingTest, FailedWaitEndsTheWorker) {
    TypeParam timer(true);
    Hit hit(clockOf<TypeParam>());
    fault::failNext(fault::kEpollWait, EBADF, 1, timer.mEpollFd);
    ASSERT_GT(timer.startTimer(1000, &Hit::callback, &hit), 0);
    ASSERT_TRUE(logcap::waitFor(I, "Exiting Timer thread")) << logcap::dump();
    EXPECT_TRUE(logcap::contains(E, "epoll_wait failed: -1, errno=" + std::to_string(EBADF)));
    EXPECT_TRUE(logcap::contains(E, "Failed to wait for Timer expiry, -1"));
    EXPECT_FALSE(timer.mThreadRunning);
    EXPECT_EQ(1u, timer.pending());
    EXPECT_EQ(0, hit.calls.load());
}

TYPED_TEST(WorkerTimingTest, FailedReadIsLoggedAndTheDispatchRunsAsUsual) {
    TypeParam timer(true);
    Hit hit(clockOf<TypeParam>());
    ASSERT_EQ(0, timer.setTimer(60000, 0));  // create the descriptor to know its number
    const int fd = timer.mTimerFd;
    fault::failNext(fault::kRead, EIO, 1, fd);
    ASSERT_GT(timer.startTimer(1000, &Hit::callback, &hit), 0);
    ASSERT_TRUE(hit.waitCalled(kOneExpiry)) << logcap::dump();
    EXPECT_TRUE(logcap::contains(E, "read event 0 error fd=" + std::to_string(fd)));
    EXPECT_TRUE(timer.mThreadRunning);
}

void ignoreSignal(int) {}

TYPED_TEST(WorkerTimingTest, InterruptedWaitRestartsSilently) {
    struct sigaction action = {};
    action.sa_handler = &ignoreSignal;  // no SA_RESTART: epoll_wait returns EINTR
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, nullptr));
    TypeParam timer(true);
    Hit hit(clockOf<TypeParam>());
    ASSERT_GT(timer.startTimer(2000, &Hit::callback, &hit), 0);
    ASSERT_TRUE(eventually([] { return fault::waiting() == 1; }));
    const uint64_t waitsBefore = fault::calls(fault::kEpollWait);
    pthread_mutex_lock(&timer.mLock);
    const pthread_t worker = timer.mThread;
    pthread_mutex_unlock(&timer.mLock);
    // A few times: one may land just before the worker enters the call.
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(milliseconds(100));
        ASSERT_EQ(0, pthread_kill(worker, SIGUSR1));
    }
    ASSERT_TRUE(hit.waitCalled(within(2000)));
    EXPECT_GT(fault::calls(fault::kEpollWait), waitsBefore + 1) << "the wait was not restarted";
    EXPECT_TRUE(logcap::withPrefix(E, "").empty()) << logcap::dump();
    EXPECT_EQ(1u, logcap::withPrefix(I, "Timer expired for fd=").size());
    EXPECT_EQ(1u, logcap::count(I, "exit"));
}

// A record already due when the worker arms is served at once, and the worker
// keeps running (0 ms cannot be armed).
TYPED_TEST(WorkerTimingTest, OverdueFrontRecordIsServedAtOnce) {
    TypeParam timer(false);
    Hit hit(clockOf<TypeParam>());
    ASSERT_GT(timer.startTimer(0, &Hit::callback, &hit), 0);
    ASSERT_TRUE(hit.waitCalled(kOneExpiry)) << logcap::dump();
    EXPECT_FALSE(logcap::contains(E, "Failed to set new timeout"));
    EXPECT_TRUE(timer.mThreadRunning);

    // Directly: an overdue record makes the descriptor expire now.
    TypeParam idle(false);
    pthread_mutex_lock(&idle.mLock);
    idle.mTimeouts.push_back(new TimeoutData{idle.getTimeMs() - 5, nullptr, &Hit::callback});
    pthread_mutex_unlock(&idle.mLock);
    ASSERT_EQ(0, idle.setEarliestExpiringTimer());
    epoll_event event = {};
    EXPECT_EQ(1, epoll_wait(idle.mEpollFd, &event, 1, 500)) << "not fired at once";
}

// The worker arms for the earliest deadline even where a subclass placed
// records out of order itself.
TYPED_TEST(WorkerTimingTest, ArmsForTheEarliestDeadlineNotJustTheFront) {
    TypeParam timer(false);
    const uint64_t now = timer.getTimeMs();
    pthread_mutex_lock(&timer.mLock);
    timer.mTimeouts.push_back(new TimeoutData{now + 30000, nullptr, &Hit::callback});
    timer.mTimeouts.push_back(new TimeoutData{now + 2000, nullptr, &Hit::callback});
    pthread_mutex_unlock(&timer.mLock);
    ASSERT_EQ(0, timer.setEarliestExpiringTimer());
    const int64_t remaining = timer.remainingMs();
    EXPECT_LE(remaining, 2000);
    EXPECT_GT(remaining, 1000);
}

// All due records of one pass run in list order, each out of the list before
// its callback, however many there are.
TEST(Dispatch, SixtyFiveThousandDueRecordsRunInOrder) {
    static NonAlarmProbe* timer;
    static std::vector<uintptr_t> order;
    static bool listHeldIt;
    NonAlarmProbe probe(false);
    timer = &probe;
    order.clear();
    listHeldIt = false;
    auto record = [](void* p) {
        for (TimeoutData* t : timer->mTimeouts) listHeldIt |= t->getData() == p;
        order.push_back(reinterpret_cast<uintptr_t>(p));
    };
    constexpr uintptr_t kCount = 65535;
    const uint64_t now = probe.getTimeMs();
    pthread_mutex_lock(&probe.mLock);
    for (uintptr_t i = 0; i < kCount; ++i) {
        probe.mTimeouts.push_back(
                new TimeoutData{now - 1 - i % 7, reinterpret_cast<void*>(i + 1), record});
    }
    probe.mTimeouts.push_back(new TimeoutData{now + 60000, nullptr, record});
    pthread_mutex_unlock(&probe.mLock);
    EXPECT_EQ(0, probe.TimerExpired());
    ASSERT_EQ(kCount, order.size());
    for (uintptr_t i = 0; i < kCount; ++i) ASSERT_EQ(i + 1, order[i]);
    EXPECT_FALSE(listHeldIt) << "a record was still listed while its callback ran";
    EXPECT_EQ(1u, probe.pending());
    EXPECT_EQ(kCount + 1, logcap::withPrefix(I, "TimerExpired getTimeoutEnd = ").size());
}

struct Rearm {
    int fd;
};
void rearmFar(void* arg) {
    // Push the expiry 30 s out between the worker's wake-up and its read.
    struct itimerspec far = {};
    far.it_value.tv_sec = 30;
    timerfd_settime(static_cast<Rearm*>(arg)->fd, 0, &far, nullptr);
}

TYPED_TEST(WorkerTimingTest, ReArmBetweenWakeUpAndReadDoesNotHoldBackTheDispatch) {
    TypeParam timer(true);
    Hit hit(clockOf<TypeParam>());
    ASSERT_EQ(0, timer.setTimer(60000, 0));
    Rearm rearm{timer.mTimerFd};
    fault::afterNextWait(&rearmFar, &rearm);
    ASSERT_GT(timer.startTimer(1000, &Hit::callback, &hit), 0);
    EXPECT_TRUE(hit.waitCalled(kOneExpiry)) << "the worker blocked in its read";
    EXPECT_TRUE(logcap::contains(I, "Timer expired for fd=" + std::to_string(rearm.fd)));
    fault::afterNextWait(nullptr, nullptr);
}

TYPED_TEST(WorkerTimingTest, NoWakeUpsWhileNothingIsPending) {
    TypeParam timer(true);
    Hit hit(clockOf<TypeParam>());
    ASSERT_GT(timer.startTimer(1000, &Hit::callback, &hit), 0);
    ASSERT_TRUE(hit.waitCalled(kOneExpiry));
    ASSERT_TRUE(logcap::waitFor(I, "No active timeouts"));
    ASSERT_TRUE(eventually([] { return fault::waiting() == 1; }));
    const uint64_t waits = fault::calls(fault::kEpollWait);
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(waits, fault::calls(fault::kEpollWait)) << "the idle worker woke up";
    EXPECT_EQ(1u, logcap::withPrefix(I, "Timer expired for fd=").size());
}

}  // namespace
}  // namespace fpt_test
