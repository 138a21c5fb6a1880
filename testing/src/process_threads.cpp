// The hooks of the rest of the process's thread calls. A thread the stream's
// observer does not run (the test's own thread, gtest's, the kit's inside its
// own waits) makes the real call unchanged. A controlled one:
// - creating a thread, announces it (threadCreating) before it exists, so
//   that the new thread is controlled from its first instruction;
// - waiting on a condition variable, releases the mutex for real and hands
//   the wait to the observer: no real wait follows, since no other
//   controlled thread runs until it gives way;
// - sleeping or yielding, gives way to another thread at once.
#include "process_threads.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include "binding.h"
#include "process_locks.h"
#include "sync_events.h"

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

// The last timed wait that the observer let time out on this thread. A
// caller that reads its own clock after a time-out (std::condition_variable
// does) and finds its deadline not yet come waits again for the same one:
// that second wait sleeps out the rest, or the caller would spin for it.
thread_local const void* tTimedOutCond = nullptr;
thread_local struct timespec tTimedOutAt = {};

bool same(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

int controlledWait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                   const struct timespec* deadline, const void* caller) {
    // No other controlled thread runs before the observer has the wait, so
    // no signal can come between this release and the wait.
    gReal.pthread_mutex_unlock(mutex);
    fpt_sync::lockReleasedToWait(
            mutexEvent(mutex, fpt_sync::Origin::kProcess, fpt_sync::LockKind::kPlain, caller));
    int result = fpt_sync::condWaits(cond, mutex, deadline != nullptr);
    if (result == ETIMEDOUT) {
        if (tTimedOutCond == cond && same(tTimedOutAt, *deadline)) {
            while (gReal.clock_nanosleep(clock, TIMER_ABSTIME, deadline, nullptr) == EINTR) {
            }
        }
        tTimedOutCond = cond;
        tTimedOutAt = *deadline;
    } else {
        tTimedOutCond = nullptr;
    }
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
    // A condition variable's clock is an attribute it keeps to itself; a
    // deadline on another clock than the real one only sleeps out wrongly.
    return controlledWait(cond, mutex, CLOCK_REALTIME, deadline, __builtin_return_address(0));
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

int hookSchedYield() {
    if (fpt_sync::callerControlled()) {
        fpt_sync::point("yield");
        return 0;
    }
    return gReal.sched_yield();
}

int hookNanosleep(const struct timespec* span, struct timespec* left) {
    if (fpt_sync::callerControlled() && fpt_sync::sleeps(microseconds(span))) {
        if (left != nullptr) *left = {};
        return 0;
    }
    return gReal.nanosleep(span, left);
}

int hookClockNanosleep(clockid_t clock, int flags, const struct timespec* span,
                       struct timespec* left) {
    // An absolute sleep names a moment on the real clock: no span to skip.
    const unsigned us = (flags & TIMER_ABSTIME) != 0 ? 0 : microseconds(span);
    if (fpt_sync::callerControlled() && fpt_sync::sleeps(us)) {
        if (left != nullptr) *left = {};
        return 0;
    }
    return gReal.clock_nanosleep(clock, flags, span, left);
}

int hookUsleep(useconds_t us) {
    if (fpt_sync::callerControlled() && fpt_sync::sleeps(us)) return 0;
    return gReal.usleep(us);
}

unsigned int hookSleep(unsigned int seconds) {
    if (fpt_sync::callerControlled() &&
        fpt_sync::sleeps(seconds > 4294U ? 0xffffffffU : seconds * 1000000U)) {
        return 0;
    }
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
    return bind(binding, why) < 0 ? -1 : 0;
}

}  // namespace fpt_virtual
