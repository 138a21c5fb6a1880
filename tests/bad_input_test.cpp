// Inputs at the edges: a null callback, 0 ms, the largest timeouts, stops of
// pointers nothing carries, and lists of 70,000 records. Each has its defined
// result, and nothing pending is lost or called twice.
#include <stdio.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "fault_injection.h"
#include "log_capture.h"
#include "timer_probe.h"

namespace fpt_test {
namespace {

template <class P>
class BadInput : public TimerTest {
  protected:
    static uint64_t now() { return clockOf<P>()(); }
};
TYPED_TEST_SUITE(BadInput, Variants);
// The cases that also hold a callback to its window on real time: left out
// of the runs that would measure the tool instead.
template <class P>
class BadInputTiming : public BadInput<P> {};
TYPED_TEST_SUITE(BadInputTiming, Variants);

// The three start forms, in either mode.
enum Form { kStart, kSingle, kList };
template <class P>
int64_t startBy(P& timer, Form form, uint64_t timeoutMs, TimerCallback callback, void* data) {
    switch (form) {
        case kSingle: return timer.startTimerSingle(timeoutMs, callback, data);
        case kList: return timer.startTimerList(timeoutMs, callback, data);
        default: return timer.startTimer(timeoutMs, callback, data);
    }
}

TYPED_TEST(BadInput, NullCallbackIsRefusedWithItsDebugLineAndNothingElse) {
    char expected[64];
    snprintf(expected, sizeof(expected), "callback is bad %p", static_cast<void*>(nullptr));
    for (bool single : {true, false}) {
        for (Form form : {kStart, kSingle, kList}) {
            for (bool workerRunning : {false, true}) {
                TypeParam timer(single);
                Hit pending(clockOf<TypeParam>());
                if (workerRunning) {
                    ASSERT_NE(-1, timer.startTimer(60000, &Hit::callback, &pending));
                    // The worker's own lines come with its first arming.
                    ASSERT_TRUE(eventually([&] { return timer.remainingMs() > 0; }));
                }
                const size_t before = timer.pending();
                logcap::clear();
                int token;
                EXPECT_EQ(-1, startBy(timer, form, 1000, nullptr, &token))
                        << "single " << single << " form " << form;
                const std::vector<logcap::Line> lines = logcap::lines();
                ASSERT_EQ(1u, lines.size()) << logcap::dump();
                EXPECT_EQ(D, lines[0].priority);
                EXPECT_EQ(expected, lines[0].text);
                // Nothing replaced, nothing added, no worker started for it.
                EXPECT_EQ(before, timer.pending());
                EXPECT_EQ(workerRunning, timer.mThreadRunning.load());
            }
        }
    }
}

// 0 ms: due at once when it starts the worker; refused (-1, its line, nothing
// left of it) once a worker runs, which cannot arm for 0.
TYPED_TEST(BadInputTiming, ZeroTimeout) {
    struct Case {
        const char* name;
        bool single;
        bool workerRunning;
        bool refused;
    } cases[] = {{"single, no worker", true, false, false},
                 {"list, no worker", false, false, false},
                 {"single, worker running", true, true, true},
                 {"list, worker running", false, true, true}};
    for (const Case& c : cases) {
        TypeParam timer(c.single);
        Hit other(clockOf<TypeParam>()), zero(clockOf<TypeParam>());
        if (c.workerRunning) {
            ASSERT_NE(-1, timer.startTimer(60000, &Hit::callback, &other));
            // Until the new worker has armed, a list-mode 0 ms start is simply
            // placed at the front (and called at once); wait for the arming.
            ASSERT_TRUE(eventually([&] { return timer.remainingMs() > 0; })) << c.name;
        }
        logcap::clear();
        const uint64_t before = this->now();
        const int64_t result = timer.startTimer(0, &Hit::callback, &zero);
        const uint64_t after = this->now();
        if (c.refused) {
            EXPECT_EQ(-1, result) << c.name;
            EXPECT_EQ(1u, logcap::count(E, "Unable to set timeout for 0 ms"))
                    << c.name << logcap::dump();
            // Single mode dropped what was pending before it; list mode kept it.
            EXPECT_EQ(c.single ? 0u : 1u, timer.pending()) << c.name;
            std::this_thread::sleep_for(std::chrono::milliseconds(kArmingLatenessMs + 200));
            EXPECT_EQ(0, zero.calls.load()) << c.name << ": a refused start called back";
        } else {
            EXPECT_GE(result, static_cast<int64_t>(before)) << c.name;
            EXPECT_LE(result, static_cast<int64_t>(after)) << c.name;
            ASSERT_TRUE(
                    zero.waitCalled(std::chrono::milliseconds(kArmingLatenessMs + kLatestCallMs)))
                    << c.name;
            EXPECT_GE(static_cast<int64_t>(zero.firedMs.load()), result) << c.name;
            EXPECT_LE(static_cast<int64_t>(zero.firedMs.load()), result + kLatestCallMs) << c.name;
            EXPECT_EQ(0u, timer.pending()) << c.name;
        }
        EXPECT_EQ(0, other.calls.load()) << c.name;
        EXPECT_LE(zero.calls.load(), 1) << c.name;
    }
}

// The largest timeouts give the latest deadline, held at INT64_MAX, never
// wrapped round into the past: the record stays pending and is not called,
// and in list mode a short start behind it still runs on time.
TYPED_TEST(BadInputTiming, HugeTimeoutsStayPendingAndDoNotWrap) {
    struct Case {
        uint64_t timeoutMs;
        bool held;  // the deadline is held at INT64_MAX
    } cases[] = {{UINT64_MAX, true},
                 {static_cast<uint64_t>(INT64_MAX), true},
                 {static_cast<uint64_t>(INT64_MAX) + 1, true},
                 {static_cast<uint64_t>(INT64_MAX) - 1, true},
                 {1ull << 62, false},
                 {1ull << 40, false}};
    std::vector<std::unique_ptr<TypeParam>> timers;
    std::vector<std::unique_ptr<Hit>> hits;
    for (bool single : {true, false}) {
        for (const Case& c : cases) {
            timers.push_back(std::make_unique<TypeParam>(single));
            hits.push_back(std::make_unique<Hit>(clockOf<TypeParam>()));
            const uint64_t before = this->now();
            const int64_t result =
                    timers.back()->startTimer(c.timeoutMs, &Hit::callback, hits.back().get());
            const uint64_t after = this->now();
            if (c.held) {
                EXPECT_EQ(INT64_MAX, result) << c.timeoutMs;
            } else {
                EXPECT_GE(result, static_cast<int64_t>(before + c.timeoutMs)) << c.timeoutMs;
                EXPECT_LE(result, static_cast<int64_t>(after + c.timeoutMs)) << c.timeoutMs;
            }
        }
    }
    // In list mode, a 1 s start next to a huge one.
    TypeParam list(false);
    Hit huge(clockOf<TypeParam>()), soon(clockOf<TypeParam>());
    ASSERT_EQ(INT64_MAX, list.startTimer(UINT64_MAX, &Hit::callback, &huge));
    const int64_t soonDeadline = list.startTimer(1000, &Hit::callback, &soon);
    ASSERT_NE(-1, soonDeadline);
    ASSERT_TRUE(soon.waitCalled(std::chrono::milliseconds(1000 + kLatestCallMs)));
    EXPECT_GE(static_cast<int64_t>(soon.firedMs.load()), soonDeadline);
    EXPECT_LE(static_cast<int64_t>(soon.firedMs.load()), soonDeadline + kLatestCallMs);
    // Every huge one has had time to run, had it wrapped into the past.
    std::this_thread::sleep_for(std::chrono::milliseconds(kArmingLatenessMs + 500));
    for (size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(0, hits[i]->calls.load()) << "case " << i << " was called";
        EXPECT_EQ(1u, timers[i]->pending()) << "case " << i << " is no longer pending";
        // Armed far ahead, not for now.
        EXPECT_GT(timers[i]->remainingMs(), 10LL * 365 * 24 * 3600 * 1000) << "case " << i;
    }
    EXPECT_EQ(0, huge.calls.load());
    EXPECT_EQ(1u, list.pending());
    EXPECT_TRUE(logcap::withPrefix(E, "").empty()) << logcap::dump();
}

// Stops of null, of a pointer nothing carries, and of one already called
// return 0 and change nothing: what is pending stays pending, armed as it
// was, and runs on time.
TYPED_TEST(BadInputTiming, StopsOfPointersNothingCarriesChangeNothing) {
    struct Case {
        const char* name;
        bool single;
    } cases[] = {{"single", true}, {"list", false}};
    for (const Case& c : cases) {
        TypeParam timer(c.single);
        int neverStarted = 0;
        Hit called(clockOf<TypeParam>()), kept(clockOf<TypeParam>());
        // An empty timer, before any worker or descriptor.
        EXPECT_EQ(0, timer.stopTimer(nullptr)) << c.name;
        EXPECT_EQ(0, timer.stopTimer(&neverStarted)) << c.name;
        EXPECT_EQ(-1, timer.mTimerFd) << c.name << ": a stop of nothing made a descriptor";

        // One called already, then one pending.
        ASSERT_NE(-1, timer.startTimer(1, &Hit::callback, &called));
        ASSERT_TRUE(called.waitCalled(std::chrono::milliseconds(1000 + kLatestCallMs))) << c.name;
        const int64_t deadline = timer.startTimer(3000, &Hit::callback, &kept);
        ASSERT_NE(-1, deadline);
        const int64_t armed = timer.remainingMs();
        logcap::clear();
        EXPECT_EQ(0, timer.stopTimer(nullptr)) << c.name;
        EXPECT_EQ(0, timer.stopTimer(&neverStarted)) << c.name;
        EXPECT_EQ(0, timer.stopTimer(&called)) << c.name;
        EXPECT_EQ(1u, timer.pending()) << c.name;
        EXPECT_LE(timer.remainingMs(), armed) << c.name;
        EXPECT_GT(timer.remainingMs(), armed - 500) << c.name << ": the arming changed";
        EXPECT_TRUE(logcap::lines().empty()) << c.name << logcap::dump();
        ASSERT_TRUE(kept.waitCalled(std::chrono::milliseconds(3000 + kLatestCallMs))) << c.name;
        EXPECT_GE(static_cast<int64_t>(kept.firedMs.load()), deadline) << c.name;
        EXPECT_LE(static_cast<int64_t>(kept.firedMs.load()), deadline + kLatestCallMs) << c.name;
        EXPECT_EQ(1, called.calls.load()) << c.name;
    }
}

// A null data pointer is a pointer like any other: its record runs, and a
// stop of null cancels it.
TYPED_TEST(BadInput, NullDataIsAKeyLikeAnyOther) {
    TypeParam timer(false);
    static std::atomic<int> nullCalls{0};
    nullCalls = 0;
    TimerCallback countNull = [](void* data) { nullCalls += data == nullptr; };
    ASSERT_NE(-1, timer.startTimer(1, countNull, nullptr));
    ASSERT_TRUE(eventually([] { return nullCalls.load() == 1; },
                           std::chrono::milliseconds(1000 + kLatestCallMs)));
    ASSERT_NE(-1, timer.startTimer(1500, countNull, nullptr));
    ASSERT_NE(-1, timer.startTimer(1500, countNull, nullptr));
    EXPECT_EQ(2u, timer.pending());
    EXPECT_EQ(0, timer.stopTimer(nullptr));
    EXPECT_EQ(0u, timer.pending());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500 + kArmingLatenessMs));
    EXPECT_EQ(1, nullCalls.load());
}

// --- 70,000 records -----------------------------------------------------------

constexpr size_t kManyRecords = 70000;

// One counter per record; the callback's data points into the array.
struct Counters {
    explicit Counters(uint64_t (*clock)())
        : clock(clock),
          calls(kManyRecords),
          calledAt(kManyRecords) {}
    uint64_t (*clock)();
    std::vector<std::atomic<int>> calls;
    std::vector<std::atomic<uint64_t>> calledAt;
};
Counters* gCounters = nullptr;

void countCall(void* data) {
    const size_t index = static_cast<std::atomic<int>*>(data) - gCounters->calls.data();
    if (gCounters->calls[index].fetch_add(1) == 0) gCounters->calledAt[index] = gCounters->clock();
}

// 70,000 pending in list mode, half on one pointer and half on another: one
// stop removes a whole half in order, the other half untouched; the second
// stop empties the list; none is called. More than a 16-bit index can count.
TYPED_TEST(BadInput, SeventyThousandRecordsStoppedByTwoStops) {
    TypeParam timer(false);
    int even = 0, odd = 0;
    static std::atomic<int> calls{0};
    calls = 0;
    TimerCallback count = [](void*) { calls.fetch_add(1); };
    for (size_t i = 0; i < kManyRecords; ++i) {
        ASSERT_NE(-1, timer.startTimer(60000 + i, count, i % 2 == 0 ? &even : &odd)) << i;
    }
    ASSERT_EQ(kManyRecords, timer.pending());
    EXPECT_EQ(0, timer.stopTimer(&even));
    ASSERT_EQ(kManyRecords / 2, timer.pending());
    pthread_mutex_lock(&timer.mLock);
    size_t wrong = 0, unordered = 0;
    for (size_t i = 0; i < timer.mTimeouts.size(); ++i) {
        wrong += timer.mTimeouts[i]->getData() != &odd;
        unordered += i > 0 &&
                     timer.mTimeouts[i]->getTimeoutEnd() < timer.mTimeouts[i - 1]->getTimeoutEnd();
    }
    pthread_mutex_unlock(&timer.mLock);
    EXPECT_EQ(0u, wrong) << "records of the other pointer were removed";
    EXPECT_EQ(0u, unordered) << "the records left lost their order";
    EXPECT_EQ(0, timer.stopTimer(&odd));
    EXPECT_EQ(0u, timer.pending());
    EXPECT_EQ(0, calls.load());
}

// 70,000 records falling due together: each called exactly once, none before
// its deadline, none later than the bound; then the list is empty.
TYPED_TEST(BadInputTiming, SeventyThousandRecordsFallDueTogether) {
    TypeParam timer(false);
    Counters counters(clockOf<TypeParam>());
    gCounters = &counters;
    std::vector<int64_t> deadlines(kManyRecords);
    for (size_t i = 0; i < kManyRecords; ++i) {
        deadlines[i] = timer.startTimer(1000, &countCall, &counters.calls[i]);
        ASSERT_NE(-1, deadlines[i]) << i;
    }
    const int64_t last = deadlines.back();
    ASSERT_TRUE(eventually([&] { return timer.pending() == 0; },
                           std::chrono::milliseconds(last - static_cast<int64_t>(this->now()) +
                                                     kLatestCallMs + 2000)))
            << timer.pending() << " records still pending";
    size_t notOnce = 0, early = 0, late = 0;
    for (size_t i = 0; i < kManyRecords; ++i) {
        notOnce += counters.calls[i].load() != 1;
        const int64_t at = static_cast<int64_t>(counters.calledAt[i].load());
        early += at < deadlines[i];
        late += at > deadlines[i] + kLatestCallMs;
    }
    EXPECT_EQ(0u, notOnce) << "records not called exactly once";
    EXPECT_EQ(0u, early) << "records called before their deadline";
    EXPECT_EQ(0u, late) << "records called later than the bound";
    gCounters = nullptr;
}

// 70,000 pending records released by the destructor, uncalled (the leak
// checkers see that none is lost).
TYPED_TEST(BadInput, SeventyThousandRecordsReleasedByTheDestructor) {
    static std::atomic<int> calls{0};
    calls = 0;
    TimerCallback count = [](void*) { calls.fetch_add(1); };
    {
        TypeParam timer(false);
        int data = 0;
        for (size_t i = 0; i < kManyRecords; ++i) {
            ASSERT_NE(-1, timer.startTimer(60000, count, &data)) << i;
        }
        ASSERT_EQ(kManyRecords, timer.pending());
    }
    EXPECT_EQ(0, calls.load());
}

}  // namespace
}  // namespace fpt_test
