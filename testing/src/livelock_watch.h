// A moving call that keeps firing descriptors while the clocks stand still:
// an expiry armed in the virtual past fires at once, its worker finds nothing
// due and arms in the past again, and the call would never return. Caught
// after a bounded real time and named.
#ifndef FINGERPRINT_TIMER_TESTING_LIVELOCK_WATCH_H
#define FINGERPRINT_TIMER_TESTING_LIVELOCK_WATCH_H

#include <stdint.h>
#include <time.h>

#include <chrono>

namespace fpt_virtual {

// A descriptor's latest arming, as timerfd_settime was given it.
struct Arming {
    int64_t atNs = 0;     // its clock's virtual time then
    int64_t givenNs = 0;  // the value given
    bool absolute = false;
};

// One per moving call, under the virtual kernel's lock.
class LivelockWatch {
  public:
    // `fd`, on `clock`, is about to fire with the clocks at `instantNs` (the
    // boot clock, which every moving call moves) and `nowNs` on its own
    // clock. Aborts, naming it, once the same descriptor has fired again at
    // one instant for kHungAfter of real time.
    void firing(int fd, clockid_t clock, int64_t instantNs, int64_t nowNs, const Arming& last);

  private:
    int64_t mInstantNs = -1;
    std::chrono::steady_clock::time_point mSince;
    int mLastFd = -1;
    bool mRepeated = false;  // a descriptor has fired twice at this instant
};

}  // namespace fpt_virtual

#endif
