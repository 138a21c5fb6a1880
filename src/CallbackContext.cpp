// The calling thread's dispatch passes, the timer locks taken in their light,
// and the cycle check.
//
// The only thread that holds one timer's lock while it waits for another's is
// one running callbacks: its dispatch passes hold their timers' locks, and a
// callback's call on another timer waits for that timer's lock. So every
// cycle of waits among timer locks is made of such threads, and the last of
// them to start waiting closes it. Each of them, before it waits, publishes
// what it waits for and which locks it holds (its chain of passes), under one
// registry lock, and first follows the published waits from the lock it wants:
// who holds it, what that thread waits for, who holds that, and so on. If the
// trail comes back to a lock of its own, waiting would close a cycle, and it
// fails instead. Looking and publishing happen in one hold of the registry
// lock, so of two threads that meet, one looks first and finds nothing, and
// the other sees it: exactly one of them fails.
#include <pthread.h>
#include <stddef.h>

#include "callback_context.h"
#include "timer_log.h"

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

// One thread from a callback, waiting for a timer's lock. On its stack for as
// long as it waits; its passes stay as they are meanwhile.
struct Wait {
    const Timer* wanted;    // whose mLock it waits for
    DispatchPass* holding;  // its innermost pass: the locks it holds
    Wait* next;
};

pthread_mutex_t gWaitsLock = PTHREAD_MUTEX_INITIALIZER;
Wait* gWaits = nullptr;  // the published waits; guarded by gWaitsLock

// The published wait of the thread whose passes hold `timer`'s lock, or null:
// then a thread outside any callback holds it (it waits for no timer lock), or
// a running callback that waits for none, or nobody any more.
const Wait* holderOf(const Timer* timer) {
    for (const Wait* wait = gWaits; wait != nullptr; wait = wait->next) {
        if (findPass(wait->holding, timer) != nullptr) return wait;
    }
    return nullptr;
}

// Whether waiting as `self` describes closes a cycle. Each hop goes to the one
// thread that holds the lock; a trail longer than the published waits would
// pass one of them twice, a cycle without this thread, which this check never
// lets form.
bool closesCycle(const Wait& self) {
    size_t hopsLeft = 0;
    for (const Wait* wait = gWaits; wait != nullptr; wait = wait->next) ++hopsLeft;
    const Timer* wanted = self.wanted;
    for (;;) {
        if (findPass(self.holding, wanted) != nullptr) return true;
        const Wait* holder = holderOf(wanted);
        if (holder == nullptr || hopsLeft-- == 0) return false;
        wanted = holder->wanted;
    }
}

void unpublish(const Wait* self) {
    for (Wait** link = &gWaits; *link != nullptr; link = &(*link)->next) {
        if (*link == self) {
            *link = self->next;
            return;
        }
    }
}

// Takes `lock`, the mLock of `timer`, from a callback: 0 once held, or -1
// (logged, naming `call`) without waiting when the thread holding it waits,
// directly or through other timers, for a lock this thread's callbacks hold.
int lockFromCallback(const Timer* timer, pthread_mutex_t* lock, const char* call) {
    // Uncontended, the lock costs what it always did.
    if (pthread_mutex_trylock(lock) == 0) return 0;
    Wait self = {timer, tInnermost, nullptr};
    pthread_mutex_lock(&gWaitsLock);
    const bool cycle = closesCycle(self);
    if (!cycle) {
        self.next = gWaits;
        gWaits = &self;
    }
    pthread_mutex_unlock(&gWaitsLock);
    if (cycle) {
        TIMER_LOG(ERROR, "%s: not waiting for timer %p, held by a callback waiting for this thread",
                  call, static_cast<const void*>(timer));
        return -1;
    }
    pthread_mutex_lock(lock);
    // Until here the entry reads as a wait still under way. A trail can reach
    // it, through the locks its passes hold, but not pass through it: the next
    // hop is to the holder of `lock`, which is now this thread, outside any
    // pass, and no other thread's passes can hold it.
    pthread_mutex_lock(&gWaitsLock);
    unpublish(&self);
    pthread_mutex_unlock(&gWaitsLock);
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

TimerLock::TimerLock(const Timer* timer, pthread_mutex_t* lock, const char* call) {
    DispatchPass* const passes = tInnermost;
    if (passes == nullptr) {
        // No callback of any timer runs on this thread: it holds no timer
        // lock, so its wait cannot close a cycle.
        pthread_mutex_lock(lock);
        mLock = lock;
    } else if (findPass(passes, timer) != nullptr) {
        // A callback of this timer: its pass holds the lock already.
    } else if (lockFromCallback(timer, lock, call) == 0) {
        mLock = lock;
    } else {
        mFailed = true;
    }
}

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint
