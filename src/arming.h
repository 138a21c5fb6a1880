// Milliseconds and the kernel's time values: how a timeout becomes an arming
// of the descriptor (in whole seconds, rounded up, so that the expiry is never
// before the deadline) and how a clock reading or an armed expiry reads in
// milliseconds. Calls nothing.
#ifndef FINGERPRINT_TIMER_ARMING_H
#define FINGERPRINT_TIMER_ARMING_H

#include <stdint.h>
#include <time.h>

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

// 1 and 1000 ms give 1 s, 1001 ms gives 2 s; no overflow for huge values.
inline uint64_t armingSeconds(uint64_t timeoutMs) {
    return timeoutMs / 1000 + (timeoutMs % 1000 != 0 ? 1 : 0);
}

// `value` in whole milliseconds, truncated; 64 bits even where time_t has 32.
inline int64_t msOf(const struct timespec& value) {
    return static_cast<int64_t>(value.tv_sec) * 1000 + value.tv_nsec / 1000000;
}

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint

#endif  // FINGERPRINT_TIMER_ARMING_H
