// The kit's one stream of synchronisation events. The hooks and the virtual
// kernel report here what a thread is about to do or has done (take, try and
// release a mutex; create, start, end, join and detach a thread; wait for a
// descriptor; sleep; enter and leave a call of the library; fire a timer
// descriptor while time moves), and every attached observer sees it: the
// in-flight count and the livelock watch for as long as a VirtualTime lives,
// the controlled scheduler during a session. The reporters name no observer,
// and an observer sees every reporter: a new check (a lock order, say) is a
// new Observer attached beside the others.
//
// Each report costs one load while nothing is attached. Includes nothing of
// the kit's; calls only the attached observers.
#ifndef FINGERPRINT_TIMER_TESTING_SYNC_EVENTS_H
#define FINGERPRINT_TIMER_TESTING_SYNC_EVENTS_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <mutex>

namespace fpt_sync {

// A thread the kit made, as the stream names it: the kit's own record of it,
// opaque to observers, the same from its creation to its end.
using ThreadKey = const void*;

// A timer descriptor fired by a moving call.
struct Firing {
    int fd;
    clockid_t clock;
    int64_t instantNs;  // the boot clock then (every moving call moves it)
    int64_t nowNs;      // the descriptor's own clock then
    // Its latest arming, as timerfd_settime was given it.
    int64_t armedAtNs;  // its clock's time then
    int64_t givenNs;    // the value given
    bool absolute;
};

// What an observer sees. Every event is reported on the thread it is about,
// unless said otherwise; the ones marked "may block" let an observer hold
// the thread there (a scheduler waiting for its turn), the others must not
// block. The default of each does nothing.
class Observer {
  public:
    // Mutexes, by address. Wanted: about to block for it (may block); taken:
    // it is held now; tried: a try-lock's outcome; released: after the
    // release (may block).
    virtual void lockWanted(const void* /*mutex*/) {}
    virtual void lockTaken(const void* /*mutex*/) {}
    virtual void lockTrying(const void* /*mutex*/) {}  // may block
    virtual void lockTried(const void* /*mutex*/, bool /*taken*/) {}
    virtual void lockReleased(const void* /*mutex*/) {}
    // About to wait for `mutex` for a bounded time (a timed lock), which may
    // block: true if the observer ends the wait as timed out instead, and the
    // lock is not taken. By default a wait like any other.
    virtual bool lockWantedTimed(const void* mutex) {
        lockWanted(mutex);
        return false;
    }

    // The library's own mutexes: it made one (a timer's lock) or is about
    // to end one. Reported by the library's imports only.
    virtual void lockMade(const void* /*mutex*/) {}
    virtual void lockEnds(const void* /*mutex*/) {}

    // The mutexes of every other module (the test program, the C++ runtime,
    // the libraries they load), while a VirtualTime lives; the kit's own
    // locks are not reported. As the library's above; a timed lock is
    // reported as a try, since it gives up. Ends: a pthread_mutex_destroy.
    virtual void mutexWanted(const void* /*mutex*/) {}  // may block
    virtual void mutexTaken(const void* /*mutex*/) {}
    virtual void mutexTrying(const void* /*mutex*/) {}  // may block
    virtual void mutexTried(const void* /*mutex*/, bool /*taken*/) {}
    virtual void mutexReleased(const void* /*mutex*/) {}  // may block
    virtual void mutexEnds(const void* /*mutex*/) {}
    // Their read-write locks (std::shared_mutex), the same way; `exclusive`
    // for a write lock.
    virtual void rwlockWanted(const void* /*rwlock*/, bool /*exclusive*/) {}  // may block
    virtual void rwlockTaken(const void* /*rwlock*/, bool /*exclusive*/) {}
    virtual void rwlockTrying(const void* /*rwlock*/, bool /*exclusive*/) {}  // may block
    virtual void rwlockTried(const void* /*rwlock*/, bool /*exclusive*/, bool /*taken*/) {}
    virtual void rwlockReleased(const void* /*rwlock*/) {}  // may block
    virtual void rwlockEnds(const void* /*rwlock*/) {}

    // Threads the kit makes. Creating: on the creating thread, before the
    // new one exists. Created: it exists as `handle` (may block). Starts: the
    // new thread's first act (may block). Ends: its last.
    virtual void threadCreating(ThreadKey /*child*/) {}
    virtual void threadCreated(ThreadKey /*child*/, pthread_t /*handle*/) {}
    virtual void threadStarts(ThreadKey /*self*/) {}
    virtual void threadEnds() {}
    // About to join or detach `handle` (may block).
    virtual void joining(pthread_t /*handle*/) {}
    virtual void detaching(pthread_t /*handle*/) {}

    // A call on a descriptor (settime, read, close, epoll_wait) or another
    // point at which a thread may give way (may block).
    virtual void point(const char* /*what*/) {}
    // The calling thread, one of the kit's, waits for one of its descriptors
    // with `lock` (the kernel's) held. An observer that runs the thread
    // releases `lock`, waits in its own way, takes `lock` again and returns
    // true; false leaves the wait to the kernel.
    virtual bool waitsForEvent(std::unique_lock<std::mutex>& /*lock*/) { return false; }
    // A descriptor that `waiter` waits for has become readable. Any thread,
    // the kernel's lock held.
    virtual void eventReady(ThreadKey /*waiter*/) {}
    // A sleep of `us`: true if the observer took it over and no real time
    // is to pass (may block).
    virtual bool sleeps(unsigned /*us*/) { return false; }

    // A thread enters or leaves a public call of the library (leaving may
    // block: the call settles what it woke).
    virtual void callEnters() {}
    virtual void callLeaves() {}

    // A moving call of the VirtualTime begins; a timer descriptor fires in
    // it. The test's thread, the kernel's lock held.
    virtual void timeMoves() {}
    virtual void fired(const Firing& /*firing*/) {}

    // Threads of the rest of the process (the test's own, std::thread
    // included), made while threads are controlled. Spawning: on the creating
    // thread, before the new one exists; then threadCreated, threadStarts and
    // threadEnds as for the kit's own.
    virtual void threadSpawning(ThreadKey /*child*/) {}
    // Whether the calling thread is one this observer runs: its condition
    // waits are then the observer's (condWaits). Any thread; takes no lock.
    virtual bool controlsCaller() const { return false; }
    // A controlled thread waits on condition variable `cond`, its `mutex`
    // already released for real: the observer blocks it until a signal (or,
    // if `timed`, until it lets the wait time out) and returns 0 or
    // ETIMEDOUT; the caller then takes `mutex` again (may block).
    virtual int condWaits(const void* /*cond*/, const void* /*mutex*/, bool /*timed*/) {
        return -1;
    }
    // `cond` is signalled (one waiter, or `all`). Any thread, maybe under
    // the kernel's lock; must not block.
    virtual void condSignals(const void* /*cond*/, bool /*all*/) {}
    // A moving call on a controlled thread waits, with `lock` (the kernel's)
    // held, for the workers and the calls in flight: an observer that runs
    // the thread releases `lock`, lets the others run, takes `lock` again
    // and returns true (may block).
    virtual bool waitsToSettle(std::unique_lock<std::mutex>& /*lock*/) { return false; }

    // Whether this observer runs the threads it controls one at a time:
    // then every expiry of one instant fires at once, and it interleaves
    // their workers. Any thread.
    virtual bool controlsThreads() const { return false; }

  protected:
    ~Observer() = default;  // observers live for the process
};

// Attaches and detaches an observer, which must live for the rest of the
// process (a static object): a report already under way may still reach one
// just detached. One thread at a time (VirtualTime's, or a session's).
void attach(Observer* observer);
void detach(Observer* observer);

namespace detail {
constexpr int kMaxObservers = 6;
extern std::atomic<int> gAttached;  // how many slots below are in use
extern std::atomic<Observer*> gObservers[kMaxObservers];
template <class Report>
inline void each(Report report) {
    const int attached = gAttached.load(std::memory_order_acquire);
    for (int i = 0; i < attached; ++i) {
        Observer* observer = gObservers[i].load(std::memory_order_acquire);
        if (observer != nullptr) report(observer);
    }
}
}  // namespace detail

// The reports, one per Observer event; see there.
inline void lockWanted(const void* m) {
    detail::each([&](Observer* o) { o->lockWanted(m); });
}
inline bool lockWantedTimed(const void* m) {
    bool timedOut = false;
    detail::each([&](Observer* o) { timedOut = o->lockWantedTimed(m) || timedOut; });
    return timedOut;
}
inline void lockTaken(const void* m) {
    detail::each([&](Observer* o) { o->lockTaken(m); });
}
inline void lockTrying(const void* m) {
    detail::each([&](Observer* o) { o->lockTrying(m); });
}
inline void lockTried(const void* m, bool taken) {
    detail::each([&](Observer* o) { o->lockTried(m, taken); });
}
inline void lockReleased(const void* m) {
    detail::each([&](Observer* o) { o->lockReleased(m); });
}
inline void lockMade(const void* m) {
    detail::each([&](Observer* o) { o->lockMade(m); });
}
inline void lockEnds(const void* m) {
    detail::each([&](Observer* o) { o->lockEnds(m); });
}
inline void mutexWanted(const void* m) {
    detail::each([&](Observer* o) { o->mutexWanted(m); });
}
inline void mutexTaken(const void* m) {
    detail::each([&](Observer* o) { o->mutexTaken(m); });
}
inline void mutexTrying(const void* m) {
    detail::each([&](Observer* o) { o->mutexTrying(m); });
}
inline void mutexTried(const void* m, bool taken) {
    detail::each([&](Observer* o) { o->mutexTried(m, taken); });
}
inline void mutexReleased(const void* m) {
    detail::each([&](Observer* o) { o->mutexReleased(m); });
}
inline void mutexEnds(const void* m) {
    detail::each([&](Observer* o) { o->mutexEnds(m); });
}
inline void rwlockWanted(const void* l, bool exclusive) {
    detail::each([&](Observer* o) { o->rwlockWanted(l, exclusive); });
}
inline void rwlockTaken(const void* l, bool exclusive) {
    detail::each([&](Observer* o) { o->rwlockTaken(l, exclusive); });
}
inline void rwlockTrying(const void* l, bool exclusive) {
    detail::each([&](Observer* o) { o->rwlockTrying(l, exclusive); });
}
inline void rwlockTried(const void* l, bool exclusive, bool taken) {
    detail::each([&](Observer* o) { o->rwlockTried(l, exclusive, taken); });
}
inline void rwlockReleased(const void* l) {
    detail::each([&](Observer* o) { o->rwlockReleased(l); });
}
inline void rwlockEnds(const void* l) {
    detail::each([&](Observer* o) { o->rwlockEnds(l); });
}
// Whether any observer is attached: one load.
inline bool anyAttached() { return detail::gAttached.load(std::memory_order_acquire) > 0; }
inline void threadCreating(ThreadKey child) {
    detail::each([&](Observer* o) { o->threadCreating(child); });
}
inline void threadCreated(ThreadKey child, pthread_t handle) {
    detail::each([&](Observer* o) { o->threadCreated(child, handle); });
}
inline void threadStarts(ThreadKey self) {
    detail::each([&](Observer* o) { o->threadStarts(self); });
}
inline void threadEnds() {
    detail::each([&](Observer* o) { o->threadEnds(); });
}
inline void joining(pthread_t handle) {
    detail::each([&](Observer* o) { o->joining(handle); });
}
inline void detaching(pthread_t handle) {
    detail::each([&](Observer* o) { o->detaching(handle); });
}
inline void point(const char* what) {
    detail::each([&](Observer* o) { o->point(what); });
}
inline bool waitsForEvent(std::unique_lock<std::mutex>& lock) {
    bool waited = false;
    detail::each([&](Observer* o) { waited = waited || o->waitsForEvent(lock); });
    return waited;
}
inline void eventReady(ThreadKey waiter) {
    detail::each([&](Observer* o) { o->eventReady(waiter); });
}
inline bool sleeps(unsigned us) {
    bool taken = false;
    detail::each([&](Observer* o) { taken = o->sleeps(us) || taken; });
    return taken;
}
inline void callEnters() {
    detail::each([](Observer* o) { o->callEnters(); });
}
inline void callLeaves() {
    detail::each([](Observer* o) { o->callLeaves(); });
}
inline void timeMoves() {
    detail::each([](Observer* o) { o->timeMoves(); });
}
inline void fired(const Firing& firing) {
    detail::each([&](Observer* o) { o->fired(firing); });
}
inline void threadSpawning(ThreadKey child) {
    detail::each([&](Observer* o) { o->threadSpawning(child); });
}
inline bool callerControlled() {
    bool controlled = false;
    detail::each([&](Observer* o) { controlled = controlled || o->controlsCaller(); });
    return controlled;
}
inline int condWaits(const void* cond, const void* mutex, bool timed) {
    int result = -1;
    detail::each([&](Observer* o) {
        if (result < 0) result = o->condWaits(cond, mutex, timed);
    });
    return result;
}
inline void condSignals(const void* cond, bool all) {
    detail::each([&](Observer* o) { o->condSignals(cond, all); });
}
inline bool waitsToSettle(std::unique_lock<std::mutex>& lock) {
    bool waited = false;
    detail::each([&](Observer* o) { waited = waited || o->waitsToSettle(lock); });
    return waited;
}
inline bool threadsControlled() {
    bool controlled = false;
    detail::each([&](Observer* o) { controlled = controlled || o->controlsThreads(); });
    return controlled;
}

}  // namespace fpt_sync

#endif
