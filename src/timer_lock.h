// Taking a timer's mLock for a call on it. Callbacks run with their timer's
// lock held, so a callback's call on another timer can meet that timer's
// callback calling back: each would wait for the other's lock for ever. Such a
// call does not wait; it fails instead (see TimerLock.cpp for how the cycle is
// seen).
#ifndef FINGERPRINT_TIMER_TIMER_LOCK_H
#define FINGERPRINT_TIMER_TIMER_LOCK_H

#include <pthread.h>

#include "dispatch_pass.h"
#include "fingerprint_timer.h"

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

// Takes `lock`, the mLock of `timer`, from a callback: 0 once held, or -1
// (logged, naming `call`) without waiting when the thread holding it waits,
// directly or through other timers, for a lock this thread's callbacks hold.
FINGERPRINT_TIMER_INTERNAL int lockFromCallback(const Timer* timer, pthread_mutex_t* lock,
                                                const char* call);

// Holds `timer`'s mLock for a scope, unless the calling thread already holds
// it by running one of the timer's callbacks. Every call a callback may make
// on a timer takes its lock through this. From a callback of another timer it
// may fail instead of waiting in a cycle: check failed() before going on.
class TimerLock {
  public:
    // `call`: the call's name, for the log line of a failure.
    TimerLock(const Timer* timer, pthread_mutex_t* lock, const char* call) {
        if (passOf(timer) != nullptr) return;
        if (innermostPass() == nullptr) {
            // No callback of any timer runs on this thread: it holds no timer
            // lock, so its wait cannot close a cycle.
            pthread_mutex_lock(lock);
            mLock = lock;
        } else if (lockFromCallback(timer, lock, call) == 0) {
            mLock = lock;
        } else {
            mFailed = true;
        }
    }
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

#endif  // FINGERPRINT_TIMER_TIMER_LOCK_H
