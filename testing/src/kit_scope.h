// The one guard that keeps the kit out of its own hooks. The kit is linked
// into the test program, so its own lock, wait and thread calls reach the
// program's slots, which point at the hooks while a VirtualTime lives. While
// a KitScope lives on a thread, every hook forwards that thread's calls to
// the real ones, unreported and uncontrolled: the kit's locks (KitMutex,
// KitCondition) hold one for as long as they are held, and the stream holds
// one while it reports, so an observer's own calls (an unwinder's lock, the
// loader's) go straight through too. Includes nothing of the kit's.
#ifndef FINGERPRINT_TIMER_TESTING_KIT_SCOPE_H
#define FINGERPRINT_TIMER_TESTING_KIT_SCOPE_H

#include <pthread.h>
#include <time.h>

#include <chrono>

namespace fpt_sync {

namespace detail {
extern thread_local int tKitDepth;
}

// Whether the calling thread is inside the kit. Any thread; one load.
inline bool inKit() { return detail::tKitDepth > 0; }

class KitScope {
  public:
    KitScope() { ++detail::tKitDepth; }
    ~KitScope() { --detail::tKitDepth; }
    KitScope(const KitScope&) = delete;
    KitScope& operator=(const KitScope&) = delete;
};

// A mutex of the kit's: the calling thread is inside the kit while it holds
// one. For std::lock_guard and std::unique_lock. Any thread.
class KitMutex {
  public:
    void lock() {
        ++detail::tKitDepth;
        pthread_mutex_lock(&mMutex);
    }
    void unlock() {
        pthread_mutex_unlock(&mMutex);
        --detail::tKitDepth;
    }
    pthread_mutex_t* native_handle() { return &mMutex; }

  private:
    pthread_mutex_t mMutex = PTHREAD_MUTEX_INITIALIZER;
};

// A condition variable for a KitMutex, on the monotonic clock. Its waits are
// made with the mutex held, so inside the kit: never the scheduler's.
class KitCondition {
  public:
    KitCondition();
    ~KitCondition() { pthread_cond_destroy(&mCond); }
    KitCondition(const KitCondition&) = delete;
    KitCondition& operator=(const KitCondition&) = delete;

    template <class Lock>
    void wait(Lock& lock) {
        pthread_cond_wait(&mCond, lock.mutex()->native_handle());
    }
    template <class Lock, class Ready>
    void wait(Lock& lock, Ready ready) {
        while (!ready()) wait(lock);
    }
    // False if `most` passed first.
    template <class Lock>
    bool waitFor(Lock& lock, std::chrono::nanoseconds most) {
        return waitUntil(lock, deadlineAfter(most));
    }
    template <class Lock, class Ready>
    bool waitFor(Lock& lock, std::chrono::nanoseconds most, Ready ready) {
        const struct timespec until = deadlineAfter(most);
        while (!ready()) {
            if (!waitUntil(lock, until)) return ready();
        }
        return true;
    }
    void notifyOne() { pthread_cond_signal(&mCond); }
    void notifyAll() { pthread_cond_broadcast(&mCond); }

  private:
    static struct timespec deadlineAfter(std::chrono::nanoseconds most);
    // False once `until` (monotonic) has passed.
    template <class Lock>
    bool waitUntil(Lock& lock, const struct timespec& until) {
        return pthread_cond_timedwait(&mCond, lock.mutex()->native_handle(), &until) == 0;
    }
    pthread_cond_t mCond;
};

}  // namespace fpt_sync

#endif
