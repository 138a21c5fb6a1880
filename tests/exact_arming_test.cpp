// Arming seen exactly, on virtual time: the descriptor is armed in whole
// seconds rounded up from the moment of arming, and a list-mode start
// re-arms only when its arming expires sooner than the armed expiry.
#include <gtest/gtest.h>

#include <initializer_list>

#include "fingerprint_timer_testing.h"
#include "timer_probe.h"

namespace fpt_test {
namespace {

// A first start at 0, a second at `secondAtMs`; when each runs, in ms after
// the first start (0: never).
struct Case {
    uint64_t firstMs;
    uint64_t secondAtMs;
    uint64_t secondMs;
    uint64_t firstRunsAtMs;
    uint64_t secondRunsAtMs;
};

template <class P>
class ExactArmingTest : public TimerTest {};
TYPED_TEST_SUITE(ExactArmingTest, Variants);

// Each case on a timer of its own, on a VirtualTime of its own.
template <class Variant>
void runCases(bool singleMode, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.firstMs << " ms, then at " << c.secondAtMs << " ms "
                                          << c.secondMs << " ms");
        VirtualTime time;
        Variant timer(singleMode);
        uint64_t (*clock)() = clockOf<Variant>();
        Hit first(clock);
        Hit second(clock);
        const uint64_t start = clock();
        ASSERT_NE(-1, timer.startTimer(c.firstMs, &Hit::callback, &first));
        time.advance(c.secondAtMs);
        ASSERT_NE(-1, timer.startTimer(c.secondMs, &Hit::callback, &second));
        time.advance(120000 - c.secondAtMs);
        EXPECT_EQ(c.firstRunsAtMs == 0 ? 0 : start + c.firstRunsAtMs, first.firedMs.load());
        EXPECT_EQ(c.secondRunsAtMs == 0 ? 0 : start + c.secondRunsAtMs, second.firedMs.load());
        EXPECT_EQ(c.firstRunsAtMs == 0 ? 0 : 1, first.calls.load());
        EXPECT_EQ(1, second.calls.load());
    }
}

TYPED_TEST(ExactArmingTest, ListStartsReArmOnlyWhenThatIsSooner) {
    runCases<TypeParam>(false,
                        {
                                // Armed 2 s ahead; 900 ms at 400 arms 1 s from then: sooner, and
                                // serves both at 1.4 s.
                                {1001, 400, 900, 1400, 1400},
                                // Armed 3 s ahead; 1001 ms at 500 arms 2 s from then (2.5 s):
                                // sooner. The first is armed for anew after it, 1 s rounded up.
                                {3000, 500, 1001, 3500, 2500},
                                // Within the same whole second of the armed expiry: still sooner.
                                {3000, 999, 1001, 3999, 2999},
                                // 2 s from 1 s is the armed expiry itself: no re-arming.
                                {3000, 1000, 1001, 3000, 3000},
                                // Equal, later, or a shorter start whose arming comes later.
                                {2000, 0, 2000, 2000, 2000},
                                {5000, 0, 8000, 5000, 8000},
                                {1500, 500, 1200, 2000, 2000},
                                // A long one re-armed for after a short one: 59 s from 1 s.
                                {60000, 0, 1, 60000, 1000},
                        });
}

// The first is replaced uncalled; the second is armed from its own start.
TYPED_TEST(ExactArmingTest, SingleStartsReArmFromTheirOwnMoment) {
    runCases<TypeParam>(true, {
                                      {5000, 1000, 3000, 0, 4000},
                                      {1000, 500, 5000, 0, 5500},
                                      {2500, 2999, 1, 0, 3999},
                              });
}

// Two starts at the same instant: one expiry, one pass, in the order of the
// starts.
TYPED_TEST(ExactArmingTest, RecordsDueTogetherRunInListOrderInOnePass) {
    VirtualTime time;
    TypeParam timer(false);
    CallLog log;
    Tagged first{&log, 1}, second{&log, 2};
    const int64_t deadline = timer.startTimer(1000, &Tagged::callback, &first);
    ASSERT_EQ(deadline, timer.startTimer(1000, &Tagged::callback, &second));
    time.advance(1000);
    const std::vector<LoggedCall> calls = log.calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(1, calls[0].tag);
    EXPECT_EQ(2, calls[1].tag);
    EXPECT_EQ(static_cast<uint64_t>(deadline), calls[0].on<TypeParam>());
    EXPECT_EQ((LoggedCall{2, calls[0].bootMs, calls[0].monotonicMs}), calls[1]);
    EXPECT_EQ(1u, logcap::withPrefix(I, "Timer expired for fd=").size()) << logcap::dump();
}

}  // namespace
}  // namespace fpt_test
