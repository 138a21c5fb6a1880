// A suspend of the device, on virtual time: boot time moves while monotonic
// time stands still. An AlarmTimer's timeouts wake the device and run on
// time; a NonAlarmTimer's wait for the awake time they ask for.
#include <gtest/gtest.h>

#include <vector>

#include "fingerprint_timer_testing.h"
#include "timer_probe.h"

namespace fpt_test {
namespace {

template <class P>
class SuspendTest : public TimerTest {};
TYPED_TEST_SUITE(SuspendTest, Variants);

// Timeouts of 2 s and 7 s (7 s only in list mode), then 1 s awake and a 10 s
// sleep. Asleep, alarms run at their moment with monotonic time frozen;
// monotonic timeouts run after the sleep, once awake time reaches them.
TYPED_TEST(SuspendTest, AlarmsRunAsleepAndMonotonicTimeoutsWaitForAwakeTime) {
    constexpr bool kAlarm = std::is_base_of<AlarmTimer, TypeParam>::value;
    for (bool single : {true, false}) {
        SCOPED_TRACE(single ? "single mode" : "list mode");
        VirtualTime time;
        CallLog log;
        Tagged first{&log, 1};
        Tagged second{&log, 2};
        TypeParam timer(single);
        const uint64_t boot = time.bootTimeMs();
        const uint64_t mono = time.monotonicTimeMs();
        ASSERT_NE(-1, timer.startTimer(2000, Tagged::callback, &first));
        if (!single) {
            ASSERT_NE(-1, timer.startTimer(7000, Tagged::callback, &second));
        }
        time.advance(1000);
        time.suspend(10000);

        std::vector<LoggedCall> expected;
        if (kAlarm) {
            expected.push_back({1, boot + 2000, mono + 1000});
            if (!single) expected.push_back({2, boot + 7000, mono + 1000});
        }
        EXPECT_EQ(expected, log.calls());
        time.advance(6000);
        if (!kAlarm) {
            expected.push_back({1, boot + 12000, mono + 2000});
            if (!single) expected.push_back({2, boot + 17000, mono + 7000});
        }
        EXPECT_EQ(expected, log.calls());
    }
}

// A sleep that ends before the alarm leaves it as due, on boot time, as
// before; a second sleep across it wakes the device for it.
TEST(Suspend, AlarmDueAfterTheSleepRunsAtItsMoment) {
    VirtualTime time;
    CallLog log;
    Tagged tag{&log, 1};
    AlarmProbe timer(true);
    const uint64_t boot = time.bootTimeMs();
    const uint64_t mono = time.monotonicTimeMs();
    ASSERT_NE(-1, timer.startTimer(30000, Tagged::callback, &tag));
    time.suspend(29999);
    EXPECT_TRUE(log.calls().empty());
    time.suspend(60000);
    const std::vector<LoggedCall> expected = {{1, boot + 30000, mono}};
    EXPECT_EQ(expected, log.calls());
}

}  // namespace
}  // namespace fpt_test
