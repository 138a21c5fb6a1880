// Timer locks taken from callbacks, and the cycle check.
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

#include "dispatch_pass.h"
#include "timer_lock.h"
#include "timer_log.h"

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

namespace {

// One thread from a callback, waiting for a timer's lock. On its stack for as
// long as it waits; its passes stay as they are meanwhile.
struct Wait {
    const Timer* wanted;          // whose mLock it waits for
    const DispatchPass* holding;  // its innermost pass: the locks it holds
    Wait* next;
};

pthread_mutex_t gWaitsLock = PTHREAD_MUTEX_INITIALIZER;
Wait* gWaits = nullptr;  // the published waits; guarded by gWaitsLock

bool holds(const DispatchPass* passes, const Timer* timer) {
    for (const DispatchPass* pass = passes; pass != nullptr; pass = pass->outer) {
        if (pass->timer == timer) return true;
    }
    return false;
}

// The published wait of the thread whose passes hold `timer`'s lock, or null:
// then a thread outside any callback holds it (it waits for no timer lock), or
// a running callback that waits for none, or nobody any more.
const Wait* holderOf(const Timer* timer) {
    for (const Wait* wait = gWaits; wait != nullptr; wait = wait->next) {
        if (holds(wait->holding, timer)) return wait;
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
        if (holds(self.holding, wanted)) return true;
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

}  // namespace

int lockFromCallback(const Timer* timer, pthread_mutex_t* lock, const char* call) {
    // Uncontended, the lock costs what it always did.
    if (pthread_mutex_trylock(lock) == 0) return 0;
    Wait self = {timer, innermostPass(), nullptr};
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
    // Until here the wait may read as one still under way; harmless: while
    // this thread holds the lock no other thread does, so no trail leads here.
    pthread_mutex_lock(&gWaitsLock);
    unpublish(&self);
    pthread_mutex_unlock(&gWaitsLock);
    return 0;
}

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint
