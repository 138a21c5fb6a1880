// The timers' contract under concurrent load: random starts, stops and
// single-mode replacements from several threads on shared timers, and timers
// created and destroyed with their workers running and callbacks in flight.
// Each test is bounded (a few seconds of load, then the last deadlines); ctest
// runs them side by side.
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

struct Shape {
    const char* name;
    bool alarm;
    bool single;
};
const Shape kShapes[] = {{"NonAlarmList", false, false},
                         {"NonAlarmSingle", false, true},
                         {"AlarmList", true, false},
                         {"AlarmSingle", true, true}};
void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

class StressContract : public TimerTest, public ::testing::WithParamInterface<Shape> {
  protected:
    void SetUp() override {
        TimerTest::SetUp();
        mBaseline = ResourceBaseline();
    }
    // Runs the load on the timers, waits for the last deadlines, checks every
    // start, then destroys the timers and checks that nothing is left.
    void runAndCheck(std::vector<std::unique_ptr<SharedTimer>>& timers, const LoadPlan& plan,
                     size_t minCalled) {
        std::vector<SharedTimer*> shared;
        for (auto& timer : timers) shared.push_back(timer.get());
        Load load(shared);
        load.run(plan);
        load.drain();
        load.check(/*onTime=*/true);
        for (SharedTimer* timer : shared) {
            EXPECT_EQ(0u, timer->pending())
                    << timer->name << ": records left after the last deadline";
        }
        // The load has really exercised the timers.
        EXPECT_GT(load.starts(), 200u);
        EXPECT_GE(load.called(), minCalled);
        EXPECT_GT(load.succeeded(), load.called());
        for (auto& timer : timers) timer.reset();
        mBaseline.expectNothingLeft();
    }
    ResourceBaseline mBaseline;
};

// One timer of each shape, four threads on it. Single-mode starts replace
// each other, so there the threads work in bursts with quiet spells between,
// in which the last start of each burst runs out.
TEST_P(StressContract, OneSharedTimer) {
    std::vector<std::unique_ptr<SharedTimer>> timers;
    timers.push_back(load::makeShared(GetParam().alarm, GetParam().single));
    LoadPlan plan;
    plan.threads = 4;
    plan.duration = std::chrono::milliseconds(5000);
    if (GetParam().single) {
        plan.busyMs = 300;
        plan.quietMs = 1700;
        plan.maxTimeoutMs = 1000;
    }
    runAndCheck(timers, plan, GetParam().single ? 1 : 20);
}

// No instantiation prefix: the names start with the suite (tests/groups.txt).
INSTANTIATE_TEST_SUITE_P(, StressContract, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                             return info.param.name;
                         });

// All four shapes at once, six threads spreading their calls over them.
TEST_F(StressContract, FourTimersSixThreads) {
    std::vector<std::unique_ptr<SharedTimer>> timers;
    for (const Shape& shape : kShapes)
        timers.push_back(load::makeShared(shape.alarm, shape.single));
    LoadPlan plan;
    plan.threads = 6;
    plan.duration = std::chrono::milliseconds(5000);
    plan.busyMs = 1500;
    plan.quietMs = 1500;
    runAndCheck(timers, plan, 20);
}

// All four shapes, callbacks starting and stopping on each other's timers
// while the threads load them: where two callbacks meet, the call that would
// close the cycle fails, logged, and every other start is served by the
// contract.
TEST_F(StressContract, CallbacksCallingEachOthersTimers) {
    std::vector<std::unique_ptr<SharedTimer>> timers;
    for (const Shape& shape : kShapes)
        timers.push_back(load::makeShared(shape.alarm, shape.single));
    std::vector<SharedTimer*> shared;
    for (auto& timer : timers) shared.push_back(timer.get());
    LoadPlan plan;
    plan.threads = 4;
    plan.duration = std::chrono::milliseconds(4000);
    plan.busyMs = 1500;
    plan.quietMs = 1500;
    plan.maxTimeoutMs = 1000;
    plan.crossCallPermille = 500;
    Load load(shared);
    load.run(plan);
    load.drain();
    load.check(/*onTime=*/true);
    printf("%zu calls from callbacks on other timers, %zu of them failed\n", load.crossCalls(),
           load.crossFailures());
    EXPECT_GT(load.crossCalls(), 50u);
    // Each failure is one that closed a cycle, and said so.
    EXPECT_EQ(load.crossFailures(),
              logcap::withPrefix(E, "startTimerList: not waiting for timer ").size() +
                      logcap::withPrefix(E, "startTimerSingle: not waiting for timer ").size() +
                      logcap::withPrefix(E, "stopTimer: not waiting for timer ").size());
    for (SharedTimer* timer : shared) {
        EXPECT_EQ(0u, timer->pending()) << timer->name << ": records left after the last deadline";
    }
    for (auto& timer : timers) timer.reset();
    mBaseline.expectNothingLeft();
}

// --- A steady stream of short starts ----------------------------------------

// A list-mode start shorter than the time left must never move the armed
// expiry later: a record already pending is called within the contract's
// bound however many such starts follow each other, here one 1 ms start every
// 500 ms, each of which would arm for a whole second after itself.
class StressTimingShortStarts : public ::testing::TestWithParam<bool> {};

TEST_P(StressTimingShortStarts, DoNotHoldBackARecordAlreadyPending) {
    const bool alarm = GetParam();
    std::unique_ptr<Timer> timer(alarm ? static_cast<Timer*>(new AlarmTimer(false))
                                       : static_cast<Timer*>(new NonAlarmTimer(false)));
    uint64_t (*clock)() = alarm ? &Timer::getBootTimeMs : &Timer::getMonotonicTimeMs;
    Hit first(clock);
    const int64_t deadline = timer->startTimer(1000, &Hit::callback, &first);
    ASSERT_NE(-1, deadline);
    std::vector<std::unique_ptr<Hit>> feeders;
    const int64_t bound = deadline + kLatestCallMs;
    // Feed until well past the bound, or until the first record has run.
    while (static_cast<int64_t>(clock()) < bound + 1000 && first.calls.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        feeders.push_back(std::make_unique<Hit>(clock));
        ASSERT_NE(-1, timer->startTimer(1, &Hit::callback, feeders.back().get()));
    }
    ASSERT_TRUE(first.waitCalled(std::chrono::milliseconds(3000)))
            << "not called even after the stream of short starts ended";
    EXPECT_GE(static_cast<int64_t>(first.firedMs.load()), deadline);
    EXPECT_LE(static_cast<int64_t>(first.firedMs.load()), bound)
            << "called " << static_cast<int64_t>(first.firedMs.load()) - deadline
            << " ms after its deadline, behind " << feeders.size() << " short starts";
}

INSTANTIATE_TEST_SUITE_P(, StressTimingShortStarts, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Alarm" : "NonAlarm";
                         });

// --- Create, start, destroy -------------------------------------------------

// What the callbacks of one cycle's timer saw.
struct Cycle {
    std::atomic<int> entered{0};
    std::atomic<int> exited{0};
    std::atomic<bool> deleting{false};   // the delete is about to begin
    std::atomic<bool> deleted{false};    // the delete has returned
    std::atomic<int> afterDelete{0};     // callbacks that started after it
    std::atomic<bool> holdFirst{false};  // the first callback runs into the delete
};

struct CycleToken {
    Cycle* cycle = nullptr;
    uint64_t (*clock)() = nullptr;
    int64_t result = 0;
    std::atomic<int> calls{0};
    std::atomic<uint64_t> calledAtMs{0};

    static void callback(void* self) {
        auto* token = static_cast<CycleToken*>(self);
        Cycle* cycle = token->cycle;
        const int order = cycle->entered.fetch_add(1);
        if (cycle->deleted.load()) cycle->afterDelete.fetch_add(1);
        if (token->calls.fetch_add(1) == 0) token->calledAtMs = token->clock();
        // Still running when the destructor starts: it must wait for this.
        if (order == 0 && cycle->holdFirst.load()) {
            eventually([cycle] { return cycle->deleting.load(); }, std::chrono::seconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        cycle->exited.fetch_add(1);
    }
};

class StressDestroyCycles : public ::testing::TestWithParam<bool> {};

TEST_P(StressDestroyCycles, CallbacksInFlightAreWaitedForAndNoneComesAfter) {
    const bool alarm = GetParam();
    fault::reset();
    const ResourceBaseline baseline;
    constexpr int kCycles = 400;
    std::vector<std::unique_ptr<Cycle>> cycles;
    std::vector<std::unique_ptr<CycleToken>> tokens;
    std::mt19937 rng(std::random_device{}());
    int heldCycles = 0, inFlightAtDelete = 0;
    for (int i = 0; i < kCycles; ++i) {
        cycles.push_back(std::make_unique<Cycle>());
        Cycle* cycle = cycles.back().get();
        const bool single = i % 2 == 1;
        Timer* timer = alarm ? static_cast<Timer*>(new AlarmTimer(single))
                             : static_cast<Timer*>(new NonAlarmTimer(single));
        auto start = [&](uint64_t timeoutMs) {
            tokens.push_back(std::make_unique<CycleToken>());
            CycleToken* token = tokens.back().get();
            token->cycle = cycle;
            token->clock = alarm ? &Timer::getBootTimeMs : &Timer::getMonotonicTimeMs;
            token->result = timer->startTimer(timeoutMs, &CycleToken::callback, token);
        };
        // 0 ms on a timer without a worker: the new worker finds it due and
        // calls it at once. Then, in list mode, a few that stay pending, but
        // not when the first callback is held: it holds the timer's lock.
        cycle->holdFirst = i % 4 == 0;
        start(0);
        EXPECT_NE(-1, tokens.back()->result) << "cycle " << i << ": 0 ms without a worker";
        if (!single && !cycle->holdFirst.load()) {
            for (int k = 0; k < 3; ++k) start(1 + rng() % 1500);
        }
        if (cycle->holdFirst.load()) {
            // Destroy while the first callback certainly runs.
            ++heldCycles;
            ASSERT_TRUE(
                    eventually([&] { return cycle->entered.load() > 0; }, std::chrono::seconds(5)))
                    << "cycle " << i << ": the 0 ms callback never ran";
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        }
        inFlightAtDelete += cycle->entered.load() != cycle->exited.load();
        cycle->deleting = true;
        delete timer;
        EXPECT_EQ(cycle->entered.load(), cycle->exited.load())
                << "cycle " << i << ": a callback was still running when the delete returned";
        cycle->deleted = true;
    }
    // Anything that would still call back has had time to.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    int afterDelete = 0, early = 0, twice = 0;
    for (const auto& cycle : cycles) afterDelete += cycle->afterDelete.load();
    for (const auto& token : tokens) {
        twice += token->calls.load() > 1;
        if (token->result == -1) {
            EXPECT_EQ(0, token->calls.load()) << "a start that returned -1 called back";
            continue;
        }
        early += token->calls.load() > 0 &&
                 static_cast<int64_t>(token->calledAtMs.load()) < token->result;
    }
    EXPECT_EQ(0, afterDelete) << "callbacks started after their timer's delete returned";
    EXPECT_EQ(0, early) << "callbacks before their deadline";
    EXPECT_EQ(0, twice) << "callbacks called more than once";
    EXPECT_GE(inFlightAtDelete, heldCycles) << "the held callbacks were running at the delete";
    baseline.expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(, StressDestroyCycles, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Alarm" : "NonAlarm";
                         });

}  // namespace
}  // namespace fpt_test
