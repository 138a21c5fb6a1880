/*
 * Measures how far boot time is ahead of monotonic time and lets a test run, skip or fail on the
 * result, with the environment choosing between the last two.
 */
#include "time_namespace.h"

#include <stdlib.h>

#include <string>

namespace fpt_test {

int64_t kernelClockMs(clockid_t clock) {
    struct timespec ts = {};
    clock_gettime(clock, &ts);
    // Nanoseconds are cut to whole milliseconds: 2 s and 1,999,999 ns give 2001.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SkewedClocksTest::SetUp() {
    const int64_t apartMs = kernelClockMs(CLOCK_BOOTTIME) - kernelClockMs(CLOCK_MONOTONIC);
    if (apartMs >= kClocksApartMs) return;
    const std::string seen = "boot time is " + std::to_string(apartMs) +
                             " ms ahead of monotonic time, less than an hour";
    // FAIL returns from SetUp, so this case never reaches the skip below.
    if (const char* made = getenv("FPT_TIME_NAMESPACE")) {
        FAIL() << seen << ", although the time namespace (" << made << ") was made";
    }
    const char* refused = getenv("FPT_TIME_NAMESPACE_REFUSED");
    const std::string why =
            seen + ": " +
            (refused != nullptr ? refused : "not run through tests/support/time_namespace.sh");
    if (getenv("FPT_REQUIRE_TIME_NAMESPACE") != nullptr) FAIL() << why;
    GTEST_SKIP() << why;
}

}  // namespace fpt_test
