// A service's own locks, in a shared library of their own: their calls go
// through this module's import slots, as a HAL's do. (The test program
// itself defines pthread_mutex_unlock for its fault injection, so its own
// unlocks never pass through a slot.)
#ifndef FINGERPRINT_TIMER_TESTS_SERVICE_LOCKS_H
#define FINGERPRINT_TIMER_TESTS_SERVICE_LOCKS_H

#include <pthread.h>

#include <chrono>
#include <mutex>

namespace fpt_service {

// std::mutex's calls, made from this library. Any thread; lock blocks.
class Mutex {
  public:
    void lock();
    bool try_lock();
    void unlock();
    const void* id() { return mMutex.native_handle(); }

  private:
    std::mutex mMutex;
};

class RecursiveMutex {
  public:
    void lock();
    void unlock();
    const void* id() { return mMutex.native_handle(); }

  private:
    std::recursive_mutex mMutex;
};

// What libstdc++'s std::timed_mutex and std::shared_mutex are made of, on
// the pthread calls themselves: libc++ builds both from a mutex and
// condition variables instead.
class TimedMutex {
  public:
    ~TimedMutex();
    void lock();
    bool try_lock_for(std::chrono::milliseconds most);
    void unlock();
    const void* id() { return &mMutex; }

  private:
    pthread_mutex_t mMutex = PTHREAD_MUTEX_INITIALIZER;
};

// An error-checking pthread mutex: its holder's second lock fails with
// EDEADLK. Results as the pthread calls give them.
class ErrorCheckMutex {
  public:
    ErrorCheckMutex();
    ~ErrorCheckMutex();
    int lock();
    int unlock();
    const void* id() { return &mMutex; }

  private:
    pthread_mutex_t mMutex;
};

class SharedMutex {
  public:
    ~SharedMutex();
    void lock();
    bool try_lock();
    void unlock();
    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();
    const void* id() { return &mLock; }

  private:
    pthread_rwlock_t mLock = PTHREAD_RWLOCK_INITIALIZER;
};

}  // namespace fpt_service

#endif
