// The library's public calls from threads other than its workers, counted
// from entry to return, so that time moves only while none is in flight: an
// observer of the sync-event stream that holds time through the stepping.
#ifndef FINGERPRINT_TIMER_TESTING_CALLS_IN_FLIGHT_H
#define FINGERPRINT_TIMER_TESTING_CALLS_IN_FLIGHT_H

namespace fpt_sync {
class Observer;
}

namespace fpt_virtual {

// The observer, for the VirtualTime to attach while it lives.
fpt_sync::Observer* callsInFlight();

}  // namespace fpt_virtual

#endif
