// Who holds which lock, as the controlled scheduler grants them: mutexes
// (with a recursive one's depth), read-write locks (one writer, or readers),
// and a condition wait's hand-back of its mutex. One rule for a holder that
// locks again, by the mutex's type. Threads are the scheduler's ids. Guarded
// by the scheduler's lock; calls nothing of the kit's.
#ifndef FINGERPRINT_TIMER_TESTING_LOCK_OWNERSHIP_H
#define FINGERPRINT_TIMER_TESTING_LOCK_OWNERSHIP_H

#include <functional>
#include <map>
#include <string>

#include "sync_events.h"

namespace fpt_controlled {

// What a lock call of a thread that holds the lock already comes to.
enum class Relock {
    kNotHeld,       // the caller holds nothing of it: an ordinary wait
    kGoesThrough,   // the real call does not wait: a recursive mutex counts, an
                    // error-checking one fails with EDEADLK, a try fails with EBUSY,
                    // readers read again
    kSelfDeadlock,  // the real call would wait for ever: a normal mutex, a write lock
    kWaitsOut,      // a timed lock of what it holds: it can only time out
};

class LockOwnership {
  public:
    void clear();

    // The rule for `thread`'s call `event` on a lock it may hold already.
    Relock relock(int thread, const fpt_sync::LockEvent& event) const;
    // Whether the lock could be taken as `shape` now without waiting.
    bool free(const void* lock, fpt_sync::Shape shape) const;
    // The real call took it.
    void took(int thread, const fpt_sync::LockEvent& event);
    // `thread` let go of one hold of `lock`.
    void released(int thread, const void* lock);
    // A condition wait let go of its mutex whole.
    void handedBack(const void* mutex);

    // "held by w0", "held by t0, t1 (reading)", "nobody".
    std::string holders(const void* lock, const std::function<std::string(int)>& name) const;
    // Each hold, for a report: `line(lock, holder, verb)` with verb "is held
    // by", "is written by" or "is read by".
    void each(const std::function<void(const void*, int, const char*)>& line) const;

  private:
    struct Owner {
        int id = -1;
        int depth = 0;  // a recursive mutex taken again by its holder
    };
    struct RwHolders {
        int writer = -1;
        std::map<int, int> readers;  // thread -> times held
    };
    std::map<const void*, Owner> mMutexes;
    std::map<const void*, RwHolders> mRwlocks;
};

}  // namespace fpt_controlled

#endif
