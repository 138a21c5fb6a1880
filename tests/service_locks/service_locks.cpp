// Out of line, so that each call is this library's own.
#include "service_locks.h"

#include <time.h>

namespace fpt_service {

// Thin wrappers that forward each operation to a standard mutex, a pthread mutex or a pthread
// read-write lock; the try calls turn the result into a bool, and only ErrorCheckMutex hands back
// error codes.
void Mutex::lock() { mMutex.lock(); }
bool Mutex::try_lock() { return mMutex.try_lock(); }
void Mutex::unlock() { mMutex.unlock(); }

void RecursiveMutex::lock() { mMutex.lock(); }
void RecursiveMutex::unlock() { mMutex.unlock(); }

// No thread may still hold the mutex here: destroying a locked one is undefined.
TimedMutex::~TimedMutex() { pthread_mutex_destroy(&mMutex); }
void TimedMutex::lock() { pthread_mutex_lock(&mMutex); }
// On the real-time clock: pthread_mutex_timedlock, which ThreadSanitizer
// intercepts (pthread_mutex_clocklock it does not).
bool TimedMutex::try_lock_for(std::chrono::milliseconds most) {
    struct timespec until = {};
    clock_gettime(CLOCK_REALTIME, &until);
    // Summed in nanoseconds, then split, since tv_nsec must stay below one second: 900000000 ns
    // plus 250 ms is 1150000000, which carries 1 s and leaves 150000000.
    const long long ns = until.tv_nsec + static_cast<long long>(most.count()) * 1000000;
    until.tv_sec += static_cast<time_t>(ns / 1000000000);
    until.tv_nsec = static_cast<long>(ns % 1000000000);
    // A free mutex is taken even if the deadline has passed; any error, not just a timeout, gives
    // false.
    return pthread_mutex_timedlock(&mMutex, &until) == 0;
}
void TimedMutex::unlock() { pthread_mutex_unlock(&mMutex); }

ErrorCheckMutex::ErrorCheckMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&mMutex, &attributes);
    // The initialized mutex no longer needs its attributes.
    pthread_mutexattr_destroy(&attributes);
}
ErrorCheckMutex::~ErrorCheckMutex() { pthread_mutex_destroy(&mMutex); }
int ErrorCheckMutex::lock() { return pthread_mutex_lock(&mMutex); }
int ErrorCheckMutex::unlock() { return pthread_mutex_unlock(&mMutex); }

SharedMutex::~SharedMutex() { pthread_rwlock_destroy(&mLock); }
void SharedMutex::lock() { pthread_rwlock_wrlock(&mLock); }
bool SharedMutex::try_lock() { return pthread_rwlock_trywrlock(&mLock) == 0; }
void SharedMutex::unlock() { pthread_rwlock_unlock(&mLock); }
void SharedMutex::lock_shared() { pthread_rwlock_rdlock(&mLock); }
bool SharedMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&mLock) == 0; }
// The same call releases either mode, read or write.
void SharedMutex::unlock_shared() { pthread_rwlock_unlock(&mLock); }

}  // namespace fpt_service
