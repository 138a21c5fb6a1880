// The hooks of the process's own locks: while a VirtualTime lives, every
// other module's pthread mutex and read-write lock calls (so std::mutex,
// std::recursive_mutex, std::timed_mutex, std::shared_mutex) reach the kit,
// which reports them to the sync-event stream and forwards them to what the
// module's reference would bind to. Calls the binding owner and the stream.
#ifndef FINGERPRINT_TIMER_TESTING_PROCESS_LOCKS_H
#define FINGERPRINT_TIMER_TESTING_PROCESS_LOCKS_H

#include <pthread.h>

#include "sync_events.h"

namespace fpt_virtual {

// Points every other module's lock calls at the hooks, until
// restoreVirtualTimeBindings(). 0, or -1 with a reason in `why`.
// VirtualTime's thread, before virtual time starts.
int bindProcessLocks(const char** why);

// What `mutex` does when its holder locks it again, as the C library's
// record of it says (its type is an attribute the caller gave at its
// making). Any thread; reads the record only.
fpt_sync::MutexType typeOf(const pthread_mutex_t* mutex);

// A lock call as the stream hears it, from a hook whose caller returns to
// `caller`.
fpt_sync::LockEvent mutexEvent(const pthread_mutex_t* mutex, fpt_sync::Origin origin,
                               fpt_sync::LockKind kind, const void* caller);
fpt_sync::LockEvent timedEvent(const void* lock, fpt_sync::Origin origin, fpt_sync::Shape shape,
                               clockid_t clock, const struct timespec* deadline,
                               const void* caller);

}  // namespace fpt_virtual

#endif
