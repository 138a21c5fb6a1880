// The kit's one stream of synchronisation events. The hooks and the virtual
// kernel report here what a thread is about to do or has done (take, try and
// release a lock; create, start, end, join and detach a thread; wait for a
// descriptor or a condition; sleep; fire a timer descriptor while time
// moves). Two kinds of listener hear it:
// - observers, any number, attached for as long as a VirtualTime lives:
//   the lock-order check and the livelock watch. They are told; they never
//   block, grant or refuse anything.
// - one controller, the controlled scheduler while a session lives. It may
//   hold a thread, grant a lock, time a wait out or pass the turn, and the
//   reporter does as it says.
// Observers hear an event first, then the controller decides: an order is
// recorded before the wait that may never end. The reporters name neither.
//
// Each report costs one load while no one listens. Includes nothing of the
// kit's but its guard.
#ifndef FINGERPRINT_TIMER_TESTING_SYNC_EVENTS_H
#define FINGERPRINT_TIMER_TESTING_SYNC_EVENTS_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "kit_scope.h"

namespace fpt_sync {

// A thread the kit announced at its creation, as the stream names it: a
// record of the kit's, opaque to listeners, the same from its creation to
// its end.
using ThreadKey = const void*;

// Whose lock call it is: the library's own imports, or any other module's
// (the test program, the C++ runtime, the libraries they load).
enum class Origin : uint8_t { kLibrary, kProcess };
enum class Shape : uint8_t { kMutex, kReadLock, kWriteLock };
enum class LockKind : uint8_t {
    kPlain,       // waits as long as it takes
    kTry,         // gives up at once if the lock is held
    kTimed,       // gives up at `deadline`
    kCondRelock,  // a condition wait taking its mutex back
};
// What a mutex does when its holder locks it again: waits for ever, counts,
// or fails with EDEADLK. Read-write locks are kNormal.
enum class MutexType : uint8_t { kNormal, kRecursive, kErrorCheck };

// One lock call.
struct LockEvent {
    const void* lock;
    const void* caller;  // the return address into the code that called it
    Origin origin;
    Shape shape;
    LockKind kind;
    MutexType type;
    clockid_t clock;           // kTimed: the deadline's clock
    struct timespec deadline;  // kTimed: as the caller gave it
    bool shared() const { return shape == Shape::kReadLock; }
};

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

// How late a firing's worker is dispatched, in nanoseconds of monotonic time
// after the firing: 0 is on time. `lookNs`, below `byNs`, is where the moving
// call stops on its way to let the other threads run meanwhile.
struct Lateness {
    int64_t byNs = 0;
    int64_t lookNs = 0;
};

// How a thread came to be: a timer's worker the library starts, or any
// other thread a controlled thread makes (the test's own).
enum class Born : uint8_t { kWorker, kSpawned };

// What an observer hears; each event on the thread it is about, unless said
// otherwise. None may block. The default of each does nothing.
class Observer {
  public:
    // What it listens to: only these of its events reach it, so that an
    // observer of the clocks costs a lock call nothing. Read once, at attach.
    enum Interest : unsigned { kLocks = 1, kThreads = 2, kTime = 4 };
    virtual unsigned interests() const { return kLocks | kThreads | kTime; }

    // A lock call is about to be made (it may wait, or try); it was made,
    // `result` 0 if the lock is held now, else the error the call returns
    // (EBUSY, ETIMEDOUT, EDEADLK); it was released.
    virtual void lockWanted(const LockEvent& /*event*/) {}
    virtual void lockDone(const LockEvent& /*event*/, int /*result*/) {}
    virtual void lockReleased(const LockEvent& /*event*/) {}
    // The library made one of its mutexes (a timer's lock); a lock is about
    // to be destroyed (the event's kind is kPlain).
    virtual void lockMade(const void* /*mutex*/) {}
    virtual void lockEnds(const LockEvent& /*event*/) {}

    // A thread the kit announces: on the creating thread, before the new one
    // exists; its first act; its last.
    virtual void threadCreating(ThreadKey /*child*/, Born /*born*/) {}
    virtual void threadStarts(ThreadKey /*self*/) {}
    virtual void threadEnds() {}
    // About to join `handle`.
    virtual void joining(pthread_t /*handle*/, const void* /*caller*/) {}

    // A moving call of the VirtualTime begins; a timer descriptor fires in
    // it. The test's thread, the kernel's lock held.
    virtual void timeMoves() {}
    virtual void fired(const Firing& /*firing*/) {}

  protected:
    ~Observer() = default;  // observers live for the process
};

// What a controller says of a lock call before it is made.
enum class Grant : uint8_t {
    kGo,        // make the real call as asked: it will not block a controlled thread
    kGranted,   // a timed lock granted: the lock is free, a try takes it
    kTimedOut,  // a timed lock's deadline passed: return ETIMEDOUT, no call made
};

// The one listener that runs threads. Every call comes from the thread it
// is about unless said otherwise, and may block that thread for its turn.
class Controller {
  public:
    // Whether the calling thread is one this controller runs. Any thread;
    // takes no lock.
    virtual bool controlsCaller() const = 0;
    // Whether it runs its threads one at a time now: then every expiry of
    // one instant fires at once, and it interleaves their workers. Any
    // thread.
    virtual bool controlsThreads() const = 0;

    // Locks: before the real call, which may then not block; after it (the
    // result as for observers); after the release.
    virtual Grant lockWanted(const LockEvent& event) = 0;
    virtual void lockDone(const LockEvent& event, int result) = 0;
    virtual void lockReleased(const LockEvent& event) = 0;
    // The library made a timer's lock. Any thread; does not block.
    virtual void lockMade(const void* mutex) = 0;

    // Threads: announced on the creator before the new one exists; made, as
    // `handle` (pthread_t() if the creation failed); the new thread's first
    // act (blocks until its turn); its last. Joins and detaches before the
    // real call.
    virtual void threadCreating(ThreadKey child, Born born) = 0;
    virtual void threadCreated(ThreadKey child, pthread_t handle) = 0;
    virtual void threadStarts(ThreadKey self) = 0;
    virtual void threadEnds() = 0;
    virtual void joining(pthread_t handle) = 0;
    virtual void detaching(pthread_t handle) = 0;

    // A call on a descriptor, a yield, or another point at which a thread
    // may give way.
    virtual void point(const char* what) = 0;
    // The calling thread, one of the kit's workers, waits for one of its
    // descriptors with `lock` (the kernel's) held: a controller that runs it
    // releases `lock`, waits for its turn, takes `lock` again and returns
    // true; false leaves the wait to the kernel.
    virtual bool waitsForEvent(std::unique_lock<KitMutex>& lock) = 0;
    // A descriptor that `waiter` waits for became readable. Any thread, the
    // kernel's lock held; does not block.
    virtual void eventReady(ThreadKey waiter) = 0;
    // A sleep of `us`: true if no real time is to pass.
    virtual bool sleeps(unsigned us) = 0;
    // A controlled thread waits on `cond`, `mutex` already released for
    // real: blocks it until a signal (or, with a `deadline` on `clock`, until
    // the wait times out) and returns 0 or ETIMEDOUT; -1 leaves the wait to
    // the real call. The caller then takes `mutex` back (a kCondRelock).
    virtual int condWaits(const void* cond, const void* mutex, clockid_t clock,
                          const struct timespec* deadline) = 0;
    // A controlled thread of the rest of the process sleeps until `untilNs`
    // on the virtual `clock`: true once it has (blocks), false leaves the
    // sleep to the caller.
    virtual bool sleepsUntil(clockid_t clock, int64_t untilNs) = 0;
    // The earliest deadline of a controlled thread's timed wait or sleep on
    // virtual time that has not come, in nanoseconds from now; -1 if none.
    // Any thread, maybe under the kernel's lock; does not block.
    virtual int64_t nextDeadlineInNs() = 0;
    // Virtual time moved: the waits whose deadline came may end. The
    // moving thread, the kernel's lock held; does not block.
    virtual void deadlinesCame() = 0;
    // `cond` is signalled (one waiter, or `all`). Any thread, maybe under
    // the kernel's lock; does not block.
    virtual void condSignals(const void* cond, bool all) = 0;
    // A moving call on a controlled thread waits, with `lock` (the kernel's)
    // held, for the workers and the calls in flight: as waitsForEvent. On
    // the thread that moves time for the controlled ones (a time mover, see
    // the scheduler), it waits until none runs and returns true.
    virtual bool waitsToSettle(std::unique_lock<KitMutex>& lock) = 0;
    // A moving call fired a timer descriptor whose worker may come late: how
    // late (0 on time), and how far into that the moving call lets the other
    // threads run. The moving call, the kernel's lock held; does not block.
    virtual Lateness lateDispatch() { return Lateness(); }

  protected:
    ~Controller() = default;
};

// Attaches and detaches an observer, which must live for the rest of the
// process (a static object): a report already under way may still reach one
// just detached. One thread at a time (VirtualTime's).
void attach(Observer* observer);
void detach(Observer* observer);
// Puts in, or takes out, the one controller; a second one aborts. A
// session's thread.
void setController(Controller* controller);
void clearController(Controller* controller);

namespace detail {
constexpr int kMaxObservers = 4;
extern std::atomic<int> gListening;  // observer slots in use, +kMaxObservers with a controller
extern std::atomic<Observer*> gObservers[kMaxObservers];
extern std::atomic<unsigned> gInterests[kMaxObservers];  // each slot's observer's
extern std::atomic<Controller*> gController;

// Calls `report` on each observer that listens to `interest`.
template <class Report>
inline void each(unsigned interest, Report report) {
    for (int i = 0; i < kMaxObservers; ++i) {
        if ((gInterests[i].load(std::memory_order_acquire) & interest) == 0) continue;
        Observer* observer = gObservers[i].load(std::memory_order_acquire);
        if (observer != nullptr) report(observer);
    }
}
inline Controller* controller() { return gController.load(std::memory_order_acquire); }
}  // namespace detail

// Whether anyone listens: one load. The hooks test it first.
inline bool listened() { return detail::gListening.load(std::memory_order_acquire) != 0; }

namespace detail {
// A report: inside the kit, to the observers that listen to `interest`, then
// to the controller if one is in.
template <class ToObservers, class ToController>
inline void tell(unsigned interest, ToObservers toObservers, ToController toController) {
    const KitScope inside;
    each(interest, toObservers);
    if (Controller* c = controller()) toController(c);
}
inline void toNoController(Controller* /*c*/) {}
}  // namespace detail

// The reports. Each is made inside the kit: what a listener calls meanwhile
// goes straight to the real calls.
inline Grant lockWanted(const LockEvent& event) {
    Grant grant = Grant::kGo;
    detail::tell(
            Observer::kLocks, [&](Observer* o) { o->lockWanted(event); },
            [&](Controller* c) { grant = c->lockWanted(event); });
    return grant;
}
inline void lockDone(const LockEvent& event, int result) {
    detail::tell(
            Observer::kLocks, [&](Observer* o) { o->lockDone(event, result); },
            [&](Controller* c) { c->lockDone(event, result); });
}
inline void lockReleased(const LockEvent& event) {
    detail::tell(
            Observer::kLocks, [&](Observer* o) { o->lockReleased(event); },
            [&](Controller* c) { c->lockReleased(event); });
}
// A condition wait let go of its mutex: the observers hear a release; the
// controller hears of it in the wait itself (condWaits), in one step with
// the wait's start, so that no signal falls between them.
inline void lockReleasedToWait(const LockEvent& event) {
    detail::tell(
            Observer::kLocks, [&](Observer* o) { o->lockReleased(event); }, detail::toNoController);
}
inline void lockMade(const void* mutex) {
    detail::tell(
            Observer::kLocks, [&](Observer* o) { o->lockMade(mutex); },
            [&](Controller* c) { c->lockMade(mutex); });
}
inline void lockEnds(const LockEvent& event) {
    detail::tell(
            Observer::kLocks, [&](Observer* o) { o->lockEnds(event); }, detail::toNoController);
}
inline void threadCreating(ThreadKey child, Born born) {
    detail::tell(
            Observer::kThreads, [&](Observer* o) { o->threadCreating(child, born); },
            [&](Controller* c) { c->threadCreating(child, born); });
}
inline void threadCreated(ThreadKey child, pthread_t handle) {
    const KitScope inside;
    if (Controller* c = detail::controller()) c->threadCreated(child, handle);
}
inline void threadStarts(ThreadKey self) {
    detail::tell(
            Observer::kThreads, [&](Observer* o) { o->threadStarts(self); },
            [&](Controller* c) { c->threadStarts(self); });
}
inline void threadEnds() {
    detail::tell(
            Observer::kThreads, [](Observer* o) { o->threadEnds(); },
            [](Controller* c) { c->threadEnds(); });
}
inline void joining(pthread_t handle, const void* caller) {
    detail::tell(
            Observer::kThreads, [&](Observer* o) { o->joining(handle, caller); },
            [&](Controller* c) { c->joining(handle); });
}
inline void detaching(pthread_t handle) {
    const KitScope inside;
    if (Controller* c = detail::controller()) c->detaching(handle);
}
inline void point(const char* what) {
    const KitScope inside;
    if (Controller* c = detail::controller()) c->point(what);
}
inline bool waitsForEvent(std::unique_lock<KitMutex>& lock) {
    Controller* c = detail::controller();
    return c != nullptr && c->waitsForEvent(lock);
}
inline void eventReady(ThreadKey waiter) {
    if (Controller* c = detail::controller()) c->eventReady(waiter);
}
inline bool sleeps(unsigned us) {
    const KitScope inside;
    Controller* c = detail::controller();
    return c != nullptr && c->sleeps(us);
}
inline void timeMoves() {
    detail::each(Observer::kTime, [](Observer* o) { o->timeMoves(); });
}
inline void fired(const Firing& firing) {
    detail::each(Observer::kTime, [&](Observer* o) { o->fired(firing); });
}
// Whether the calling thread is a controlled one, outside the kit: its waits,
// sleeps and creations are then the controller's.
inline bool callerControlled() {
    if (inKit()) return false;
    Controller* c = detail::controller();
    return c != nullptr && c->controlsCaller();
}
inline int condWaits(const void* cond, const void* mutex, clockid_t clock,
                     const struct timespec* deadline) {
    const KitScope inside;
    Controller* c = detail::controller();
    return c != nullptr ? c->condWaits(cond, mutex, clock, deadline) : -1;
}
inline bool sleepsUntil(clockid_t clock, int64_t untilNs) {
    const KitScope inside;
    Controller* c = detail::controller();
    return c != nullptr && c->sleepsUntil(clock, untilNs);
}
inline int64_t nextDeadlineInNs() {
    Controller* c = detail::controller();
    return c != nullptr ? c->nextDeadlineInNs() : -1;
}
inline void deadlinesCame() {
    if (Controller* c = detail::controller()) c->deadlinesCame();
}
inline void condSignals(const void* cond, bool all) {
    const KitScope inside;
    if (Controller* c = detail::controller()) c->condSignals(cond, all);
}
inline bool waitsToSettle(std::unique_lock<KitMutex>& lock) {
    Controller* c = detail::controller();
    return c != nullptr && c->waitsToSettle(lock);
}
inline Lateness lateDispatch() {
    Controller* c = detail::controller();
    return c != nullptr ? c->lateDispatch() : Lateness();
}
inline bool threadsControlled() {
    Controller* c = detail::controller();
    return c != nullptr && c->controlsThreads();
}

}  // namespace fpt_sync

#endif
