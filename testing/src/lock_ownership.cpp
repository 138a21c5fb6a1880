#include "lock_ownership.h"

namespace fpt_controlled {

using fpt_sync::LockKind;
using fpt_sync::MutexType;
using fpt_sync::Shape;

void LockOwnership::clear() {
    mMutexes.clear();
    mRwlocks.clear();
}

Relock LockOwnership::relock(int thread, const fpt_sync::LockEvent& event) const {
    if (event.shape == Shape::kMutex) {
        auto it = mMutexes.find(event.lock);
        if (it == mMutexes.end() || it->second.id != thread) return Relock::kNotHeld;
        if (event.kind == LockKind::kTry || event.type != MutexType::kNormal) {
            return Relock::kGoesThrough;
        }
        return event.kind == LockKind::kTimed ? Relock::kWaitsOut : Relock::kSelfDeadlock;
    }
    auto it = mRwlocks.find(event.lock);
    if (it == mRwlocks.end()) return Relock::kNotHeld;
    const bool writes = it->second.writer == thread;
    const bool reads = it->second.readers.count(thread) != 0;
    if (!writes && !reads) return Relock::kNotHeld;
    if (event.kind == LockKind::kTry) return Relock::kGoesThrough;
    if (reads && event.shape == Shape::kReadLock) return Relock::kGoesThrough;
    return event.kind == LockKind::kTimed ? Relock::kWaitsOut : Relock::kSelfDeadlock;
}

bool LockOwnership::free(const void* lock, Shape shape) const {
    if (shape == Shape::kMutex) {
        return mMutexes.count(lock) == 0;
    }
    auto it = mRwlocks.find(lock);
    if (it == mRwlocks.end()) return true;
    return it->second.writer < 0 && (shape == Shape::kReadLock || it->second.readers.empty());
}

void LockOwnership::took(int thread, const fpt_sync::LockEvent& event) {
    if (event.shape == Shape::kMutex) {
        Owner& owner = mMutexes[event.lock];
        owner.id = thread;
        ++owner.depth;
    } else if (event.shape == Shape::kWriteLock) {
        mRwlocks[event.lock].writer = thread;
    } else {
        ++mRwlocks[event.lock].readers[thread];
    }
}

void LockOwnership::released(int thread, const void* lock) {
    if (auto it = mMutexes.find(lock); it != mMutexes.end()) {
        if (--it->second.depth == 0) mMutexes.erase(it);
        return;
    }
    auto it = mRwlocks.find(lock);
    if (it == mRwlocks.end()) return;
    RwHolders& holders = it->second;
    if (holders.writer == thread) {
        holders.writer = -1;
    } else if (auto reader = holders.readers.find(thread);
               reader != holders.readers.end() && --reader->second == 0) {
        holders.readers.erase(reader);
    }
    if (holders.writer < 0 && holders.readers.empty()) mRwlocks.erase(it);
}

void LockOwnership::handedBack(const void* mutex) { mMutexes.erase(mutex); }

std::string LockOwnership::holders(const void* lock,
                                   const std::function<std::string(int)>& name) const {
    if (auto it = mMutexes.find(lock); it != mMutexes.end())
        return "held by " + name(it->second.id);
    auto it = mRwlocks.find(lock);
    if (it == mRwlocks.end()) return "held by nobody";
    if (it->second.writer >= 0) return "held by " + name(it->second.writer) + " (writing)";
    std::string readers;
    for (const auto& [reader, times] : it->second.readers) {
        readers += (readers.empty() ? "" : ", ") + name(reader);
    }
    return "held by " + readers + " (reading)";
}

void LockOwnership::each(const std::function<void(const void*, int, const char*)>& line) const {
    for (const auto& [mutex, owner] : mMutexes) line(mutex, owner.id, "is held by");
    for (const auto& [rwlock, holders] : mRwlocks) {
        if (holders.writer >= 0) line(rwlock, holders.writer, "is written by");
        for (const auto& [reader, times] : holders.readers) line(rwlock, reader, "is read by");
    }
}

}  // namespace fpt_controlled
