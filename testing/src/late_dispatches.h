// Late dispatches: under exploration, the worker of a timer that fired may
// come late, as one does on a loaded device, while the clocks and the other
// threads go on. A firing's lateness is the controller's (drawn from its
// seed); this unit keeps the dispatches still to come and the stops a moving
// call makes for them. Everything here is guarded by the kernel's lock; the
// calls are a moving call's (the test's thread), but for
// dispatchEarliestLateLocked, which any controlled thread makes where no
// other can run. None blocks but lateStopsLocked, at its sync point.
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
// may run); -1 if none. With `dispatchesOnly`, only the dispatches count.
int64_t nextLateStopLocked(bool dispatchesOnly = false);

// Makes the stops due now: at a look the moving call gives way (`lock`
// released meanwhile), at a dispatch the worker is woken. The caller settles
// afterwards.
void lateStopsLocked(std::unique_lock<fpt_sync::KitMutex>& lock);

// Dispatches the earliest to come now, before its instant; false if none
// is to come.
bool dispatchEarliestLateLocked();

// Forgets every dispatch to come (virtual time begins or ends).
void clearLateLocked();

}  // namespace fpt_virtual

#endif
