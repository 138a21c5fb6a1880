// The lock-order check: an observer of the sync-event stream that records,
// per thread, which locks it holds when it waits for another (the library's
// timer locks, every mutex and read-write lock of the process, the end of a
// thread it joins), and aborts at the wait that closes a cycle of such
// orders that can deadlock on a device. Attached for as long as a
// VirtualTime lives; it only listens. Calls the stream's types and the kit's
// abort.
#ifndef FINGERPRINT_TIMER_TESTING_LOCK_ORDER_H
#define FINGERPRINT_TIMER_TESTING_LOCK_ORDER_H

#include "sync_events.h"

namespace fpt_virtual {

// The check. Any thread.
fpt_sync::Observer* lockOrder();

// Forgets every order seen before: a fresh graph for each VirtualTime.
// VirtualTime's thread, before attaching the check.
void freshLockOrder();

}  // namespace fpt_virtual

#endif
