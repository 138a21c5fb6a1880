// Tearing a timer down while its worker runs, and many callers at once.

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "fault_injection.h"
#include "log_capture.h"
#include "timer_probe.h"

namespace fpt_test {
namespace {

using std::chrono::milliseconds;

template <class P>
class LifecycleTimingTest : public TimerTest {};
TYPED_TEST_SUITE(LifecycleTimingTest, Variants);

// Teardown is tested on the plain variants: their own destructors must end
// the worker (the probes end it before the variant's destructor runs).

TYPED_TEST(LifecycleTimingTest, DestroyingEndsAWaitingWorkerAtOnce) {
    using Variant = typename TypeParam::VariantType;
    enum State { kWaitingArmed, kWaitingOnEmptyList, kNeverArmed };
    for (State state : {kWaitingArmed, kWaitingOnEmptyList, kNeverArmed}) {
        const size_t threadsBefore = threadCount();
        Timer* timer = new Variant(state != kWaitingArmed);
        const int epollFd = fault::lastCreatedEpollFd();
        Hit hit(clockOf<TypeParam>());
        ASSERT_GT(timer->startTimer(5000, &Hit::callback, &hit), 0);
        int timerFd = -1;
        if (state == kWaitingArmed) {
            ASSERT_TRUE(logcap::waitFor(I, "TimerFD created"));
            timerFd = fault::lastCreatedTimerFd();
            ASSERT_TRUE(eventually([&] { return remainingMsOf(timerFd) > 0; }));
        } else {
            // A worker that starts on a list already emptied makes no descriptor.
            timer->stopTimer(&hit);
        }
        if (state == kWaitingOnEmptyList) {
            ASSERT_TRUE(logcap::waitFor(I, "Started Timer thread"));
            ASSERT_TRUE(eventually([] { return fault::waiting() == 1; }));
        }
        const auto begin = std::chrono::steady_clock::now();
        delete timer;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(kSchedulingSlackMs + 1000))
                << "state " << state << ": the destructor waited for the timeout";
        EXPECT_EQ(0, hit.calls.load());
        // The kernel may list a joined thread for a moment longer (seen under qemu).
        EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore; },
                               milliseconds(kSchedulingSlackMs)))
                << "state " << state << ": the worker outlived it";
        if (timerFd >= 0) {
            EXPECT_FALSE(isOpen(timerFd));
        }
        EXPECT_FALSE(isOpen(epollFd));
        logcap::clear();
    }
}

// A service that closed stdin gets event-wait descriptor 0: a descriptor like
// any other, which the teardown must wake the worker through, not take for
// missing and leave the worker to its expiry.
TYPED_TEST(LifecycleTimingTest, DestroyingEndsAWorkerOnEventWaitDescriptorZeroAtOnce) {
    const StdinSetAside stdinAside;
    Timer* timer = new typename TypeParam::VariantType(false);
    ASSERT_EQ(0, fault::lastCreatedEpollFd());
    Hit hit(clockOf<TypeParam>());
    ASSERT_GT(timer->startTimer(10000, &Hit::callback, &hit), 0);
    ASSERT_TRUE(eventually([] { return fault::waiting() == 1; })) << logcap::dump();
    const auto begin = std::chrono::steady_clock::now();
    delete timer;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(kSchedulingSlackMs + 1000))
            << "the destructor waited for the timeout";
    EXPECT_EQ(0, hit.calls.load());
    EXPECT_FALSE(isOpen(0));
}

// Teardown needs no descriptor it could fail to make or arm: a worker waiting
// on a descriptor the kernel will not arm any more, in a process that cannot
// make another, still ends at once, with a few lines at most.
TYPED_TEST(LifecycleTimingTest, DestroyingNeedsNoDescriptorItCannotMakeOrArm) {
    for (bool single : {true, false}) {
        const ResourceBaseline baseline;
        Timer* timer = new typename TypeParam::VariantType(single);
        Hit hit(clockOf<TypeParam>());
        ASSERT_GT(timer->startTimer(5000, &Hit::callback, &hit), 0);
        ASSERT_TRUE(eventually([] { return fault::waiting() == 1; }));
        fault::failRandomly(fault::kTimerfdSettime, ENOMEM, 1000);
        fault::failRandomly(fault::kTimerfdCreate, EMFILE, 1000);
        logcap::clear();
        const auto begin = std::chrono::steady_clock::now();
        delete timer;
        EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(1000 + kSchedulingSlackMs))
                << "single=" << single;
        fault::reset();
        EXPECT_LE(logcap::lines().size(), 5u) << logcap::dump();
        EXPECT_EQ(1u, logcap::count(E, "timerfd_settime failed to wake the worker: " +
                                               std::string(strerror(ENOMEM))))
                << logcap::dump();
        EXPECT_EQ(0, hit.calls.load());
        baseline.expectNothingLeft();
    }
}

// A subclass of Timer itself, with its own clock, that leaves its worker to
// ~Timer: by then its overrides are gone, so the worker must be ended
// without them.
class MonotonicDirectTimer : public Timer {
  public:
    explicit MonotonicDirectTimer(bool single) : Timer(single) {}
    using Timer::mThreadRunning;

  protected:
    void createTimerFD() override {
        mTimerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        struct epoll_event event = {};
        event.events = EPOLLIN;
        event.data.fd = mTimerFd;
        epoll_ctl(mEpollFd, EPOLL_CTL_ADD, mTimerFd, &event);
    }
    int gettime(struct timespec* ts) override { return clock_gettime(CLOCK_MONOTONIC, ts); }
    uint64_t getTimeMs() override { return getMonotonicTimeMs(); }
};

TEST(LifecycleDirectSubclassTiming, WorkerLeftToTheBaseDestructorEndsCleanly) {
    for (bool emptied : {false, true}) {
        fault::reset();
        const ResourceBaseline baseline;
        auto* timer = new MonotonicDirectTimer(false);
        Hit hit;
        ASSERT_GT(timer->startTimer(5000, &Hit::callback, &hit), 0);
        if (emptied) timer->stopTimer(&hit);
        ASSERT_TRUE(eventually([] { return fault::waiting() == 1; }));
        delete timer;  // "pure virtual method called" would abort here
        EXPECT_EQ(0, hit.calls.load());
        baseline.expectNothingLeft();
    }
}

struct SlowCallback {
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    static void callback(void* self) {
        auto* slow = static_cast<SlowCallback*>(self);
        slow->entered = true;
        std::this_thread::sleep_for(milliseconds(500));
        slow->finished = true;
    }
};

TYPED_TEST(LifecycleTimingTest, DestroyingWaitsForARunningCallback) {
    Timer* timer = new typename TypeParam::VariantType(false);
    SlowCallback slow;
    ASSERT_GT(timer->startTimer(0, &SlowCallback::callback, &slow), 0);
    ASSERT_TRUE(eventually([&] { return slow.entered.load(); }));
    delete timer;
    EXPECT_TRUE(slow.finished) << "the destructor did not wait for the callback";
}

// Repeated teardown with callbacks in flight: nothing runs once the
// destructor has returned, and no thread is left behind.
TYPED_TEST(LifecycleTimingTest, CreateStartDestroyCycles) {
    const size_t threadsBefore = threadCount();
    std::atomic<int> calls{0};
    auto count = [](void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); };
    for (int cycle = 0; cycle < 150; ++cycle) {
        Timer* timer = new typename TypeParam::VariantType(cycle % 2 == 0);
        for (int i = 0; i < 4; ++i) timer->startTimer(i == 0 ? 0 : 1000, count, &calls);
        if (cycle % 3 == 0) std::this_thread::sleep_for(milliseconds(1));
        delete timer;
    }
    const int settled = calls.load();
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(settled, calls.load()) << "a callback ran after its timer was destroyed";
    EXPECT_LE(threadCount(), threadsBefore) << "workers outlived their timers";
}

// Several threads start and stop on one timer. Every start that returned a
// deadline and was not stopped runs exactly once, not early and not later than
// the arming allows; a stopped one never runs after its stop returned.
struct Token {
    uint64_t (*clock)();
    std::atomic<int> calls{0};
    std::atomic<uint64_t> firedMs{0};
    std::atomic<bool> stopped{false};  // set once stopTimer has returned
    std::atomic<bool> ranAfterStop{false};
    int64_t deadline = -1;
    static void callback(void* self) {
        auto* token = static_cast<Token*>(self);
        if (token->stopped) token->ranAfterStop = true;
        token->firedMs = token->clock();
        token->calls.fetch_add(1);
    }
};

TYPED_TEST(LifecycleTimingTest, ConcurrentStartsAndStopsKeepTheContract) {
    for (bool single : {false, true}) {
        TypeParam timer(single);
        constexpr int kThreads = 4, kPerThread = 15;
        std::vector<std::unique_ptr<Token>> tokens;
        for (int i = 0; i < kThreads * kPerThread; ++i) {
            tokens.emplace_back(new Token);
            tokens.back()->clock = clockOf<TypeParam>();
        }
        std::vector<std::thread> callers;
        for (int t = 0; t < kThreads; ++t) {
            callers.emplace_back([&, t] {
                std::mt19937 random(t + 1);
                for (int i = 0; i < kPerThread; ++i) {
                    Token& token = *tokens[t * kPerThread + i];
                    token.deadline =
                            timer.startTimer(random() % 2000 + 1, &Token::callback, &token);
                    if (random() % 3 == 0) {
                        timer.stopTimer(&token);
                        token.stopped = true;
                    }
                    std::this_thread::sleep_for(milliseconds(random() % 40));
                }
            });
        }
        for (std::thread& caller : callers) caller.join();
        ASSERT_TRUE(eventually([&] { return timer.pending() == 0; },
                               milliseconds(2000 + kArmingLatenessMs + kSchedulingSlackMs)));
        std::this_thread::sleep_for(milliseconds(100));

        // In single mode every start replaces the one before it (any thread's),
        // so only the last start may be owed a call.
        int called = 0;
        for (const auto& token : tokens) {
            ASSERT_GT(token->deadline, 0);
            EXPECT_LE(token->calls.load(), 1);
            EXPECT_FALSE(token->ranAfterStop);
            if (token->calls.load() == 1) {
                ++called;
                const int64_t fired = static_cast<int64_t>(token->firedMs.load());
                EXPECT_GE(fired, token->deadline) << "early";
                EXPECT_LE(fired, token->deadline + kArmingLatenessMs + kSchedulingSlackMs);
            } else if (!single) {
                EXPECT_TRUE(token->stopped) << "a list-mode start was lost";
            }
        }
        if (!single) {
            EXPECT_GT(called, 0);
        }
    }
}

}  // namespace
}  // namespace fpt_test
