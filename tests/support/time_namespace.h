// Tests that need the boot-time and monotonic clocks apart, as they are on a
// device that has suspended: a timer on the wrong clock shows only there.
// ctest runs the suite in a time namespace that sets them days apart
// (time_namespace.sh); tests/groups.txt names the suites that need it.
#ifndef FINGERPRINT_TIMER_TEST_TIME_NAMESPACE_H
#define FINGERPRINT_TIMER_TEST_TIME_NAMESPACE_H

#include <stdint.h>
#include <time.h>

#include "timer_probe.h"

namespace fpt_test {

// How far apart the clocks must be: more than any test's waiting and slack.
constexpr int64_t kClocksApartMs = 3600 * 1000;

// A kernel clock in milliseconds, read directly rather than by the library.
int64_t kernelClockMs(clockid_t clock);

// Skips a test unless CLOCK_BOOTTIME is kClocksApartMs or more ahead of
// CLOCK_MONOTONIC, saying why; fails instead where the namespace was made
// (it did nothing) or FPT_REQUIRE_TIME_NAMESPACE is set (the gate).
class SkewedClocksTest : public TimerTest {
  protected:
    void SetUp() override;
};

}  // namespace fpt_test

#endif
