// Late dispatches: under exploration, the worker of a timer that fired may
// come late, as one does on a loaded device, while the clocks and the other
// threads go on. A firing's lateness is the controller's (drawn from its
// seed); this unit keeps the dispatches still to come and the stops a moving
// call makes for them, the last at the call's end: a late worker comes
// within the moving call that made it due. Everything here is guarded by the
// kernel's lock; the calls are a moving call's (the body's thread). None
// blocks but lateStopsLocked and lateByTheEndLocked, at their sync points.
#ifndef FINGERPRINT_TIMER_TESTING_LATE_DISPATCHES_H
#define FINGERPRINT_TIMER_TESTING_LATE_DISPATCHES_H

#include <stdint.h>

#include <mutex>

#include "kit_scope.h"
#include "virtual_descriptors.h"

namespace fpt_virtual {

// Fires `next`, due now, waking its worker now or leaving the wake-up for a
// later stop, as the controller says. An expiry armed to be due at once is
// dispatched on time: a stop or a destructor never waits for time to pass.
void fireDueLocked(const Next& next);

// How far ahead, in nanoseconds of monotonic time, the nearest stop of the
// late dispatches is (a dispatch, or an instant before it where the others
// may run); -1 if none.
int64_t nextLateStopLocked();

// Makes the stops due now: at a look the moving call gives way (`lock`
// released meanwhile), at a dispatch the worker is woken. The caller settles
// afterwards.
void lateStopsLocked(std::unique_lock<fpt_sync::KitMutex>& lock);

// A moving call's end: every dispatch still to come is made now, after a
// look where the others run with the callbacks still to come, so that the
// call returns once every callback due by then has returned. The caller
// settles afterwards.
void lateByTheEndLocked(std::unique_lock<fpt_sync::KitMutex>& lock);

// Forgets every dispatch to come (virtual time begins or ends).
void clearLateLocked();

}  // namespace fpt_virtual

#endif
