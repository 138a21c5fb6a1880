// What a thread knows about the callbacks it runs, and how a call takes a
// timer's mLock in that light. Owns the calling thread's dispatch passes and
// TimerLock; calls nothing of Timer but its fields.
//
// A callback runs on the thread that dispatches its timer, with that timer's
// mLock held. The lock is not recursive, so the calls a callback makes on its
// own timer must not take it again, and must see the records of the pass that
// are still to be called: a stop cancels them too, a single-mode start drops
// them, and the destructor releases them. A call on another timer takes that
// timer's lock, and may meet that timer's callback calling back: each would
// wait for the other's lock for ever. Such a call does not wait; it fails
// instead (CallbackContext.cpp says how the ring is seen, and how one closed
// by a destructor, which cannot fail, unwinds).
#ifndef FINGERPRINT_TIMER_CALLBACK_CONTEXT_H
#define FINGERPRINT_TIMER_CALLBACK_CONTEXT_H

#include <pthread.h>

#include <vector>

#include "fingerprint_timer.h"

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

// One dispatch of due records, on the stack of the thread that makes it, for
// as long as its callbacks run. Passes nest when a callback of one timer
// drives another timer's dispatch. The owning thread alone writes a pass. The
// cycle check on other threads reads `timer` and `outer` of a thread's passes
// while that thread waits for a timer's lock, under the check's registry
// lock: a waiting thread changes none of its passes.
struct DispatchPass {
    // Null once a callback destroyed the timer: the pass then calls nothing
    // more, and a new timer built at the same address is not taken for it.
    const Timer* timer;
    std::vector<TimeoutData*>* due;  // the pass's records; an entry is null once out
    DispatchPass* outer;             // the pass this one runs inside, or null
};

// Makes `pass` the calling thread's innermost pass until the matching pop.
FINGERPRINT_TIMER_INTERNAL void pushPass(DispatchPass* pass);
FINGERPRINT_TIMER_INTERNAL void popPass(DispatchPass* pass);

// The innermost pass of `timer` on the calling thread, or null: non-null means
// the calling thread runs one of the timer's callbacks and holds its mLock.
FINGERPRINT_TIMER_INTERNAL DispatchPass* passOf(const Timer* timer);

// The calling thread's innermost pass, or null.
FINGERPRINT_TIMER_INTERNAL DispatchPass* innermostPass();

// Releases, uncalled, the records of `timer`'s passes on this thread that are
// still to be called and match `match`.
template <class Match>
void dropFromPasses(const Timer* timer, Match match) {
    for (DispatchPass* pass = innermostPass(); pass != nullptr; pass = pass->outer) {
        if (pass->timer != timer) continue;
        for (TimeoutData*& timeout : *pass->due) {
            if (timeout != nullptr && match(timeout)) {
                delete timeout;
                timeout = nullptr;
            }
        }
    }
}

// Releases, uncalled, every record of `list` (emptied) and every record of
// `timer`'s passes on this thread still to be called: all that is pending.
FINGERPRINT_TIMER_INTERNAL void releaseEveryPending(const Timer* timer,
                                                    std::vector<TimeoutData*>* list);

// Releases the uncalled records of every pass of `timer` on this thread and
// detaches the passes from it; they end after the running callback returns.
FINGERPRINT_TIMER_INTERNAL void endPasses(const Timer* timer);

// The teardown's waits on `timer` (shutdownWorker's): for its mLock, and for
// its worker to end. Neither fails. From a callback of another timer both are
// part of the cycle check: where such a wait closes a ring, a call waiting in
// the ring gives up instead (-1), so that the ring unwinds. Any thread; block.
FINGERPRINT_TIMER_INTERNAL void lockForTeardown(const Timer* timer, pthread_mutex_t* lock);
FINGERPRINT_TIMER_INTERNAL void joinForTeardown(const Timer* timer, pthread_t worker);

// Holds `timer`'s mLock for a scope, unless the calling thread already holds
// it by running one of the timer's callbacks. Every call a callback may make
// on a timer takes its lock through this, but for the destructor, which takes
// it with lockForTeardown. From a callback of another timer it may fail
// instead of waiting in a ring of waits, at once or once a teardown closing
// the ring says so: check failed() before going on. Any thread; blocks while
// another thread holds the lock.
class FINGERPRINT_TIMER_INTERNAL TimerLock {
  public:
    // `call`: the call's name, for the log line of a failure.
    TimerLock(const Timer* timer, pthread_mutex_t* lock, const char* call);
    ~TimerLock() {
        if (mLock != nullptr) pthread_mutex_unlock(mLock);
    }
    // Nothing is held and the call must change nothing: waiting would have
    // closed a cycle of timer locks.
    bool failed() const { return mFailed; }
    // For a scope whose timer was destroyed under it: the lock is gone.
    void release() { mLock = nullptr; }
    TimerLock(const TimerLock&) = delete;
    TimerLock& operator=(const TimerLock&) = delete;

  private:
    pthread_mutex_t* mLock = nullptr;  // null: nothing to unlock
    bool mFailed = false;
};

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint

#endif  // FINGERPRINT_TIMER_CALLBACK_CONTEXT_H
