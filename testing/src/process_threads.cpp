// The hooks of the rest of the process's thread calls. A thread the stream's
// observer does not run (the test's own thread, gtest's, the kit's inside its
// own waits) makes the real call unchanged. A controlled one:
// - creating a thread, announces it (threadCreating) before it exists, so
//   that the new thread is controlled from its first instruction;
// - waiting on a condition variable, releases the mutex for real and hands
//   the wait to the observer: no real wait follows, since no other
//   controlled thread runs until it gives way. A deadline is an instant of
//   virtual time, which the scheduler moves there if nothing else runs;
// - sleeping, waits until its end on virtual time the same way; yielding
//   gives way to another thread at once.
#include "process_threads.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include "binding.h"
#include "controlled_scheduler.h"
#include "process_clocks.h"
#include "process_locks.h"
#include "sync_events.h"
#include "virtual_clocks.h"
#include "virtual_stepping.h"

namespace fpt_virtual {

namespace {

// --- Threads -------------------------------------------------------------

// A thread made by a controlled one: its record is its key in the stream.
struct Spawned {
    void* (*start)(void*);
    void* arg;
};

// Its end is reported however it ends: by returning, or by pthread_exit,
// which unwinds the stack in C++.
struct EndReport {
    ~EndReport() { fpt_sync::threadEnds(); }
};

void* runSpawned(void* record) {
    const Spawned spawned = *static_cast<Spawned*>(record);
    fpt_sync::threadStarts(record);
    void* result = nullptr;
    {
        EndReport ends;
        result = spawned.start(spawned.arg);
    }
    delete static_cast<Spawned*>(record);
    return result;
}

int hookPthreadCreate(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                      void* arg) {
    if (!fpt_sync::callerControlled()) return gReal.pthread_create(thread, attr, start, arg);
    auto* spawned = new Spawned{start, arg};
    fpt_sync::threadCreating(spawned, fpt_sync::Born::kSpawned);
    const int error = gReal.pthread_create(thread, attr, runSpawned, spawned);
    if (error != 0) {
        // Announced, never to start: it ends at once in the stream's view.
        fpt_sync::threadCreated(spawned, pthread_t());
        delete spawned;
        return error;
    }
    fpt_sync::threadCreated(spawned, *thread);
    return 0;
}

int hookPthreadJoin(pthread_t handle, void** value) {
    if (!fpt_sync::inKit()) fpt_sync::joining(handle, __builtin_return_address(0));
    return gReal.pthread_join(handle, value);
}

int hookPthreadDetach(pthread_t handle) {
    if (!fpt_sync::inKit()) fpt_sync::detaching(handle);
    return gReal.pthread_detach(handle);
}

// --- Condition variables -------------------------------------------------

// The clock a condition variable's timed waits read: an attribute it keeps
// to itself, in glibc a bit of its waiter count's word (as pthread_condattr_
// setclock set it). Elsewhere the real clock, the default.
clockid_t clockOf(const pthread_cond_t* cond) {
#if defined(__GLIBC__)
    constexpr unsigned kMonotonicBit = 2;
    const unsigned flags = __atomic_load_n(&cond->__data.__wrefs, __ATOMIC_RELAXED);
    return (flags & kMonotonicBit) != 0 ? CLOCK_MONOTONIC : CLOCK_REALTIME;
#else
    static_cast<void>(cond);
    return CLOCK_REALTIME;
#endif
}

int controlledWait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                   const struct timespec* deadline, const void* caller) {
    // No other controlled thread runs before the observer has the wait, so
    // no signal can come between this release and the wait.
    gReal.pthread_mutex_unlock(mutex);
    fpt_sync::lockReleasedToWait(
            mutexEvent(mutex, fpt_sync::Origin::kProcess, fpt_sync::LockKind::kPlain, caller));
    const int result = fpt_sync::condWaits(cond, mutex, clock, deadline);
    // Taken back as the process's mutex it is, in the mutex's own events: an
    // order it closes is the lock-order check's, its wait the controller's.
    const fpt_sync::LockEvent relock =
            mutexEvent(mutex, fpt_sync::Origin::kProcess, fpt_sync::LockKind::kCondRelock, caller);
    fpt_sync::lockWanted(relock);
    const int locked = gReal.pthread_mutex_lock(mutex);
    fpt_sync::lockDone(relock, locked);
    return result < 0 ? 0 : result;
}

int hookCondWait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    if (!fpt_sync::callerControlled()) return gReal.pthread_cond_wait(cond, mutex);
    return controlledWait(cond, mutex, CLOCK_REALTIME, nullptr, __builtin_return_address(0));
}

int hookCondTimedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                      const struct timespec* deadline) {
    if (!fpt_sync::callerControlled()) return gReal.pthread_cond_timedwait(cond, mutex, deadline);
    return controlledWait(cond, mutex, clockOf(cond), deadline, __builtin_return_address(0));
}

int hookCondClockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                      const struct timespec* deadline) {
    if (!fpt_sync::callerControlled()) {
        return gReal.pthread_cond_clockwait(cond, mutex, clock, deadline);
    }
    return controlledWait(cond, mutex, clock, deadline, __builtin_return_address(0));
}

int hookCondSignal(pthread_cond_t* cond) {
    if (!fpt_sync::inKit()) fpt_sync::condSignals(cond, false);
    return gReal.pthread_cond_signal(cond);
}

int hookCondBroadcast(pthread_cond_t* cond) {
    if (!fpt_sync::inKit()) fpt_sync::condSignals(cond, true);
    return gReal.pthread_cond_broadcast(cond);
}

// --- Sleeps and yields ---------------------------------------------------

unsigned microseconds(const struct timespec* span) {
    if (span == nullptr || span->tv_sec < 0) return 0;
    const uint64_t us = static_cast<uint64_t>(span->tv_sec) * 1000000U +
                        static_cast<uint64_t>(span->tv_nsec) / 1000U;
    return us > 0xffffffffU ? 0xffffffffU : static_cast<unsigned>(us);
}

int64_t spanNs(const struct timespec* span) {
    return span == nullptr || span->tv_sec < 0 ? 0 : toNs(*span);
}

// A controlled caller's sleep until `untilNs` on `clock`: on virtual time
// where it can be, else a point where another thread runs (no real time
// passes). False leaves it to the real call.
bool sleptUntil(clockid_t clock, int64_t untilNs) {
    if (!fpt_sync::callerControlled()) return false;
    return fpt_sync::sleepsUntil(clock, untilNs) || fpt_sync::sleeps(0);
}

bool sleptFor(int64_t ns) { return sleptUntil(CLOCK_MONOTONIC, addNs(nowNs(CLOCK_MONOTONIC), ns)); }

int hookSchedYield() {
    if (fpt_sync::callerControlled()) {
        fpt_sync::point("yield");
        return 0;
    }
    return gReal.sched_yield();
}

// Nothing interrupts a controlled sleep: none is left of it.
int hookNanosleep(const struct timespec* span, struct timespec* left) {
    if (sleptFor(spanNs(span))) {
        if (left != nullptr) *left = {};
        return 0;
    }
    return gReal.nanosleep(span, left);
}

int hookClockNanosleep(clockid_t clock, int flags, const struct timespec* span,
                       struct timespec* left) {
    if (isVirtual(clock)) {
        const int64_t until =
                (flags & TIMER_ABSTIME) != 0 ? spanNs(span) : addNs(nowNs(clock), spanNs(span));
        if (sleptUntil(clock, until)) {
            if (left != nullptr) *left = {};
            return 0;
        }
    } else if (fpt_sync::callerControlled() &&
               fpt_sync::sleeps((flags & TIMER_ABSTIME) != 0 ? 0 : microseconds(span))) {
        // A CPU-time clock stays real: the sleep is a point.
        if (left != nullptr) *left = {};
        return 0;
    }
    return gReal.clock_nanosleep(clock, flags, span, left);
}

int hookUsleep(useconds_t us) {
    if (sleptFor(static_cast<int64_t>(us) * 1000)) return 0;
    return gReal.usleep(us);
}

unsigned int hookSleep(unsigned int seconds) {
    if (sleptFor(static_cast<int64_t>(seconds) * kNsPerSecond)) return 0;
    return gReal.sleep(seconds);
}

Slot gCalls[] = {
        {"pthread_create", reinterpret_cast<void*>(hookPthreadCreate)},
        {"pthread_join", reinterpret_cast<void*>(hookPthreadJoin)},
        {"pthread_detach", reinterpret_cast<void*>(hookPthreadDetach)},
        {"pthread_cond_wait", reinterpret_cast<void*>(hookCondWait)},
        {"pthread_cond_timedwait", reinterpret_cast<void*>(hookCondTimedwait)},
        {"pthread_cond_clockwait", reinterpret_cast<void*>(hookCondClockwait)},
        {"pthread_cond_signal", reinterpret_cast<void*>(hookCondSignal)},
        {"pthread_cond_broadcast", reinterpret_cast<void*>(hookCondBroadcast)},
        {"sched_yield", reinterpret_cast<void*>(hookSchedYield)},
        {"nanosleep", reinterpret_cast<void*>(hookNanosleep)},
        {"clock_nanosleep", reinterpret_cast<void*>(hookClockNanosleep)},
        {"usleep", reinterpret_cast<void*>(hookUsleep)},
        {"sleep", reinterpret_cast<void*>(hookSleep)},
};

}  // namespace

int bindProcessThreads(const char** why) {
    resolveRealCalls();
    // Without the C library's clock wait its slot has no callers either.
    const size_t count = sizeof(gCalls) / sizeof(gCalls[0]);
    const Binding binding = {Modules::kEveryOtherModule, Lifetime::kVirtualTime, gCalls, count};
    if (bind(binding, why) < 0) return -1;
    // The service's clocks and its waits' deadlines on one timeline with
    // the library's timers: the scheduler moves time for the waits.
    if (bindProcessClocks(why) < 0) return -1;
    fpt_controlled::setTimeMover(moveToNextDeadline);
    return 0;
}

}  // namespace fpt_virtual
