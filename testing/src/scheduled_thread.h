// A thread as the controlled scheduler keeps it: what it waits for, and what
// the strategies read to choose. Every field is guarded by the scheduler's
// lock. Internal to the scheduler's units.
#ifndef FINGERPRINT_TIMER_TESTING_SCHEDULED_THREAD_H
#define FINGERPRINT_TIMER_TESTING_SCHEDULED_THREAD_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <string>

#include "call_sites.h"
#include "kit_abort.h"
#include "sync_events.h"

namespace fpt_controlled {

enum class Wait { kNone, kLock, kJoin, kEvent, kCond, kSettle, kEnded };

enum class Kind { kCaller, kWorker, kSpawned };

struct Thread {
    int id = 0;
    std::string name;  // its stable name, where the report names know none
    // Set on its first turn: what the report names know it by.
    bool entered = false;
    const void* nameRecord = nullptr;  // fpt_names::ThreadRecordRef
    Kind kind = Kind::kCaller;
    fpt_sync::ThreadKey key = nullptr;  // a worker's or a spawned one's, as the stream names it
    Wait wait = Wait::kNone;
    const void* lock = nullptr;                       // kLock: the lock it waits for
    fpt_sync::Shape shape = fpt_sync::Shape::kMutex;  // kLock: how it wants it
    int joins = -1;                                   // kJoin: the thread it waits for
    bool woken = false;          // kEvent: a descriptor became readable; kCond: signalled
    const void* cond = nullptr;  // kCond: the condition variable it waits on
    // kCond, kLock: a wait with a deadline. kSlice: the library's give-up
    // slice, which ends only after every other deadline and a settling.
    enum class Deadline { kNone, kWait, kSlice } deadline = Deadline::kNone;
    bool timedOut = false;  // ... ended by the scheduler, not by a signal or a grant
    // kWait on virtual time (under a time mover): the wait ends by timing
    // out only once `clock` reads `untilNs`; else where nothing else can run.
    bool onTimeline = false;
    clockid_t clock = CLOCK_MONOTONIC;
    int64_t untilNs = 0;
    uint64_t waitOrder = 0;  // kCond, kLock with a deadline: the earliest times out first
    uint64_t priority = 0;   // PCT
    uint64_t handle = 0;     // its pthread_t, for joins
    fpt_sync::KitCondition turn;
    pthread_t real = pthread_t();  // a caller thread, joined by run()
    // Where its latest blocking wait (a lock, a join, a condition) was made,
    // for a deadlock report: raw frames, and the library's call it was in.
    fpt_sites::Frames waitFrames;
    fpt_virtual::CallInside waitCall;
};

}  // namespace fpt_controlled

#endif
