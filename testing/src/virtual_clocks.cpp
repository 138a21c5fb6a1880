// The virtual clocks, and the arithmetic of virtual times.
#include "virtual_clocks.h"

#include <algorithm>
#include <atomic>
#include <limits>

namespace fpt_virtual {

namespace {

// Where the clocks start: a device up for days, boot time 9 days ahead of
// monotonic time (days asleep), and none of them on a whole second, so that a
// test mixing the clocks or assuming round numbers shows it.
constexpr int64_t kFirstMonotonicMs = 11565217;         // 3 h 12 min 45.217 s
constexpr int64_t kFirstBootMs = 804766606;             // 9 d 7 h 32 min 46.606 s
constexpr int64_t kFirstRealMs = 1797000000000 + 4821;  // in 2026

enum Base { kBoot, kMonotonic, kReal, kBases };

// Which virtual clock a clock id reads; -1 for one the kit leaves real (the
// CPU-time clocks).
int baseOf(clockid_t clock) {
    switch (clock) {
        case CLOCK_BOOTTIME:
        case CLOCK_BOOTTIME_ALARM: return kBoot;
        case CLOCK_MONOTONIC:
        case CLOCK_MONOTONIC_RAW:
        case CLOCK_MONOTONIC_COARSE: return kMonotonic;
        case CLOCK_REALTIME:
        case CLOCK_REALTIME_COARSE:
        case CLOCK_REALTIME_ALARM:
        case CLOCK_TAI: return kReal;
        default: return -1;
    }
}

// Constant-initialised, so that a hook costs one load while no VirtualTime
// lives.
std::atomic<bool> gOn{false};
// Written by the stepping under the kernel's lock, read anywhere.
std::atomic<int64_t> gNowNs[kBases] = {};

}  // namespace

int64_t addNs(int64_t a, int64_t b) { return b > 0 && a > INT64_MAX - b ? INT64_MAX : a + b; }

int64_t toNs(const struct timespec& ts) {
    if (static_cast<int64_t>(ts.tv_sec) >= INT64_MAX / kNsPerSecond) return INT64_MAX;
    return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

struct timespec toTimespec(int64_t ns) {
    struct timespec ts = {};
    const int64_t seconds = ns / kNsPerSecond;
    constexpr time_t kMaxSeconds = std::numeric_limits<time_t>::max();
    if (seconds >= static_cast<int64_t>(kMaxSeconds)) {
        ts.tv_sec = kMaxSeconds;
    } else {
        ts.tv_sec = static_cast<time_t>(seconds);
        ts.tv_nsec = static_cast<long>(ns % kNsPerSecond);
    }
    return ts;
}

int64_t msToNs(uint64_t ms) {
    // Beyond about 292 years of nanoseconds: held there.
    constexpr uint64_t kMaxMs = INT64_MAX / kNsPerMs;
    return static_cast<int64_t>(std::min(ms, kMaxMs)) * kNsPerMs;
}

int64_t neverNs() {
    static const int64_t never = toNs(toTimespec(INT64_MAX));
    return never;
}

bool isVirtual(clockid_t clock) { return baseOf(clock) >= 0; }

bool isAlarm(clockid_t clock) {
    return clock == CLOCK_BOOTTIME_ALARM || clock == CLOCK_REALTIME_ALARM;
}

int64_t nowNs(clockid_t clock) {
    const int base = baseOf(clock);
    return base < 0 ? 0 : gNowNs[base].load();
}

bool readClock(clockid_t clock, struct timespec* ts) {
    const int base = gOn.load(std::memory_order_acquire) ? baseOf(clock) : -1;
    if (base < 0) return false;
    *ts = toTimespec(gNowNs[base].load());
    return true;
}

bool timeIsVirtual() { return gOn.load(std::memory_order_acquire); }

void realDeadline(clockid_t clock, const struct timespec& virtualUntil,
                  struct timespec* realUntil) {
    struct timespec virtualNow = {};
    if (!readClock(clock, &virtualNow)) {
        *realUntil = virtualUntil;
        return;
    }
    const int64_t left = std::max<int64_t>(0, toNs(virtualUntil) - toNs(virtualNow));
    // The kit binds no clock read of its own: this is the real clock.
    struct timespec realNow = {};
    clock_gettime(clock, &realNow);
    *realUntil = toTimespec(addNs(toNs(realNow), left));
}

void startClocks() {
    gNowNs[kBoot] = kFirstBootMs * kNsPerMs;
    gNowNs[kMonotonic] = kFirstMonotonicMs * kNsPerMs;
    gNowNs[kReal] = kFirstRealMs * kNsPerMs;
    gOn.store(true, std::memory_order_release);
}

void stopClocks() { gOn.store(false, std::memory_order_release); }

void moveClocks(int64_t ns, bool asleep) {
    for (int base = 0; base < kBases; ++base) {
        if (asleep && base == kMonotonic) continue;
        gNowNs[base].store(std::min(addNs(gNowNs[base].load(), ns), neverNs() - 1));
    }
}

}  // namespace fpt_virtual
