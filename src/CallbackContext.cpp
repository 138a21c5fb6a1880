// The calling thread's dispatch passes, the timer locks taken in their light,
// and the cycle check.
//
// The only thread that holds one timer's lock while it waits for another
// timer is one running callbacks: its dispatch passes hold their timers'
// locks, and a callback's call on another timer waits for that timer's lock; a
// destructor called from a callback waits for the other timer's lock and then
// for its worker to end. So every ring of waits among timers is made of such
// threads, and the last of them to start waiting closes it. Each of them,
// before it waits, publishes what it waits for and which locks it holds (its
// chain of passes), under one registry lock, and first follows the published
// waits from the timer it wants: who holds its lock, what that thread waits
// for, who holds that, and so on. If the trail comes back to a lock of its
// own, waiting would close a ring. A call then fails instead. A destructor
// cannot: it tells the first call it met on the trail to give up, and waits;
// that call, which waits in slices of 10 ms, fails at the end of its slice,
// its callback returns, and the ring unwinds. Looking and publishing happen in
// one hold of the registry lock, so of the threads that meet, the last to look
// sees all the others: exactly one call of a ring fails.
#include <pthread.h>
#include <stddef.h>
#include <time.h>

#include <atomic>

#include "callback_context.h"
#include "timer_log.h"

#if defined(__SANITIZE_THREAD__)
#define FINGERPRINT_TIMER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FINGERPRINT_TIMER_TSAN 1
#endif
#endif
#if defined(FINGERPRINT_TIMER_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

namespace {

// Innermost first, linked through DispatchPass::outer. Per thread, so that a
// callback of timer A that calls timer B still takes B's lock.
thread_local DispatchPass* tInnermost = nullptr;

// The innermost pass of `timer` in the chain that starts at `passes`.
DispatchPass* findPass(DispatchPass* passes, const Timer* timer) {
    for (DispatchPass* pass = passes; pass != nullptr; pass = pass->outer) {
        if (pass->timer == timer) return pass;
    }
    return nullptr;
}

// How long a call that may have to give up waits for a lock between two looks
// at whether it must.
constexpr long kGiveUpCheckNs = 10L * 1000 * 1000;

// One thread from a callback, waiting for a timer: for its lock, or (a
// teardown) for its worker to end. On its stack for as long as it waits; its
// passes stay as they are meanwhile.
struct Wait {
    Wait(const Timer* wanted, DispatchPass* holding, bool mayGiveUp)
        : wanted(wanted),
          holding(holding),
          mayGiveUp(mayGiveUp) {}
    const Timer* const wanted;        // whose lock, or whose worker, it waits for
    DispatchPass* const holding;      // its innermost pass: the locks it holds
    const bool mayGiveUp;             // a call, which may fail; a teardown may not
    std::atomic<bool> giveUp{false};  // set, under gWaitsLock, by a teardown
    Wait* next = nullptr;             // guarded by gWaitsLock
};

pthread_mutex_t gWaitsLock = PTHREAD_MUTEX_INITIALIZER;
Wait* gWaits = nullptr;  // the published waits; guarded by gWaitsLock

// The published wait of the thread whose passes hold `timer`'s lock, or null:
// then a thread outside any callback holds it (it waits for no timer lock), or
// a running callback that waits for none, or nobody any more.
Wait* holderOf(const Timer* timer) {
    for (Wait* wait = gWaits; wait != nullptr; wait = wait->next) {
        if (findPass(wait->holding, timer) != nullptr) return wait;
    }
    return nullptr;
}

// Whether waiting as `self` describes closes a ring. Each hop goes to the one
// thread that holds the lock; a trail longer than the published waits would
// pass one of them twice, a ring without this thread, which this check never
// lets form. A wait told to give up ends soon, and the trail with it.
// `*giver`: the first call on the trail that may give up, or null.
bool closesRing(const Wait& self, Wait** giver) {
    size_t hopsLeft = 0;
    for (const Wait* wait = gWaits; wait != nullptr; wait = wait->next) ++hopsLeft;
    *giver = nullptr;
    const Timer* wanted = self.wanted;
    for (;;) {
        if (findPass(self.holding, wanted) != nullptr) return true;
        Wait* holder = holderOf(wanted);
        if (holder == nullptr || holder->giveUp || hopsLeft-- == 0) return false;
        if (*giver == nullptr && holder->mayGiveUp) *giver = holder;
        wanted = holder->wanted;
    }
}

void publish(Wait* self) {
    self->next = gWaits;
    gWaits = self;
}

void unpublish(const Wait* self) {
    pthread_mutex_lock(&gWaitsLock);
    for (Wait** link = &gWaits; *link != nullptr; link = &(*link)->next) {
        if (*link == self) {
            *link = self->next;
            break;
        }
    }
    pthread_mutex_unlock(&gWaitsLock);
}

// Publishes the wait of a teardown, which cannot fail. Where it closes a ring,
// every other member already waits: the first call among them is told to
// give up, so that the ring unwinds. A ring of teardowns alone cannot unwind.
void publishTeardown(Wait* self) {
    pthread_mutex_lock(&gWaitsLock);
    Wait* giver = nullptr;
    const bool ring = closesRing(*self, &giver);
    if (ring && giver != nullptr) giver->giveUp = true;
    publish(self);
    pthread_mutex_unlock(&gWaitsLock);
    if (ring && giver == nullptr) {
        TIMER_LOG(ERROR, "~Timer: waiting for timer %p in a ring of destructors, which never ends",
                  static_cast<const void*>(self->wanted));
    }
}

// Takes `lock` unless CLOCK_MONOTONIC reaches `until` first: 0 once held.
// On the monotonic clock, as a wall-clock step (the network setting the
// time) would stretch a slice on the real-time clock by as far as the clock
// went back, or end every slice at once after a step forward. The build file
// names the C library's call for it.
int lockBeforeMonotonic(pthread_mutex_t* lock, const struct timespec* until) {
#if defined(FINGERPRINT_TIMER_LOCK_MONOTONIC_NP)
    return pthread_mutex_timedlock_monotonic_np(lock, until);
#elif defined(FINGERPRINT_TIMER_LOCK_CLOCKLOCK)
    const int result = pthread_mutex_clocklock(lock, CLOCK_MONOTONIC, until);
#if defined(FINGERPRINT_TIMER_TSAN)
    // ThreadSanitizer's runtime sees this call's lock taken only if told:
    // it intercepts pthread_mutex_timedlock but not pthread_mutex_clocklock,
    // and would take the unlock for one of a lock never held.
    if (result == 0) {
        __tsan_mutex_pre_lock(lock, __tsan_mutex_try_lock);
        __tsan_mutex_post_lock(lock, __tsan_mutex_try_lock, 0);
    }
#endif
    return result;
#else
#error "the build file defines FINGERPRINT_TIMER_LOCK_CLOCKLOCK or FINGERPRINT_TIMER_LOCK_MONOTONIC_NP"
#endif
}

// Waits for `lock` in slices, looking between them whether a teardown told
// `self` to give up: true once held, false once told.
bool lockUnlessToldToGiveUp(pthread_mutex_t* lock, const Wait& self) {
    for (;;) {
        struct timespec until = {};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += kGiveUpCheckNs;
        if (until.tv_nsec >= 1000000000) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000;
        }
        if (lockBeforeMonotonic(lock, &until) == 0) return true;
        if (self.giveUp) return false;
    }
}

void logNotWaiting(const char* call, const Timer* timer) {
    TIMER_LOG(ERROR, "%s: not waiting for timer %p, held by a callback waiting for this thread",
              call, static_cast<const void*>(timer));
}

// Takes `lock`, the mLock of `timer`, from a callback, once a try found it
// held. A call (`call` its name, for the log line): 0 once held, or -1
// (logged) where the thread holding it waits, directly or through other
// timers, for a lock this thread's callbacks hold: at once if this wait would
// close that ring, or as soon as a teardown closing it says so. A teardown
// (`call` null): always 0, and where it closes a ring, a call in it gives up.
// Out of line: the uncontended lock stays as it was, and ThreadSanitizer's
// reports of the orders taken here show this name.
__attribute__((noinline)) int lockFromCallback(const Timer* timer, pthread_mutex_t* lock,
                                               const char* call) {
    Wait self(timer, tInnermost, call != nullptr);
    if (call == nullptr) {
        publishTeardown(&self);
        pthread_mutex_lock(lock);
        unpublish(&self);
        return 0;
    }
    pthread_mutex_lock(&gWaitsLock);
    Wait* giver = nullptr;
    const bool ring = closesRing(self, &giver);
    if (!ring) publish(&self);
    pthread_mutex_unlock(&gWaitsLock);
    if (ring) {
        logNotWaiting(call, timer);
        return -1;
    }
    const bool held = lockUnlessToldToGiveUp(lock, self);
    // Until unpublished the entry reads as a wait still under way. Held, a
    // trail can reach it, through the locks its passes hold, but not pass
    // through it: the next hop is to the holder of `lock`, which is now this
    // thread, outside any pass, and no other thread's passes can hold it.
    unpublish(&self);
    if (!held) {
        logNotWaiting(call, timer);
        return -1;
    }
    return 0;
}

}  // namespace

DispatchPass* innermostPass() { return tInnermost; }

void pushPass(DispatchPass* pass) {
    pass->outer = tInnermost;
    tInnermost = pass;
}

void popPass(DispatchPass* pass) { tInnermost = pass->outer; }

DispatchPass* passOf(const Timer* timer) { return findPass(tInnermost, timer); }

void releaseEveryPending(const Timer* timer, std::vector<TimeoutData*>* list) {
    for (TimeoutData* timeout : *list) delete timeout;
    list->clear();
    dropFromPasses(timer, [](TimeoutData*) { return true; });
}

void endPasses(const Timer* timer) {
    dropFromPasses(timer, [](TimeoutData*) { return true; });
    for (DispatchPass* pass = tInnermost; pass != nullptr; pass = pass->outer) {
        if (pass->timer == timer) pass->timer = nullptr;
    }
}

void lockForTeardown(const Timer* timer, pthread_mutex_t* lock) {
    if (tInnermost == nullptr) {
        pthread_mutex_lock(lock);
    } else if (pthread_mutex_trylock(lock) != 0) {
        lockFromCallback(timer, lock, nullptr);
    }
}

void joinForTeardown(const Timer* timer, pthread_t worker) {
    if (tInnermost == nullptr) {
        pthread_join(worker, nullptr);
        return;
    }
    // It waits for whoever holds `timer`'s lock meanwhile, as a lock would.
    Wait self(timer, tInnermost, false);
    publishTeardown(&self);
    pthread_join(worker, nullptr);
    unpublish(&self);
}

TimerLock::TimerLock(const Timer* timer, pthread_mutex_t* lock, const char* call) {
    DispatchPass* const passes = tInnermost;
    if (passes == nullptr) {
        // No callback of any timer runs on this thread: it holds no timer
        // lock, so its wait cannot close a ring.
        pthread_mutex_lock(lock);
        mLock = lock;
    } else if (findPass(passes, timer) != nullptr) {
        // A callback of this timer: its pass holds the lock already.
    } else if (pthread_mutex_trylock(lock) == 0 || lockFromCallback(timer, lock, call) == 0) {
        // Uncontended, the lock costs a try and nothing more.
        mLock = lock;
    } else {
        mFailed = true;
    }
}

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint
