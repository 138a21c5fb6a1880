// A moving call that keeps firing descriptors while the clocks stand still:
// an expiry armed in the virtual past fires at once, its worker finds nothing
// due and arms in the past again, and the call would never return. Caught
// after a bounded real time and named: an observer of the sync-event
// stream's firings.
#ifndef FINGERPRINT_TIMER_TESTING_LIVELOCK_WATCH_H
#define FINGERPRINT_TIMER_TESTING_LIVELOCK_WATCH_H

namespace fpt_sync {
class Observer;
}

namespace fpt_virtual {

// The observer, for the VirtualTime to attach while it lives.
fpt_sync::Observer* livelockWatch();

}  // namespace fpt_virtual

#endif
