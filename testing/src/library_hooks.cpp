// The hooks of the library's imports. Off virtual time each is the real call;
// on it, a descriptor call becomes the virtual kernel's after its stand-in's
// real call (so that refusals are the kernel's own), and a thread call is
// reported to the sync-event stream around the real one. A test's refusal
// policy (kernel_refusals.h), if one is installed, may refuse a call first.
#include "library_hooks.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "binding.h"
#include "kernel_refusals.h"
#include "library_entries.h"
#include "process_locks.h"
#include "real_workers.h"
#include "sync_events.h"
#include "virtual_clocks.h"
#include "virtual_descriptors.h"

namespace fpt_virtual {

namespace {

// --- Clocks and descriptors ----------------------------------------------

// Whether a test's refusal policy refuses `call` on `fd`; errno set if so.
bool refused(Refusable call, int fd) {
    const int error = refusalOf(call, fd);
    if (error == 0) return false;
    errno = error;
    return true;
}

int hookClockGettime(clockid_t clock, struct timespec* ts) {
    return readClock(clock, ts) ? 0 : gReal.clock_gettime(clock, ts);
}

int hookTimerfdCreate(int clock, int flags) {
    if (!timeIsVirtual()) return gReal.timerfd_create(clock, flags);
    if (!isVirtual(clock) || clock == CLOCK_MONOTONIC_RAW || clock == CLOCK_MONOTONIC_COARSE ||
        clock == CLOCK_REALTIME_COARSE || clock == CLOCK_TAI) {
        errno = EINVAL;
        return -1;
    }
    if (refused(Refusable::kTimerfdCreate, -1)) return -1;
    // The stand-in is never armed; the alarm clocks' stand-ins need no
    // CAP_WAKE_ALARM.
    const int standIn = clock == CLOCK_BOOTTIME_ALARM   ? CLOCK_BOOTTIME
                        : clock == CLOCK_REALTIME_ALARM ? CLOCK_REALTIME
                                                        : clock;
    const int fd = gReal.timerfd_create(standIn, flags | TFD_NONBLOCK);
    if (fd >= 0) madeTimer(fd, clock, flags);
    return fd;
}

int hookTimerfdSettime(int fd, int flags, const struct itimerspec* value, struct itimerspec* old) {
    if (!timeIsVirtual()) return gReal.timerfd_settime(fd, flags, value, old);
    fpt_sync::point("settime");
    if (refused(Refusable::kTimerfdSettime, fd)) return -1;
    // The stand-in takes a disarming.
    const struct itimerspec disarmed = {};
    if (gReal.timerfd_settime(fd, 0, &disarmed, nullptr) < 0) return -1;
    return setTimer(fd, flags, value, old);
}

int hookTimerfdGettime(int fd, struct itimerspec* value) {
    if (!timeIsVirtual()) return gReal.timerfd_gettime(fd, value);
    if (refused(Refusable::kTimerfdGettime, fd)) return -1;
    if (gReal.timerfd_gettime(fd, value) < 0) return -1;
    return getTimer(fd, value);
}

int hookEpollCreate(int size) {
    if (!timeIsVirtual()) return gReal.epoll_create(size);
    const int fd = gReal.epoll_create(size);
    if (fd >= 0) madeEventWait(fd);
    return fd;
}

int hookEpollCtl(int epfd, int op, int fd, struct epoll_event* event) {
    if (!timeIsVirtual()) return gReal.epoll_ctl(epfd, op, fd, event);
    checkRegistration(epfd, fd);
    if (refused(Refusable::kEpollCtl, epfd)) return -1;
    // The stand-ins are registered for real: the kernel's own checks and
    // errors (EEXIST, ENOENT, EBADF, an injected failure) stand. They never
    // become readable, so the real registration never reports anything.
    if (gReal.epoll_ctl(epfd, op, fd, event) < 0) return -1;
    return registration(epfd, op, fd, event);
}

int hookEpollWait(int epfd, struct epoll_event* events, int maxEvents, int timeout) {
    if (!timeIsVirtual()) return gReal.epoll_wait(epfd, events, maxEvents, timeout);
    fpt_sync::point("epoll_wait");
    if (refused(Refusable::kEpollWait, epfd)) return -1;
    // A look at the stand-in first, for its refusals (a bad count, an
    // injected failure); it never has events.
    const int looked = gReal.epoll_wait(epfd, events, maxEvents, 0);
    if (looked < 0) return looked;
    return waitEvents(epfd, events, maxEvents, timeout);
}

ssize_t hookRead(int fd, void* buffer, size_t size) {
    if (timeIsVirtual()) {
        fpt_sync::point("read");
        if (refused(Refusable::kRead, fd)) return -1;
        ssize_t result = 0;
        if (readVirtual(fd, buffer, size, &result)) return result;
    }
    return gReal.read(fd, buffer, size);
}

// What bionic's FORTIFY turns a read of a buffer of known size into.
ssize_t hookReadChk(int fd, void* buffer, size_t size, size_t bufferSize) {
    if (size > bufferSize) abort();
    return hookRead(fd, buffer, size);
}

int hookClose(int fd) {
    if (timeIsVirtual()) {
        fpt_sync::point("close");
        // Forgotten before the real close: once that returns, the number may
        // come back from another thread's creation.
        forget(fd);
    }
    return gReal.close(fd);
}

int hookEventfd(unsigned int initial, int flags) {
    if (!timeIsVirtual()) return gReal.eventfd(initial, flags);
    if (refused(Refusable::kEventfd, -1)) return -1;
    const int fd = gReal.eventfd(0, flags | EFD_NONBLOCK);
    if (fd >= 0) madeEvent(fd, initial, flags);
    return fd;
}

// --- Threads and locks ---------------------------------------------------

int hookPthreadCreate(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                      void* arg) {
    // Before or after virtual time, while the VirtualTime is made or goes.
    if (!timeIsVirtual()) return createOnRealTime(thread, attr, start, arg);
    if (const int error = refusalOf(Refusable::kPthreadCreate, -1)) return error;
    return createWorker(thread, attr, start, arg, gReal.pthread_create);
}

// The library's lock calls, reported as the process's are, with the library
// as their origin; inside the kit, the real calls.
int notTried() { return EBUSY; }

int hookMutexLock(pthread_mutex_t* mutex) {
    if (fpt_sync::inKit()) return gReal.pthread_mutex_lock(mutex);
    return reportedLockCall(
            mutexEvent(mutex, fpt_sync::Origin::kLibrary, fpt_sync::LockKind::kPlain,
                       __builtin_return_address(0)),
            [mutex] { return gReal.pthread_mutex_lock(mutex); }, notTried);
}

int hookMutexTrylock(pthread_mutex_t* mutex) {
    if (fpt_sync::inKit()) return gReal.pthread_mutex_trylock(mutex);
    return reportedLockCall(
            mutexEvent(mutex, fpt_sync::Origin::kLibrary, fpt_sync::LockKind::kTry,
                       __builtin_return_address(0)),
            [mutex] { return gReal.pthread_mutex_trylock(mutex); }, notTried);
}

// The library's wait for a lock in slices, each up to an absolute time on a
// clock that it read from the virtual clock: the slice is given its length in
// real time, as no virtual time passes while a call waits. A controlled
// thread is granted the lock before the real call, which then never waits,
// or its slice ends at the controller's word. The library waits on the
// monotonic clock (pthread_mutex_clocklock on glibc,
// pthread_mutex_timedlock_monotonic_np on bionic before API level 30); a
// build of it on the real-time clock imports pthread_mutex_timedlock. All
// three come here, `call` making the real wait until a real deadline. A
// granted pthread_mutex_timedlock is made as a try, as the process's are; the
// monotonic forms are made as they are, since the library itself tells
// ThreadSanitizer of the lock they take (which it does not intercept), and a
// try it intercepts would count the lock twice.
template <class Call>
int timedLock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* until,
              const void* caller, bool tryWhenGranted, Call call) {
    if (fpt_sync::inKit()) return call(*until);
    return reportedLockCall(
            timedEvent(mutex, fpt_sync::Origin::kLibrary, fpt_sync::Shape::kMutex, clock, until,
                       caller),
            [&] {
                struct timespec realUntil = {};
                realDeadline(clock, *until, &realUntil);
                return call(realUntil);
            },
            [&] { return tryWhenGranted ? gReal.pthread_mutex_trylock(mutex) : EBUSY; });
}

int hookMutexTimedlock(pthread_mutex_t* mutex, const struct timespec* until) {
    return timedLock(mutex, CLOCK_REALTIME, until, __builtin_return_address(0), true,
                     [mutex](const struct timespec& at) {
                         return gReal.pthread_mutex_timedlock(mutex, &at);
                     });
}

int hookMutexClocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* until) {
    return timedLock(mutex, clock, until, __builtin_return_address(0), false,
                     [mutex, clock](const struct timespec& at) {
                         return gReal.pthread_mutex_clocklock(mutex, clock, &at);
                     });
}

int hookMutexTimedlockMonotonic(pthread_mutex_t* mutex, const struct timespec* until) {
    return timedLock(mutex, CLOCK_MONOTONIC, until, __builtin_return_address(0), false,
                     [mutex](const struct timespec& at) {
                         return gReal.pthread_mutex_timedlock_monotonic_np(mutex, &at);
                     });
}

int hookMutexUnlock(pthread_mutex_t* mutex) {
    const int result = gReal.pthread_mutex_unlock(mutex);
    if (result == 0 && !fpt_sync::inKit()) {
        fpt_sync::lockReleased(mutexEvent(mutex, fpt_sync::Origin::kLibrary,
                                          fpt_sync::LockKind::kPlain, __builtin_return_address(0)));
    }
    return result;
}

// A timer's lock is made by its constructor and ended by its destructor.
int hookMutexInit(pthread_mutex_t* mutex, const pthread_mutexattr_t* attributes) {
    const int result = gReal.pthread_mutex_init(mutex, attributes);
    if (result == 0) fpt_sync::lockMade(mutex);
    return result;
}

int hookMutexDestroy(pthread_mutex_t* mutex) {
    fpt_sync::lockEnds(mutexEvent(mutex, fpt_sync::Origin::kLibrary, fpt_sync::LockKind::kPlain,
                                  __builtin_return_address(0)));
    return gReal.pthread_mutex_destroy(mutex);
}

int hookJoin(pthread_t handle, void** value) {
    fpt_sync::joining(handle, __builtin_return_address(0));
    return gReal.pthread_join(handle, value);
}

int hookDetach(pthread_t handle) {
    fpt_sync::detaching(handle);
    return gReal.pthread_detach(handle);
}

int hookUsleep(useconds_t us) { return fpt_sync::sleeps(us) ? 0 : gReal.usleep(us); }

// Every import the kit replaces, and with what.
Slot gImports[] = {
        {"clock_gettime", reinterpret_cast<void*>(hookClockGettime)},
        {"timerfd_create", reinterpret_cast<void*>(hookTimerfdCreate)},
        {"timerfd_settime", reinterpret_cast<void*>(hookTimerfdSettime)},
        {"timerfd_gettime", reinterpret_cast<void*>(hookTimerfdGettime)},
        {"epoll_create", reinterpret_cast<void*>(hookEpollCreate)},
        {"epoll_ctl", reinterpret_cast<void*>(hookEpollCtl)},
        {"epoll_wait", reinterpret_cast<void*>(hookEpollWait)},
        {"read", reinterpret_cast<void*>(hookRead)},
        {"__read_chk", reinterpret_cast<void*>(hookReadChk)},
        {"close", reinterpret_cast<void*>(hookClose)},
        {"eventfd", reinterpret_cast<void*>(hookEventfd)},
        {"pthread_create", reinterpret_cast<void*>(hookPthreadCreate)},
        {"pthread_mutex_lock", reinterpret_cast<void*>(hookMutexLock)},
        {"pthread_mutex_trylock", reinterpret_cast<void*>(hookMutexTrylock)},
        {"pthread_mutex_timedlock", reinterpret_cast<void*>(hookMutexTimedlock)},
        {"pthread_mutex_clocklock", reinterpret_cast<void*>(hookMutexClocklock)},
        {"pthread_mutex_timedlock_monotonic_np",
         reinterpret_cast<void*>(hookMutexTimedlockMonotonic)},
        {"pthread_mutex_unlock", reinterpret_cast<void*>(hookMutexUnlock)},
        {"pthread_mutex_init", reinterpret_cast<void*>(hookMutexInit)},
        {"pthread_mutex_destroy", reinterpret_cast<void*>(hookMutexDestroy)},
        {"pthread_join", reinterpret_cast<void*>(hookJoin)},
        {"pthread_detach", reinterpret_cast<void*>(hookDetach)},
        {"usleep", reinterpret_cast<void*>(hookUsleep)},
};
constexpr size_t kImports = sizeof(gImports) / sizeof(gImports[0]);

}  // namespace

int bindLibraryHooks(const char** why) {
    const Binding imports = {Modules::kTheLibrarysImports, Lifetime::kVirtualTime, gImports,
                             kImports};
    if (bind(imports, why) < 0) return -1;
    return bind(libraryEntries(), why) < 0 ? -1 : 0;
}

void* hookOf(const char* import) {
    for (const Slot& slot : gImports) {
        if (strcmp(slot.symbol, import) == 0) return slot.replacement;
    }
    return nullptr;
}

}  // namespace fpt_virtual
