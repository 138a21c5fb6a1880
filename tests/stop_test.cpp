// Cancelling timeouts by their data pointer, and the descriptor kept in step.
#include <gtest/gtest.h>

#include "fault_injection.h"
#include "log_capture.h"
#include "timer_probe.h"

namespace fpt_test {
namespace {

using std::chrono::milliseconds;

template <class P>
class StopTimingTest : public TimerTest {};
TYPED_TEST_SUITE(StopTimingTest, Variants);

TYPED_TEST(StopTimingTest, UnknownPointerChangesNothing) {
    TypeParam timer(false);
    int unknown = 0;
    logcap::clear();
    EXPECT_EQ(0, timer.stopTimer(&unknown));
    EXPECT_EQ(0, timer.stopTimer(nullptr));
    EXPECT_TRUE(logcap::lines().empty()) << "an empty list logs nothing:\n" << logcap::dump();

    Hit hit(clockOf<TypeParam>());
    ASSERT_GT(timer.startTimer(1000, &Hit::callback, &hit), 0);
    waitArmed(timer);
    // The time left is sampled before the stop, so afterwards it may only have shrunk, and by less
    // than 300 ms. With 990 ms left here, a later reading from 691 to 990 passes.
    const int64_t armed = timer.remainingMs();
    EXPECT_EQ(0, timer.stopTimer(&unknown));
    EXPECT_EQ(1u, timer.pending());
    EXPECT_LE(timer.remainingMs(), armed);
    EXPECT_GT(timer.remainingMs(), armed - 300) << "the descriptor was touched";
    EXPECT_TRUE(hit.waitCalled(within(1000)));
}

TYPED_TEST(StopTimingTest, StoppingTheOnlyRecordDisarmsAndTheWorkerWaitsOn) {
    TypeParam timer(false);
    Hit hit(clockOf<TypeParam>());
    ASSERT_GT(timer.startTimer(1000, &Hit::callback, &hit), 0);
    waitArmed(timer);
    // The worker must already be blocked in its wait before the calls are counted. Otherwise its
    // own way into that wait would raise the count and look like a wake-up.
    ASSERT_TRUE(eventually([] { return fault::waiting() == 1; }));
    const uint64_t waits = fault::calls(fault::kEpollWait);
    EXPECT_EQ(0, timer.stopTimer(&hit));
    EXPECT_EQ(0u, timer.pending());
    // Sleeps past the expiry the start had armed. A descriptor still armed would wake the worker
    // in this time, which shows as an expiry line in the log and as one more wait.
    std::this_thread::sleep_for(within(1000));
    EXPECT_EQ(0, hit.calls.load()) << "a stopped callback ran";
    EXPECT_TRUE(logcap::withPrefix(I, "Timer expired for fd=").empty()) << "not disarmed";
    EXPECT_EQ(waits, fault::calls(fault::kEpollWait));
    EXPECT_TRUE(timer.mThreadRunning);
    EXPECT_FALSE(logcap::contains(E, "not init"));
}

TYPED_TEST(StopTimingTest, StoppingTheFrontFiresAtOnceAndReArmsForTheNext) {
    TypeParam timer(false);
    Hit a(clockOf<TypeParam>()), b(clockOf<TypeParam>());
    ASSERT_GT(timer.startTimer(4000, &Hit::callback, &a), 0);
    waitArmed(timer);
    // Being later than a's 4000 ms, this start leaves a at the front. The deadline it returns
    // identifies b in the worker's log line below.
    const int64_t bDeadline = timer.startTimer(9000, &Hit::callback, &b);
    logcap::clear();
    const uint64_t stoppedAt = timer.getTimeMs();
    EXPECT_EQ(0, timer.stopTimer(&a));
    const std::string prefix = "TimerExpired getTimeoutEnd = " + std::to_string(bDeadline);
    ASSERT_TRUE(eventually([&] { return !logcap::withPrefix(I, prefix).empty(); },
                           milliseconds(kSchedulingSlackMs + 1000)))
            << "the worker was not woken:\n"
            << logcap::dump();
    EXPECT_LT(timer.getTimeMs() - stoppedAt, 4000u) << "woken by the old expiry, not at once";
    EXPECT_EQ(1u, logcap::withPrefix(I, "TimerExpired getTimeoutEnd = ").size()) << logcap::dump();
    // More than 4000 ms left can only belong to b, because a was started with 4000 ms in all.
    ASSERT_TRUE(eventually([&] { return timer.remainingMs() > 4000; })) << "not re-armed for b";
    EXPECT_LE(timer.remainingMs(), 9000);
    EXPECT_EQ(0, a.calls.load());
    // The Hits are declared after the timer and so are destroyed before it. A record of b still
    // pending then would point to a dead object.
    timer.stopTimer(&b);
}

TYPED_TEST(StopTimingTest, RemovesEveryRecordCarryingThePointerInOneCall) {
    TypeParam timer(false);
    Hit shared(clockOf<TypeParam>()), other(clockOf<TypeParam>());
    ASSERT_GT(timer.startTimer(2000, &Hit::callback, &shared), 0);
    waitArmed(timer);
    ASSERT_GT(timer.startTimer(2000, &Hit::callback, &shared), 0);
    ASSERT_GT(timer.startTimer(3000, &Hit::callback, &other), 0);
    // The shared pointer now sits in two neighbouring records and in one behind the record of
    // other. A scan that skips the element after a removal, or ends at the first match, leaves
    // some of them.
    ASSERT_GT(timer.startTimer(3000, &Hit::callback, &shared), 0);
    ASSERT_EQ(4u, timer.pending());
    EXPECT_EQ(0, timer.stopTimer(&shared));
    EXPECT_EQ(1u, timer.pending());
    ASSERT_TRUE(other.waitCalled(within(3000)));
    // The last shared record was started after other with the same 3000 ms, so it would come due
    // just after other's call. The pause gives it time to show.
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(0, shared.calls.load());
}

// Without a descriptor the disarming logs "not init"; the removal stands.
TYPED_TEST(StopTimingTest, StopBeforeAnyDescriptorStillRemoves) {
    TypeParam timer(false);
    int token = 0;
    pthread_mutex_lock(&timer.mLock);
    // The record goes straight into the list under its lock. As startTimer is never called, the
    // timer has no descriptor when the stop runs.
    timer.mTimeouts.push_back(new TimeoutData{timer.getTimeMs() + 1000, &token, &Hit::callback});
    pthread_mutex_unlock(&timer.mLock);
    EXPECT_EQ(0, timer.stopTimer(&token));
    EXPECT_EQ(0u, timer.pending());
    EXPECT_TRUE(logcap::contains(E, "not init"));
}

// The scan must not wrap: lists past 65,535 records are stopped whole.
TEST(StopLargeList, StopsMoreThanSixteenBitsOfRecords) {
    NonAlarmProbe timer(false);
    int token = 0, keep = 0;
    const uint64_t end = timer.getTimeMs() + 60000;
    pthread_mutex_lock(&timer.mLock);
    for (int i = 0; i < 70000; ++i) {
        // The record to keep has index 65536, the first that does not fit in 16 bits, where a
        // 16-bit index would be back at 0. The 69,999 others, on both sides of it, must go.
        timer.mTimeouts.push_back(
                new TimeoutData{end, i == 65536 ? &keep : &token, &Hit::callback});
    }
    pthread_mutex_unlock(&timer.mLock);
    EXPECT_EQ(0, timer.stopTimer(&token));
    ASSERT_EQ(1u, timer.pending());
    EXPECT_EQ(&keep, timer.mTimeouts[0]->getData());
}

}  // namespace
}  // namespace fpt_test
