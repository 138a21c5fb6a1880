// Each variant on its own clock, with the boot-time and monotonic clocks days
// apart (see support/time_namespace.h): its readings, the deadlines its starts
// return, the expiry it arms and the time its callbacks run.
#include <gtest/gtest.h>

#include "time_namespace.h"
#include "timer_probe.h"

namespace fpt_test {
namespace {

class SkewedClocksTiming : public SkewedClocksTest {};

// So that no test here can pass in a namespace that did not move the clocks:
// the library's own readers see them apart too.
TEST_F(SkewedClocksTiming, BootTimeIsAnHourOrMoreAheadOfMonotonicTime) {
    EXPECT_GE(static_cast<int64_t>(Timer::getBootTimeMs() - Timer::getMonotonicTimeMs()),
              kClocksApartMs);
}

template <class P>
class SkewedClocksTimingVariant : public SkewedClocksTest {};
TYPED_TEST_SUITE(SkewedClocksTimingVariant, Variants);

TYPED_TEST(SkewedClocksTimingVariant, ReadsArmsAndCallsBackOnItsOwnClock) {
    const clockid_t own =
            std::is_base_of<AlarmTimer, TypeParam>::value ? CLOCK_BOOTTIME : CLOCK_MONOTONIC;
    constexpr uint64_t kTimeoutMs = 2500;
    constexpr int64_t kArmedMs = 3000;  // whole seconds, rounded up
    struct Case {
        bool single;
    } cases[] = {{true}, {false}};
    std::vector<std::unique_ptr<TypeParam>> timers;
    std::vector<std::unique_ptr<Hit>> hits;
    std::vector<int64_t> deadlines;
    for (const Case& c : cases) {
        timers.emplace_back(new TypeParam(c.single));
        TypeParam& timer = *timers.back();
        hits.emplace_back(new Hit(clockOf<TypeParam>()));

        int64_t before = kernelClockMs(own);
        const int64_t reading = static_cast<int64_t>(timer.getTimeMs());
        struct timespec ts = {};
        ASSERT_EQ(0, timer.gettime(&ts));
        const int64_t descriptorReading =
                static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
        int64_t after = kernelClockMs(own);
        EXPECT_LE(before, reading) << "single=" << c.single;
        EXPECT_LE(reading, after) << "single=" << c.single;
        EXPECT_LE(before, descriptorReading) << "single=" << c.single;
        EXPECT_LE(descriptorReading, after) << "single=" << c.single;

        before = kernelClockMs(own);
        deadlines.push_back(timer.startTimer(kTimeoutMs, &Hit::callback, hits.back().get()));
        after = kernelClockMs(own);
        EXPECT_GE(deadlines.back(), before + static_cast<int64_t>(kTimeoutMs))
                << "single=" << c.single;
        EXPECT_LE(deadlines.back(), after + static_cast<int64_t>(kTimeoutMs))
                << "single=" << c.single;

        // Armed on the other clock, the expiry would be days away or past.
        waitArmed(timer);
        const int64_t remaining = timer.remainingMs();
        EXPECT_LE(remaining, kArmedMs) << "single=" << c.single;
        EXPECT_GT(remaining, kArmedMs - kSchedulingSlackMs) << "single=" << c.single;
    }
    for (size_t i = 0; i < timers.size(); ++i) {
        ASSERT_TRUE(hits[i]->waitCalled(within(kTimeoutMs))) << "single=" << cases[i].single;
        const int64_t fired = static_cast<int64_t>(hits[i]->firedMs.load());
        EXPECT_GE(fired, deadlines[i]) << "single=" << cases[i].single;
        EXPECT_LE(fired, deadlines[i] + kLatestCallMs) << "single=" << cases[i].single;
    }
}

}  // namespace
}  // namespace fpt_test
