// The hooks of the process's own locks: while a VirtualTime lives, every
// other module's pthread mutex and read-write lock calls (so std::mutex,
// std::recursive_mutex, std::timed_mutex, std::shared_mutex) reach the kit,
// which reports them to the sync-event stream and forwards them to what the
// module's reference would bind to. Calls the binding owner and the stream.
#ifndef FINGERPRINT_TIMER_TESTING_PROCESS_LOCKS_H
#define FINGERPRINT_TIMER_TESTING_PROCESS_LOCKS_H

#include <errno.h>
#include <pthread.h>
#include <stdint.h>

#include "sync_events.h"

namespace fpt_virtual {

// Points every other module's lock calls at the hooks, until
// restoreVirtualTimeBindings(). 0, or -1 with a reason in `why`.
// VirtualTime's thread, before virtual time starts.
int bindProcessLocks(const char** why);

// What `mutex` does when its holder locks it again, as the C library's
// record of it says (its type is an attribute the caller gave at its
// making). Any thread; reads the record only. Inline, as every hooked lock
// call asks.
inline fpt_sync::MutexType typeOf(const pthread_mutex_t* mutex) {
#if defined(__GLIBC__)
    switch (mutex->__data.__kind & 3) {
        case PTHREAD_MUTEX_RECURSIVE_NP: return fpt_sync::MutexType::kRecursive;
        case PTHREAD_MUTEX_ERRORCHECK_NP: return fpt_sync::MutexType::kErrorCheck;
        default: return fpt_sync::MutexType::kNormal;
    }
#elif defined(__BIONIC__)
    // bionic keeps the type in bits 14 and 15 of the record's first half-word.
    switch ((*reinterpret_cast<const uint16_t*>(mutex) >> 14) & 3) {
        case 1: return fpt_sync::MutexType::kRecursive;
        case 2: return fpt_sync::MutexType::kErrorCheck;
        default: return fpt_sync::MutexType::kNormal;
    }
#else
    static_cast<void>(mutex);
    return fpt_sync::MutexType::kRecursive;  // assumed: a holder's re-lock is let through
#endif
}

// A lock call as the stream hears it, from a hook whose caller returns to
// `caller`.
inline fpt_sync::LockEvent mutexEvent(const pthread_mutex_t* mutex, fpt_sync::Origin origin,
                                      fpt_sync::LockKind kind, const void* caller) {
    return {mutex, caller,        origin,         fpt_sync::Shape::kMutex,
            kind,  typeOf(mutex), CLOCK_REALTIME, {}};
}

// A lock call reported to the stream around the real one, which `call`
// makes: the one path of every hooked lock call, the library's and the
// process's. A timed lock the controller times out is not made: its deadline
// is the controller's to keep (ETIMEDOUT). One it grants is free: `tryIt`
// takes it by a try, which never waits (and which ThreadSanitizer sees,
// where it does not see every timed form), or returns EBUSY for the call to
// be made as asked.
template <class Call, class Try>
int reportedLockCall(const fpt_sync::LockEvent& event, Call call, Try tryIt) {
    int result = 0;
    switch (fpt_sync::lockWanted(event)) {
        case fpt_sync::Grant::kTimedOut: result = ETIMEDOUT; break;
        case fpt_sync::Grant::kGranted:
            result = tryIt();
            if (result == EBUSY) result = call();
            break;
        case fpt_sync::Grant::kGo: result = call(); break;
    }
    fpt_sync::lockDone(event, result);
    return result;
}

fpt_sync::LockEvent timedEvent(const void* lock, fpt_sync::Origin origin, fpt_sync::Shape shape,
                               clockid_t clock, const struct timespec* deadline,
                               const void* caller);

}  // namespace fpt_virtual

#endif
