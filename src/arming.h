// How a timeout becomes an arming of the descriptor: in whole seconds,
// rounded up, so that the expiry is never before the deadline.
#ifndef FINGERPRINT_TIMER_ARMING_H
#define FINGERPRINT_TIMER_ARMING_H

#include <stdint.h>

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

// 1 and 1000 ms give 1 s, 1001 ms gives 2 s; no overflow for huge values.
inline uint64_t armingSeconds(uint64_t timeoutMs) {
    return timeoutMs / 1000 + (timeoutMs % 1000 != 0 ? 1 : 0);
}

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint

#endif  // FINGERPRINT_TIMER_ARMING_H
