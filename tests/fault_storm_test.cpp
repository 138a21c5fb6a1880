// The contract load with kernel failures injected at random into every call
// the library makes: descriptor creation and registration, arming, reading
// the alarm clock, waiting, reading expiries and starting threads. Nothing
// may crash, hang or leak; every injected failure is logged once with its
// line; a start reported as failed leaves nothing pending; and once the
// failures stop, the same timers serve new starts on time again.
#include <errno.h>
#include <string.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "contract_load.h"
#include "fault_injection.h"
#include "log_capture.h"
#include "timer_probe.h"

namespace fpt_test {
namespace {

using load::Load;
using load::LoadPlan;
using load::SharedTimer;

constexpr int64_t kLatestCallMs = kArmingLatenessMs + kSchedulingSlackMs;

// One kind of failure: what is injected, how often, and the line it must
// leave. Each call fails with an error of its own, which the timers' calls
// never meet by themselves, so its lines are told apart from natural ones.
struct Storm {
    fault::Call call;
    int error;
    unsigned permille;
    long match;
    // Whether a log line is one left by this failure; null: none is.
    bool (*logged)(const std::string& text, const std::string& error);
};

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}
bool startsWith(const std::string& text, const std::string& head) {
    return text.compare(0, head.size(), head) == 0;
}

const Storm kStorms[] = {
        {fault::kTimerfdCreate, EMFILE, 100, fault::kAnyArg,
         [](const std::string& t, const std::string& e) {
             return t == "timerfd_create failed: " + e;
         }},
        {fault::kTimerfdSettime, ENOMEM, 30, fault::kAnyArg,
         [](const std::string& t, const std::string& e) {
             return t == "timerfd_settime failed: " + e ||
                    t == "timerfd_settime failed to reset: " + e ||
                    t == "timerfd_settime failed to wake the worker: " + e;
         }},
        // Its result is not examined: a failed read of the armed expiry is
        // taken as nothing armed, with no line of its own.
        {fault::kTimerfdGettime, EINVAL, 50, fault::kAnyArg, nullptr},
        {fault::kEpollCreate, ENFILE, 200, fault::kAnyArg,
         [](const std::string& t, const std::string& e) {
             return t == "epoll_create(4) failed: " + e;
         }},
        {fault::kEpollCtl, ENOSPC, 100, fault::kAnyArg,
         [](const std::string& t, const std::string& e) {
             return t == "epoll_ctl_add failed: " + e;
         }},
        {fault::kEpollWait, EIO, 20, fault::kAnyArg,
         [](const std::string& t, const std::string&) {
             return t == "epoll_wait failed: -1, errno=" + std::to_string(EIO);
         }},
        {fault::kRead, EIO, 50, fault::kAnyArg,
         [](const std::string& t, const std::string&) { return startsWith(t, "read event "); }},
        // Only the alarm clock, which only the descriptor's arming reads: the
        // deadline clocks stay intact, so the deadlines stay checkable.
        {fault::kClockGettime, EPERM, 50, CLOCK_BOOTTIME_ALARM,
         [](const std::string& t, const std::string& e) {
             return endsWith(t, "clock_gettime failed: " + e);
         }},
        {fault::kPthreadCreate, EAGAIN, 100, fault::kAnyArg,
         [](const std::string& t, const std::string& e) {
             return t == "pthread_create failed: " + e;
         }},
};

class StormOfFaults : public TimerTest {
  protected:
    void SetUp() override {
        TimerTest::SetUp();
        mBaseline = ResourceBaseline();
    }
    ResourceBaseline mBaseline;
};

TEST_F(StormOfFaults, ContractHoldsAndTimersRecover) {
    // The shared timers are built before the storm: a timer whose event-wait
    // descriptor failed can never wait, and is left to the cycles below.
    std::vector<std::unique_ptr<SharedTimer>> timers;
    for (bool alarm : {false, true}) {
        for (bool single : {false, true}) timers.push_back(load::makeShared(alarm, single));
    }
    std::vector<SharedTimer*> shared;
    for (auto& timer : timers) shared.push_back(timer.get());
    Load load(shared);

    uint64_t injectedBefore[fault::kCallKinds];
    for (int call = 0; call < fault::kCallKinds; ++call)
        injectedBefore[call] = fault::injected(static_cast<fault::Call>(call));
    for (const Storm& storm : kStorms) {
        fault::failRandomly(storm.call, storm.error, storm.permille, storm.match,
                            fault::kLibraryCaller);
    }

    // Beside the load, timers built, used and destroyed under the same storm.
    std::atomic<bool> cyclesDone{false};
    std::atomic<int> cycles{0}, cycleCallsAfterDelete{0};
    struct CycleHit {
        std::atomic<int> calls{0};
        std::atomic<bool>* deleted = nullptr;
        std::atomic<int>* afterDelete = nullptr;
        static void callback(void* self) {
            auto* hit = static_cast<CycleHit*>(self);
            hit->calls.fetch_add(1);
            if (hit->deleted->load()) hit->afterDelete->fetch_add(1);
        }
    };
    std::vector<std::unique_ptr<CycleHit>> cycleHits;
    std::vector<std::unique_ptr<std::atomic<bool>>> cycleDeleted;
    std::thread cycler([&] {
        std::mt19937 rng(std::random_device{}());
        while (!cyclesDone.load()) {
            cycleDeleted.push_back(std::make_unique<std::atomic<bool>>(false));
            const bool single = rng() % 2 == 0;
            Timer* timer = rng() % 2 == 0 ? static_cast<Timer*>(new AlarmTimer(single))
                                          : static_cast<Timer*>(new NonAlarmTimer(single));
            for (int k = 0; k < 3; ++k) {
                cycleHits.push_back(std::make_unique<CycleHit>());
                cycleHits.back()->deleted = cycleDeleted.back().get();
                cycleHits.back()->afterDelete = &cycleCallsAfterDelete;
                timer->startTimer(k == 0 ? 0 : rng() % 1500, &CycleHit::callback,
                                  cycleHits.back().get());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5));
            delete timer;
            *cycleDeleted.back() = true;
            cycles.fetch_add(1);
        }
    });

    LoadPlan plan;
    plan.threads = 4;
    plan.duration = std::chrono::milliseconds(5000);
    plan.busyMs = 1500;
    plan.quietMs = 1000;
    load.run(plan);
    cyclesDone = true;
    cycler.join();
    fault::reset();

    // Every injected failure left its line, once.
    const std::vector<logcap::Line> lines = logcap::lines();
    for (const Storm& storm : kStorms) {
        const uint64_t injected = fault::injected(storm.call) - injectedBefore[storm.call];
        const std::string error = strerror(storm.error);
        EXPECT_GT(injected, 0u) << "call kind " << storm.call << ": the storm never hit it";
        if (storm.logged == nullptr) continue;
        size_t logged = 0;
        for (const logcap::Line& line : lines) {
            logged += line.priority == ANDROID_LOG_ERROR && storm.logged(line.text, error);
        }
        EXPECT_EQ(injected, logged) << "call kind " << storm.call << " failed " << injected
                                    << " times with " << error << ", logged " << logged << " times";
    }

    // The faults have stopped: the same timers serve a new start on time. It
    // also restarts any worker that a failure ended, which then serves what
    // that worker left pending.
    std::vector<load::Token*> fresh;
    for (SharedTimer* timer : shared) fresh.push_back(load.startOne(timer, 1000));
    load.drain();
    for (size_t i = 0; i < fresh.size(); ++i) {
        const load::Token& token = *fresh[i];
        ASSERT_NE(-1, token.result) << shared[i]->name << ": a start after the storm failed";
        ASSERT_EQ(1, token.calls.load()) << shared[i]->name << ": not served after the storm";
        EXPECT_GE(static_cast<int64_t>(token.calledAtMs.load()), token.result) << shared[i]->name;
        EXPECT_LE(static_cast<int64_t>(token.calledAtMs.load()), token.result + kLatestCallMs)
                << shared[i]->name;
    }
    // Exactly once or never, never early, never after a stop or replacement,
    // nothing of a failed start; lateness is not bounded while a worker that
    // a failure ended waits for the next start.
    load.check(/*onTime=*/false);
    for (SharedTimer* timer : shared) EXPECT_EQ(0u, timer->pending()) << timer->name;

    EXPECT_GT(cycles.load(), 20);
    EXPECT_EQ(0, cycleCallsAfterDelete.load()) << "callbacks after their timer's delete returned";
    for (const auto& hit : cycleHits) EXPECT_LE(hit->calls.load(), 1);

    timers.clear();
    mBaseline.expectNothingLeft();
}

}  // namespace
}  // namespace fpt_test
