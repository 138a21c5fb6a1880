// Each hook costs one load and the forward while no one listens; then it
// reports around the real call. The real calls are found once, where the
// module's own reference would have bound (a sanitizer's interceptor comes
// first), never through a slot's old value.
#include "process_locks.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "binding.h"
#include "sync_events.h"

namespace fpt_virtual {

namespace {

using fpt_sync::LockEvent;
using fpt_sync::LockKind;
using fpt_sync::Origin;
using fpt_sync::Shape;

// Whether to report a call: someone listens, and the caller is not the kit.
inline bool reported() { return fpt_sync::listened() && !fpt_sync::inKit(); }

using MutexCall = int (*)(pthread_mutex_t*);
using MutexTimed = int (*)(pthread_mutex_t*, const struct timespec*);
using MutexClock = int (*)(pthread_mutex_t*, clockid_t, const struct timespec*);
using RwCall = int (*)(pthread_rwlock_t*);
using RwTimed = int (*)(pthread_rwlock_t*, const struct timespec*);
using RwClock = int (*)(pthread_rwlock_t*, clockid_t, const struct timespec*);

// The calls forwarded to; written by bindProcessLocks before any hook runs.
struct Real {
    // add() writes each member through its pointer and leaves it null where no definition is
    // found. No slot then leads to that member's hook, so a hook forwards without a null check.
    MutexCall lock, trylock, unlock, destroy;
    MutexTimed timedlock;
    MutexClock clocklock;  // null where the C library has none
    RwCall rdlock, wrlock, tryrdlock, trywrlock, rwunlock, rwdestroy;
    RwTimed timedrdlock, timedwrlock;
    RwClock clockrdlock, clockwrlock;  // null where the C library has none
} gCall = {};

// A granted timed lock, taken by a try.
int tryInstead(const LockEvent& event) {
    // The event carries the lock as an untyped const pointer, so its shape alone decides which
    // type it is cast back to; a shape that did not match the lock would hand the wrong object to
    // the C library.
    switch (event.shape) {
        case Shape::kMutex:
            return gCall.trylock(static_cast<pthread_mutex_t*>(const_cast<void*>(event.lock)));
        case Shape::kReadLock:
            return gCall.tryrdlock(static_cast<pthread_rwlock_t*>(const_cast<void*>(event.lock)));
        case Shape::kWriteLock:
            return gCall.trywrlock(static_cast<pthread_rwlock_t*>(const_cast<void*>(event.lock)));
    }
    // No shape matched, so nothing was taken. reportedLockCall() reads EBUSY as a try that failed
    // and makes the call as it was asked, just as it does when the lock is really held.
    return EBUSY;
}

// A lock call of the process's, reported around the real one: a granted
// timed lock is taken by a try.
template <class Call>
int reportedCall(const LockEvent& event, Call call) {
    // The try runs only on Grant::kGranted, and before this returns, so holding the event by
    // reference is enough. It goes through gCall and not through a hook, so that it is not
    // reported as a second lock call.
    return reportedLockCall(event, call, [&event] { return tryInstead(event); });
}

LockEvent rwEvent(const pthread_rwlock_t* l, bool exclusive, LockKind kind, const void* caller) {
    // A read-write lock has no mutex type and an untimed call has no deadline, so the last three
    // values are only fillers. The order is that of LockEvent's fields.
    return {l,
            caller,
            Origin::kProcess,
            exclusive ? Shape::kWriteLock : Shape::kReadLock,
            kind,
            fpt_sync::MutexType::kNormal,
            CLOCK_REALTIME,
            {}};
}

// --- Mutexes ---------------------------------------------------------------

int hookLock(pthread_mutex_t* m) {
    if (!reported()) return gCall.lock(m);
    // The return address is taken here, in the hook itself, because one frame further down it
    // could name this file instead of the code that asked for the lock.
    return reportedCall(
            mutexEvent(m, Origin::kProcess, LockKind::kPlain, __builtin_return_address(0)),
            [&] { return gCall.lock(m); });
}

int hookTrylock(pthread_mutex_t* m) {
    if (!reported()) return gCall.trylock(m);
    // A busy mutex is an ordinary outcome: EBUSY goes to lockDone() and back to the caller
    // unchanged.
    return reportedCall(
            mutexEvent(m, Origin::kProcess, LockKind::kTry, __builtin_return_address(0)),
            [&] { return gCall.trylock(m); });
}

int hookTimedlock(pthread_mutex_t* m, const struct timespec* at) {
    if (!reported()) return gCall.timedlock(m, at);
    // POSIX measures this call's deadline on the real-time clock, and the caller names none, so
    // the hook supplies it for the event.
    return reportedCall(timedEvent(m, Origin::kProcess, Shape::kMutex, CLOCK_REALTIME, at,
                                   __builtin_return_address(0)),
                        [&] { return gCall.timedlock(m, at); });
}

int hookClocklock(pthread_mutex_t* m, clockid_t clock, const struct timespec* at) {
    if (!reported()) return gCall.clocklock(m, clock, at);
    return reportedCall(
            timedEvent(m, Origin::kProcess, Shape::kMutex, clock, at, __builtin_return_address(0)),
            [&] { return gCall.clocklock(m, clock, at); });
}

int hookUnlock(pthread_mutex_t* m) {
    if (!reported()) return gCall.unlock(m);
    // The real release comes first, so the mutex is already free when the stream hears of it. A
    // failed unlock is not reported: an error-checking mutex returns EPERM to a thread that does
    // not hold it, and the stream must not take it for released.
    const int result = gCall.unlock(m);
    if (result == 0) {
        fpt_sync::lockReleased(
                mutexEvent(m, Origin::kProcess, LockKind::kPlain, __builtin_return_address(0)));
    }
    return result;
}

int hookDestroy(pthread_mutex_t* m) {
    // Reported before the real call, the reverse of an unlock: mutexEvent() reads the type from
    // the mutex's record, which means nothing once it is destroyed.
    if (reported()) {
        fpt_sync::lockEnds(
                mutexEvent(m, Origin::kProcess, LockKind::kPlain, __builtin_return_address(0)));
    }
    return gCall.destroy(m);
}

// --- Read-write locks ------------------------------------------------------

int rwCall(pthread_rwlock_t* l, bool exclusive, LockKind kind, RwCall call, const void* caller) {
    // The caller's address comes in as an argument, since taken here it would point into one of
    // the hooks below.
    if (!reported()) return call(l);
    return reportedCall(rwEvent(l, exclusive, kind, caller), [&] { return call(l); });
}

template <class Call>
int rwTimed(pthread_rwlock_t* l, bool exclusive, clockid_t clock, const struct timespec* at,
            const void* caller, Call call) {
    // The timed and the clock forms differ in signature, so the real call arrives as a closure
    // that already holds its lock, clock and deadline.
    if (!reported()) return call();
    return reportedCall(
            timedEvent(l, Origin::kProcess, exclusive ? Shape::kWriteLock : Shape::kReadLock, clock,
                       at, caller),
            call);
}

int hookRdlock(pthread_rwlock_t* l) {
    return rwCall(l, false, LockKind::kPlain, gCall.rdlock, __builtin_return_address(0));
}
int hookWrlock(pthread_rwlock_t* l) {
    return rwCall(l, true, LockKind::kPlain, gCall.wrlock, __builtin_return_address(0));
}
int hookTryrdlock(pthread_rwlock_t* l) {
    return rwCall(l, false, LockKind::kTry, gCall.tryrdlock, __builtin_return_address(0));
}
int hookTrywrlock(pthread_rwlock_t* l) {
    return rwCall(l, true, LockKind::kTry, gCall.trywrlock, __builtin_return_address(0));
}
int hookTimedrdlock(pthread_rwlock_t* l, const struct timespec* at) {
    // For example, a grant of kGranted tries tryrdlock first and makes this timed call only on
    // EBUSY; a grant of kTimedOut returns ETIMEDOUT and makes neither.
    return rwTimed(l, false, CLOCK_REALTIME, at, __builtin_return_address(0),
                   [&] { return gCall.timedrdlock(l, at); });
}
int hookTimedwrlock(pthread_rwlock_t* l, const struct timespec* at) {
    return rwTimed(l, true, CLOCK_REALTIME, at, __builtin_return_address(0),
                   [&] { return gCall.timedwrlock(l, at); });
}
int hookClockrdlock(pthread_rwlock_t* l, clockid_t clock, const struct timespec* at) {
    return rwTimed(l, false, clock, at, __builtin_return_address(0),
                   [&] { return gCall.clockrdlock(l, clock, at); });
}
int hookClockwrlock(pthread_rwlock_t* l, clockid_t clock, const struct timespec* at) {
    return rwTimed(l, true, clock, at, __builtin_return_address(0),
                   [&] { return gCall.clockwrlock(l, clock, at); });
}

int hookRwunlock(pthread_rwlock_t* l) {
    if (!reported()) return gCall.rwunlock(l);
    const int result = gCall.rwunlock(l);
    if (result == 0) {
        // One call releases both kinds of hold and does not say which it was, so the read shape
        // here is a filler and no sign of how the lock was held.
        fpt_sync::lockReleased(rwEvent(l, false, LockKind::kPlain, __builtin_return_address(0)));
    }
    return result;
}

int hookRwdestroy(pthread_rwlock_t* l) {
    if (reported()) {
        fpt_sync::lockEnds(rwEvent(l, false, LockKind::kPlain, __builtin_return_address(0)));
    }
    return gCall.rwdestroy(l);
}

// Each family of locks names its own release, so that a module which defines just one of the two
// is judged for that family alone.
constexpr const char* kMutexRelease = "pthread_mutex_unlock";
constexpr const char* kRwlockRelease = "pthread_rwlock_unlock";

// Finds `name`'s definition into `real` and, if there is one, adds a slot
// for it to `slots`. A module whose releases do not pass through a slot (it
// defines the call itself, as a test's fault injection may) keeps its lock
// calls too: the kit would see it take locks and never let go.
template <class F>
void add(Slot* slots, size_t* count, const char* name, F* real, F hook, const char* release) {
    *real = reinterpret_cast<F>(definitionIfAny(name));
    // The count stays put, so the array has no gaps: without pthread_mutex_clocklock, the unlock
    // slot lands at index 3 instead of 4.
    if (*real == nullptr) return;
    slots[(*count)++] = {name, reinterpret_cast<void*>(hook), nullptr, release};
}

// bindProcessLocks() adds at most 16 slots. add() does not check the bound, so whoever adds calls
// must keep this number at least as large as theirs.
constexpr size_t kMostSlots = 18;
Slot gSlots[kMostSlots];  // written by bindProcessLocks, VirtualTime's thread

}  // namespace

int bindProcessLocks(const char** why) {
    // Counting from zero refills the array from its start at each call. Every real call is found
    // before bind() lets another module reach a hook.
    size_t count = 0;
    Slot* s = gSlots;
    // The real call's pointer and the hook share one template type, so a hook with the wrong
    // signature does not compile.
    add(s, &count, "pthread_mutex_lock", &gCall.lock, hookLock, kMutexRelease);
    add(s, &count, "pthread_mutex_trylock", &gCall.trylock, hookTrylock, kMutexRelease);
    add(s, &count, "pthread_mutex_timedlock", &gCall.timedlock, hookTimedlock, kMutexRelease);
    add(s, &count, "pthread_mutex_clocklock", &gCall.clocklock, hookClocklock, kMutexRelease);
    add(s, &count, "pthread_mutex_unlock", &gCall.unlock, hookUnlock, kMutexRelease);
    add(s, &count, "pthread_mutex_destroy", &gCall.destroy, hookDestroy, kMutexRelease);
    add(s, &count, "pthread_rwlock_rdlock", &gCall.rdlock, hookRdlock, kRwlockRelease);
    add(s, &count, "pthread_rwlock_wrlock", &gCall.wrlock, hookWrlock, kRwlockRelease);
    add(s, &count, "pthread_rwlock_tryrdlock", &gCall.tryrdlock, hookTryrdlock, kRwlockRelease);
    add(s, &count, "pthread_rwlock_trywrlock", &gCall.trywrlock, hookTrywrlock, kRwlockRelease);
    add(s, &count, "pthread_rwlock_timedrdlock", &gCall.timedrdlock, hookTimedrdlock,
        kRwlockRelease);
    add(s, &count, "pthread_rwlock_timedwrlock", &gCall.timedwrlock, hookTimedwrlock,
        kRwlockRelease);
    add(s, &count, "pthread_rwlock_clockrdlock", &gCall.clockrdlock, hookClockrdlock,
        kRwlockRelease);
    add(s, &count, "pthread_rwlock_clockwrlock", &gCall.clockwrlock, hookClockwrlock,
        kRwlockRelease);
    add(s, &count, "pthread_rwlock_unlock", &gCall.rwunlock, hookRwunlock, kRwlockRelease);
    add(s, &count, "pthread_rwlock_destroy", &gCall.rwdestroy, hookRwdestroy, kRwlockRelease);
    const Binding binding = {Modules::kEveryOtherModule, Lifetime::kVirtualTime, gSlots, count};
    // Only a negative result is a failure; zero, which elsewhere means that no slot was found, is
    // accepted here.
    return bind(binding, why) < 0 ? -1 : 0;
}

fpt_sync::LockEvent timedEvent(const void* lock, fpt_sync::Origin origin, fpt_sync::Shape shape,
                               clockid_t clock, const struct timespec* deadline,
                               const void* caller) {
    // Only a mutex's record holds a type; the same bits of a read-write lock would mean something
    // else, so the shape is checked before the cast.
    const fpt_sync::MutexType type = shape == Shape::kMutex
                                             ? typeOf(static_cast<const pthread_mutex_t*>(lock))
                                             : fpt_sync::MutexType::kNormal;
    // The deadline is copied into the event, so it must not be null, and the event does not depend
    // on the caller's timespec afterwards.
    return {lock, caller, origin, shape, LockKind::kTimed, type, clock, *deadline};
}

}  // namespace fpt_virtual
