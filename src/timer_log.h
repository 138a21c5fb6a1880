// The library's one way to the platform log. Calls liblog only.
#ifndef FINGERPRINT_TIMER_LOG_H
#define FINGERPRINT_TIMER_LOG_H

#include <android/log.h>

#define FINGERPRINT_TIMER_LOG_TAG "FingerprintAidlHal:Timer"

// TIMER_LOG(ERROR, "fmt", ...) logs at ANDROID_LOG_ERROR; likewise INFO, DEBUG.
// The format is checked against its arguments (liblog declares it printf-like),
// so give every argument the width its conversion expects: long long for %lld,
// size_t for %zu, void* for %p.
#define TIMER_LOG(priority, ...) \
    __android_log_print(ANDROID_LOG_##priority, FINGERPRINT_TIMER_LOG_TAG, __VA_ARGS__)

#endif  // FINGERPRINT_TIMER_LOG_H
