#include "livelock_watch.h"

#include "virtual_kernel.h"

namespace fpt_virtual {

namespace {

const char* clockName(clockid_t clock) {
    switch (clock) {
        case CLOCK_BOOTTIME: return "CLOCK_BOOTTIME";
        case CLOCK_BOOTTIME_ALARM: return "CLOCK_BOOTTIME_ALARM";
        case CLOCK_MONOTONIC: return "CLOCK_MONOTONIC";
        case CLOCK_REALTIME: return "CLOCK_REALTIME";
        case CLOCK_REALTIME_ALARM: return "CLOCK_REALTIME_ALARM";
        default: return "another clock";
    }
}

}  // namespace

void LivelockWatch::firing(int fd, clockid_t clock, int64_t instantNs, int64_t nowNs,
                           const Arming& last) {
    const auto now = std::chrono::steady_clock::now();
    if (instantNs != mInstantNs) {
        mInstantNs = instantNs;
        mSince = now;
        mLastFd = fd;
        mRepeated = false;
        return;
    }
    mRepeated = mRepeated || fd == mLastFd;
    mLastFd = fd;
    if (!mRepeated || now - mSince < kHungAfter) return;
    const long long atMs = last.atNs / kNsPerMs;
    const long long givenMs = last.givenNs / kNsPerMs;
    fail("descriptor %d (%s) keeps firing at virtual time %lld ms on its clock, the clocks not "
         "moving for %lld s of real time: last armed at %lld ms for %s %lld ms (%lld ms from "
         "then); an arming in the past fires at once, and one that is armed in the past again "
         "keeps firing",
         fd, clockName(clock), static_cast<long long>(nowNs / kNsPerMs),
         static_cast<long long>(kHungAfter.count()), atMs,
         last.absolute ? "the absolute time" : "a relative", givenMs,
         last.absolute ? givenMs - atMs : givenMs);
}

}  // namespace fpt_virtual
