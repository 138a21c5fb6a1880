// Out of line, so that each call is this library's own.
#include "service_locks.h"

namespace fpt_service {

void Mutex::lock() { mMutex.lock(); }
bool Mutex::try_lock() { return mMutex.try_lock(); }
void Mutex::unlock() { mMutex.unlock(); }

void RecursiveMutex::lock() { mMutex.lock(); }
void RecursiveMutex::unlock() { mMutex.unlock(); }

void TimedMutex::lock() { mMutex.lock(); }
bool TimedMutex::try_lock_for(std::chrono::milliseconds most) { return mMutex.try_lock_for(most); }
void TimedMutex::unlock() { mMutex.unlock(); }

void SharedMutex::lock() { mMutex.lock(); }
bool SharedMutex::try_lock() { return mMutex.try_lock(); }
void SharedMutex::unlock() { mMutex.unlock(); }
void SharedMutex::lock_shared() { mMutex.lock_shared(); }
bool SharedMutex::try_lock_shared() { return mMutex.try_lock_shared(); }
void SharedMutex::unlock_shared() { mMutex.unlock_shared(); }

}  // namespace fpt_service
