// Aborts, naming it, once a descriptor has fired again at one instant of one
// moving call, and firings have gone on there for kHungAfter of real time:
// one descriptor again and again, or several in turn.
#include "livelock_watch.h"

#include <stdint.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "kit_abort.h"
#include "sync_events.h"
#include "virtual_clocks.h"
#include "virtual_descriptors.h"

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

// Reported on the test's thread under the kernel's lock, so these need no
// lock of their own.
class LivelockWatch : public fpt_sync::Observer {
  public:
    unsigned interests() const override { return kTime; }
    void timeMoves() override {
        mInstantNs = -1;
        mFiredHere.clear();
        mRepeated = false;
    }

    void fired(const fpt_sync::Firing& firing) override {
        const auto now = std::chrono::steady_clock::now();
        if (firing.instantNs != mInstantNs) {
            mInstantNs = firing.instantNs;
            mSince = now;
            mFiredHere.assign(1, firing.fd);
            mRepeated = false;
            return;
        }
        if (!mRepeated) {
            mRepeated =
                    std::find(mFiredHere.begin(), mFiredHere.end(), firing.fd) != mFiredHere.end();
            if (!mRepeated) mFiredHere.push_back(firing.fd);
        }
        if (!mRepeated || now - mSince < kHungAfter) return;
        const long long atMs = firing.armedAtNs / kNsPerMs;
        const long long givenMs = firing.givenNs / kNsPerMs;
        fail("descriptor %d (%s) of %s keeps firing at virtual time %lld ms on its clock, the "
             "clocks not moving for %lld s of real time: last armed at %lld ms for %s %lld ms "
             "(%lld ms from then); an arming in the past fires at once, and one that is armed in "
             "the past again keeps firing",
             firing.fd, clockName(firing.clock), timerOfLocked(firing.fd).text(),
             static_cast<long long>(firing.nowNs / kNsPerMs),
             static_cast<long long>(kHungAfter.count()), atMs,
             firing.absolute ? "the absolute time" : "a relative", givenMs,
             firing.absolute ? givenMs - atMs : givenMs);
    }

  private:
    int64_t mInstantNs = -1;  // the boot clock at this moving call's latest firing
    std::chrono::steady_clock::time_point mSince;
    std::vector<int> mFiredHere;  // the descriptors fired at this instant, until one repeats
    bool mRepeated = false;       // a descriptor has fired twice at this instant
};

LivelockWatch gLivelockWatch;

}  // namespace

fpt_sync::Observer* livelockWatch() { return &gLivelockWatch; }

}  // namespace fpt_virtual
