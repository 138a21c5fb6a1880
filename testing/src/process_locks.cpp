// Each hook costs one load and the forward while nothing observes; then it
// reports around the real call. The real calls are found once, where the
// module's own reference would have bound (a sanitizer's interceptor comes
// first), never through a slot's old value.
#include "process_locks.h"

#include <pthread.h>
#include <time.h>

#include <atomic>

#include "binding.h"
#include "sync_events.h"

namespace fpt_virtual {

namespace {

std::atomic<const void*> gKitLocks[kKitLocks] = {};
std::atomic<int> gKitLockCount{0};

// Reports in progress on this thread: the nested lock calls of an observer
// go straight through.
thread_local int tQuiet = 0;

// Where the lock call being reported was made: the hook's return address.
thread_local const void* tCaller = nullptr;

bool reported(const void* lock) {
    if (tQuiet > 0) return false;
    const int count = gKitLockCount.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        if (gKitLocks[i].load(std::memory_order_relaxed) == lock) return false;
    }
    return true;
}

// Whether to report a call on `lock`: someone observes, it is not the kit's,
// and no report is under way on this thread.
inline bool observed(const void* lock) { return fpt_sync::anyAttached() && reported(lock); }

using MutexCall = int (*)(pthread_mutex_t*);
using MutexTimed = int (*)(pthread_mutex_t*, const struct timespec*);
using MutexClock = int (*)(pthread_mutex_t*, clockid_t, const struct timespec*);
using RwCall = int (*)(pthread_rwlock_t*);
using RwTimed = int (*)(pthread_rwlock_t*, const struct timespec*);
using RwClock = int (*)(pthread_rwlock_t*, clockid_t, const struct timespec*);

// The calls forwarded to; written by bindProcessLocks before any hook runs.
struct Real {
    MutexCall lock, trylock, unlock, destroy;
    MutexTimed timedlock;
    MutexClock clocklock;  // null where the C library has none
    RwCall rdlock, wrlock, tryrdlock, trywrlock, rwunlock, rwdestroy;
    RwTimed timedrdlock, timedwrlock;
    RwClock clockrdlock, clockwrlock;  // null where the C library has none
} gCall = {};

// A report with this thread's nested lock calls unreported.
template <class Report>
inline void quietly(Report report) {
    ++tQuiet;
    report();
    --tQuiet;
}

// --- Mutexes ---------------------------------------------------------------

int hookLock(pthread_mutex_t* m) {
    if (!observed(m)) return gCall.lock(m);
    tCaller = __builtin_return_address(0);
    quietly([&] { fpt_sync::mutexWanted(m); });
    const int result = gCall.lock(m);
    if (result == 0) quietly([&] { fpt_sync::mutexTaken(m); });
    return result;
}

// A try and a timed lock: reported alike, as neither waits for ever.
template <class Call>
int tried(pthread_mutex_t* m, const void* caller, Call call) {
    if (!observed(m)) return call();
    tCaller = caller;
    quietly([&] { fpt_sync::mutexTrying(m); });
    const int result = call();
    quietly([&] { fpt_sync::mutexTried(m, result == 0); });
    return result;
}

int hookTrylock(pthread_mutex_t* m) {
    return tried(m, __builtin_return_address(0), [&] { return gCall.trylock(m); });
}

int hookTimedlock(pthread_mutex_t* m, const struct timespec* at) {
    return tried(m, __builtin_return_address(0), [&] { return gCall.timedlock(m, at); });
}

int hookClocklock(pthread_mutex_t* m, clockid_t clock, const struct timespec* at) {
    return tried(m, __builtin_return_address(0), [&] { return gCall.clocklock(m, clock, at); });
}

int hookUnlock(pthread_mutex_t* m) {
    if (!observed(m)) return gCall.unlock(m);
    const int result = gCall.unlock(m);
    if (result == 0) quietly([&] { fpt_sync::mutexReleased(m); });
    return result;
}

int hookDestroy(pthread_mutex_t* m) {
    if (observed(m)) quietly([&] { fpt_sync::mutexEnds(m); });
    return gCall.destroy(m);
}

// --- Read-write locks ------------------------------------------------------

int waited(pthread_rwlock_t* l, bool exclusive, RwCall call, const void* caller) {
    if (!observed(l)) return call(l);
    tCaller = caller;
    quietly([&] { fpt_sync::rwlockWanted(l, exclusive); });
    const int result = call(l);
    if (result == 0) quietly([&] { fpt_sync::rwlockTaken(l, exclusive); });
    return result;
}

template <class Call>
int rwTried(pthread_rwlock_t* l, bool exclusive, const void* caller, Call call) {
    if (!observed(l)) return call();
    tCaller = caller;
    quietly([&] { fpt_sync::rwlockTrying(l, exclusive); });
    const int result = call();
    quietly([&] { fpt_sync::rwlockTried(l, exclusive, result == 0); });
    return result;
}

int hookRdlock(pthread_rwlock_t* l) {
    return waited(l, false, gCall.rdlock, __builtin_return_address(0));
}
int hookWrlock(pthread_rwlock_t* l) {
    return waited(l, true, gCall.wrlock, __builtin_return_address(0));
}
int hookTryrdlock(pthread_rwlock_t* l) {
    return rwTried(l, false, __builtin_return_address(0), [&] { return gCall.tryrdlock(l); });
}
int hookTrywrlock(pthread_rwlock_t* l) {
    return rwTried(l, true, __builtin_return_address(0), [&] { return gCall.trywrlock(l); });
}
int hookTimedrdlock(pthread_rwlock_t* l, const struct timespec* at) {
    return rwTried(l, false, __builtin_return_address(0), [&] { return gCall.timedrdlock(l, at); });
}
int hookTimedwrlock(pthread_rwlock_t* l, const struct timespec* at) {
    return rwTried(l, true, __builtin_return_address(0), [&] { return gCall.timedwrlock(l, at); });
}
int hookClockrdlock(pthread_rwlock_t* l, clockid_t clock, const struct timespec* at) {
    return rwTried(l, false, __builtin_return_address(0),
                   [&] { return gCall.clockrdlock(l, clock, at); });
}
int hookClockwrlock(pthread_rwlock_t* l, clockid_t clock, const struct timespec* at) {
    return rwTried(l, true, __builtin_return_address(0),
                   [&] { return gCall.clockwrlock(l, clock, at); });
}

int hookRwunlock(pthread_rwlock_t* l) {
    if (!observed(l)) return gCall.rwunlock(l);
    const int result = gCall.rwunlock(l);
    if (result == 0) quietly([&] { fpt_sync::rwlockReleased(l); });
    return result;
}

int hookRwdestroy(pthread_rwlock_t* l) {
    if (observed(l)) quietly([&] { fpt_sync::rwlockEnds(l); });
    return gCall.rwdestroy(l);
}

constexpr const char* kMutexRelease = "pthread_mutex_unlock";
constexpr const char* kRwlockRelease = "pthread_rwlock_unlock";

// Finds `name`'s definition into `real` and, if there is one, adds a slot
// for it to `slots`. A module whose releases do not pass through a slot (it
// defines the call itself, as a test's fault injection may) keeps its lock
// calls too: the kit would see it take locks and never let go.
template <class F>
void add(Slot* slots, size_t* count, const char* name, F* real, F hook, const char* release) {
    *real = reinterpret_cast<F>(definitionIfAny(name));
    if (*real == nullptr) return;
    slots[(*count)++] = {name, reinterpret_cast<void*>(hook), nullptr, release};
}

constexpr size_t kMostSlots = 18;
Slot gSlots[kMostSlots];  // written by bindProcessLocks, VirtualTime's thread

}  // namespace

int bindProcessLocks(const char** why) {
    size_t count = 0;
    Slot* s = gSlots;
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
    return bind(binding, why) < 0 ? -1 : 0;
}

void kitsOwnLock(const void* lock) {
    const int slot = gKitLockCount.load();
    if (slot >= kKitLocks) return;  // reported then, which costs time, not truth
    gKitLocks[slot].store(lock, std::memory_order_relaxed);
    gKitLockCount.store(slot + 1, std::memory_order_release);
}

void noteLockCaller(const void* caller) { tCaller = caller; }
const void* lockCaller() { return tCaller; }

Unreported::Unreported() { ++tQuiet; }
Unreported::~Unreported() { --tQuiet; }

}  // namespace fpt_virtual
