// The controlled scheduler. One token: only the thread that holds it runs.
// At each sync point the holder asks the strategy for the next thread among
// the runnable ones and hands the token over (or keeps it). A thread waiting
// for a mutex held by another, for a join of a live thread or for a
// descriptor with nothing readable is not runnable. When nothing is
// runnable the run is either over (every caller has ended and every worker
// waits for its descriptors: the token is put down, and a firing picks it up
// again through eventReady) or deadlocked (someone waits for a mutex or a
// join), which is reported, never waited out.
//
// The library's mutexes stay real: the scheduler lets a thread past a lock's
// sync point only when no controlled thread holds the mutex, so the real
// lock that follows never blocks.
//
// It sees the threads only through the sync-event stream, to which a
// Session attaches it; it calls nothing of the kit's but its abort.
#include "controlled_scheduler.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>

#include "kit_abort.h"
#include "process_locks.h"
#include "sync_events.h"

namespace fpt_controlled {

namespace {

// The trace keeps this many of its latest segments.
constexpr size_t kTraceSegments = 48;

enum class Wait { kNone, kMutex, kRwlock, kJoin, kEvent, kCond, kSettle, kEnded };

enum class Kind { kCaller, kWorker, kSpawned };

struct Thread {
    int id = 0;
    std::string name;
    Kind kind = Kind::kCaller;
    fpt_sync::ThreadKey key = nullptr;  // a worker's or a spawned one's, as the stream names it
    Wait wait = Wait::kNone;
    const void* mutex = nullptr;  // kMutex, kRwlock: the lock it waits for
    bool exclusive = false;       // Wait::kRwlock: for writing
    int joins = -1;               // Wait::kJoin: the thread it waits for
    bool woken = false;           // kEvent: a descriptor became readable; kCond: signalled
    const void* cond = nullptr;   // Wait::kCond: the condition variable it waits on
    bool timed = false;           // kCond, kMutex: a wait with a deadline (a timed lock's slice)
    bool timedOut = false;        // ... ended by the scheduler, not by a signal or a grant
    uint64_t waitOrder = 0;       // Wait::kCond: signals wake the earliest waiter first
    uint64_t priority = 0;        // PCT
    uint64_t handle = 0;          // its pthread_t, for joins
    std::condition_variable turn;
    pthread_t real = pthread_t();  // a caller thread, joined by run()
};

// Everything below is guarded by gMutex. The kernel's lock may be held while
// taking it (eventReady, waitsForEvent), never the other way round.
std::mutex gMutex;
const fpt_virtual::KitsOwnLock kSchedulerLock(gMutex.native_handle());
std::condition_variable gIdle;     // the token was put down, or a thread ended
std::atomic<bool> gActive{false};  // written under gMutex, read anywhere
Options gOptions;
FailureHandler gOnFailure = nullptr;
Random gRandom;
std::vector<std::unique_ptr<Thread>> gThreads;  // by id
std::map<fpt_sync::ThreadKey, int> gByKey;      // the latest thread of each key
int gWorkersNamed = 0;                          // workers named w0, w1, ... so far
int gSpawnedNamed = 0;                          // other threads named t0, t1, ... so far
uint64_t gWaitOrder = 0;                        // condition waits begun so far
std::map<const void*, std::string> gCondNames;  // named by the order of first use
int gRunning = -1;                              // the token's holder, -1 when put down
uint64_t gSteps = 0;
uint64_t gChoices = 0;  // steps with more than one runnable thread
struct Owner {
    int id = -1;
    int depth = 0;  // a recursive mutex taken again by its holder
};
std::map<const void*, Owner> gOwners;  // mutex -> holding thread
// A read-write lock's holders: one writer, or readers (thread -> times held).
struct RwHolders {
    int writer = -1;
    std::map<int, int> readers;
};
std::map<const void*, RwHolders> gRwlocks;
std::map<const void*, std::string> gMutexNames;
int gUnnamedMutexes = 0;
int gTimerLocks = 0;              // timers' locks made in this session
std::vector<std::string> gTrace;  // segments "thread: point point ..."
int gTraced = -1;                 // whose segment is the last
uint64_t gTraceDropped = 0;
thread_local Thread* tSelf = nullptr;

// How deep the calling thread is in the scheduler's own code. Its mutex and
// condition variables reach the process's hooks like any other, and there
// they must stay the real calls: the scheduler is not its own client.
thread_local int tInside = 0;
struct Inside {
    Inside() { ++tInside; }
    ~Inside() { --tInside; }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
};
// gMutex taken, inside (the lock released first, the mark last).
struct Locked : Inside {
    std::unique_lock<std::mutex> lock{gMutex};
};

std::string condName(const void* cond) {
    auto it = gCondNames.find(cond);
    if (it != gCondNames.end()) return it->second;
    std::string name = "condition variable #" + std::to_string(gCondNames.size() + 1);
    gCondNames[cond] = name;
    return name;
}

// A mutex nobody named is named by the order it was first seen in, not by
// its address, so that a replay prints the same report.
std::string mutexName(const void* mutex) {
    auto it = gMutexNames.find(mutex);
    if (it != gMutexNames.end()) return it->second;
    std::string name = "unnamed mutex #" + std::to_string(++gUnnamedMutexes);
    gMutexNames[mutex] = name;
    return name;
}

void traceLocked(const Thread& thread, const std::string& what) {
    if (gTraced != thread.id || gTrace.empty()) {
        if (gTrace.size() == kTraceSegments) {
            gTrace.erase(gTrace.begin());
            ++gTraceDropped;
        }
        gTrace.push_back(thread.name + ":");
        gTraced = thread.id;
    }
    gTrace.back() += " " + what;
}

std::string traceLocked() {
    std::string text;
    if (gTraceDropped > 0) text += "  (" + std::to_string(gTraceDropped) + " earlier segments)\n";
    for (const std::string& segment : gTrace) text += "  " + segment + "\n";
    return text;
}

bool runnable(const Thread& thread) {
    switch (thread.wait) {
        case Wait::kNone: return true;
        case Wait::kMutex: return gOwners.count(thread.mutex) == 0;
        case Wait::kRwlock: {
            auto it = gRwlocks.find(thread.mutex);
            if (it == gRwlocks.end()) return true;
            return it->second.writer < 0 && (!thread.exclusive || it->second.readers.empty());
        }
        case Wait::kJoin: return gThreads[thread.joins]->wait == Wait::kEnded;
        case Wait::kEvent:  // a descriptor became readable
        case Wait::kCond:   // signalled, or timed out
            return thread.woken;
        case Wait::kSettle:  // only when nothing else can run
        case Wait::kEnded: return false;
    }
    return false;
}

std::string describe(const Thread& thread) {
    std::string line = thread.name + ": ";
    switch (thread.wait) {
        case Wait::kNone: return line + "runnable";
        case Wait::kMutex: {
            auto owner = gOwners.find(thread.mutex);
            return line + (thread.timed ? "waits (timed) for " : "waits for ") +
                   mutexName(thread.mutex) + ", held by " +
                   (owner == gOwners.end() ? "nobody" : gThreads[owner->second.id]->name);
        }
        case Wait::kRwlock: {
            std::string holders;
            auto it = gRwlocks.find(thread.mutex);
            if (it != gRwlocks.end() && it->second.writer >= 0) {
                holders = gThreads[it->second.writer]->name + " (writing)";
            } else if (it != gRwlocks.end()) {
                for (const auto& [reader, times] : it->second.readers) {
                    holders += (holders.empty() ? "" : ", ") + gThreads[reader]->name;
                }
                holders += " (reading)";
            }
            return line + "waits to " + (thread.exclusive ? "write" : "read") + " " +
                   mutexName(thread.mutex) + ", held by " + holders;
        }
        case Wait::kJoin: return line + "joins " + gThreads[thread.joins]->name;
        case Wait::kEvent: return line + "waits for its descriptors (idle)";
        case Wait::kCond:
            return line + "waits on " + condName(thread.cond) +
                   (thread.woken ? " (signalled)" : ", which no thread signals");
        case Wait::kSettle:
            return line +
                   "moves time, waiting for the timers' workers to be idle and for every other "
                   "thread's call of the library to return";
        case Wait::kEnded: return line + "ended";
    }
    return line;
}

[[noreturn]] void failLocked(const std::string& what) {
    std::string report = what + " (scheduler seed " + std::to_string(gOptions.seed) + ", step " +
                         std::to_string(gSteps) + ")\nthreads:\n";
    for (const auto& thread : gThreads) {
        if (thread->wait != Wait::kEnded) report += "  " + describe(*thread) + "\n";
    }
    for (const auto& [mutex, owner] : gOwners) {
        report += "  " + mutexName(mutex) + " is held by " + gThreads[owner.id]->name + "\n";
    }
    for (const auto& [rwlock, holders] : gRwlocks) {
        if (holders.writer >= 0) {
            report += "  " + mutexName(rwlock) + " is written by " +
                      gThreads[holders.writer]->name + "\n";
        }
        for (const auto& [reader, times] : holders.readers) {
            report += "  " + mutexName(rwlock) + " is read by " + gThreads[reader]->name + "\n";
        }
    }
    report += "schedule (latest last):\n" + traceLocked();
    if (gOnFailure != nullptr) gOnFailure(report);
    static_cast<void>(fprintf(stderr, "%s", report.c_str()));
    static_cast<void>(fflush(stderr));
    abort();
}

// A strategy: which of the runnable threads goes on at a step. Both draw
// from the session's one Random, so a seed fixes every choice.
class Chooser {
  public:
    // `candidates`, one or more, in the order of their ids; gMutex held.
    virtual Thread* choose(const std::vector<Thread*>& candidates) = 0;

  protected:
    ~Chooser() = default;
};

// Each runnable thread equally likely at every step.
class Uniform : public Chooser {
  public:
    Thread* choose(const std::vector<Thread*>& candidates) override {
        return candidates[gRandom.below(candidates.size())];
    }
};

// PCT: the runnable thread of the highest priority goes on; at each change
// point the thread that holds the token drops below every initial priority,
// the later change points lower still.
class Pct : public Chooser {
  public:
    // The depth - 1 change points, among the first `expectedChoices`
    // choices; drawn before any thread is registered.
    void start(const Options& options) {
        mChangePoints.clear();
        mChangesMade = 0;
        for (int i = 1; i < options.depth; ++i) {
            mChangePoints.push_back(1 +
                                    gRandom.below(std::max<uint64_t>(options.expectedChoices, 1)));
        }
        std::sort(mChangePoints.begin(), mChangePoints.end());
    }

    Thread* choose(const std::vector<Thread*>& candidates) override {
        while (mChangesMade < static_cast<int>(mChangePoints.size()) &&
               gChoices >= mChangePoints[mChangesMade] && gRunning >= 0) {
            gThreads[gRunning]->priority = mChangePoints.size() - mChangesMade;
            ++mChangesMade;
        }
        return *std::max_element(candidates.begin(), candidates.end(),
                                 [](const Thread* a, const Thread* b) {
                                     return a->priority < b->priority ||
                                            (a->priority == b->priority && a->id > b->id);
                                 });
    }

  private:
    std::vector<uint64_t> mChangePoints;  // choices at which the holder's priority drops
    int mChangesMade = 0;
};

Uniform gUniform;
Pct gPct;
Chooser* gChooser = &gPct;  // the session's

// The strategy's choice among the runnable threads; null if none is. Where
// none is but some wait in a timed lock, the slice of one of them ends: only
// then, as no time passes while anything else can run.
Thread* chooseLocked() {
    std::vector<Thread*> candidates;
    for (const auto& thread : gThreads) {
        if (runnable(*thread)) candidates.push_back(thread.get());
    }
    bool timingOut = false;
    if (candidates.empty()) {
        // When nothing else can run, time passes for the waits that have a
        // deadline, a condition variable's, the earliest begun first; else a
        // moving call looks again; else a timed lock's slice may end (the
        // library's give-up, which a teardown's mark may be waiting for).
        Thread* timedOut = nullptr;
        Thread* settling = nullptr;
        for (const auto& thread : gThreads) {
            if (thread->wait == Wait::kCond && thread->timed && !thread->woken &&
                (timedOut == nullptr || thread->waitOrder < timedOut->waitOrder)) {
                timedOut = thread.get();
            }
            if (thread->wait == Wait::kSettle && settling == nullptr) settling = thread.get();
        }
        if (timedOut != nullptr) {
            timedOut->woken = true;
            timedOut->timedOut = true;
            candidates.push_back(timedOut);
        } else if (settling != nullptr) {
            candidates.push_back(settling);
        } else {
            for (const auto& thread : gThreads) {
                if (thread->wait == Wait::kMutex && thread->timed)
                    candidates.push_back(thread.get());
            }
            timingOut = true;
        }
        if (candidates.empty()) return nullptr;
    }
    if (++gSteps > gOptions.maxSteps) {
        failLocked("livelock: more than " + std::to_string(gOptions.maxSteps) +
                   " scheduling steps");
    }
    // Only choices count: a step with one runnable thread decides nothing.
    if (candidates.size() > 1) ++gChoices;
    Thread* chosen = gChooser->choose(candidates);
    if (timingOut) chosen->timedOut = true;
    return chosen;
}

void giveLocked(Thread* next) {
    gRunning = next->id;
    next->turn.notify_one();
}

// The token goes to the strategy's choice, or is put down when nothing can
// run; that is a deadlock if a thread waits for a mutex or a join.
void handOffLocked() {
    Thread* next = chooseLocked();
    if (next != nullptr) {
        giveLocked(next);
        return;
    }
    for (const auto& thread : gThreads) {
        if (thread->wait == Wait::kMutex || thread->wait == Wait::kRwlock ||
            thread->wait == Wait::kJoin || thread->wait == Wait::kCond) {
            failLocked("deadlock: no controlled thread can run");
        }
    }
    gRunning = -1;
    gIdle.notify_all();
}

// The calling thread's turn ends: the chosen thread runs (it may be this one
// again). Returns when the token is back.
void switchLocked(std::unique_lock<std::mutex>& lock, Thread* self) {
    handOffLocked();
    self->turn.wait(lock, [self] { return gRunning == self->id; });
}

Thread* addLocked(const std::string& name, Kind kind = Kind::kCaller) {
    auto thread = std::make_unique<Thread>();
    thread->id = static_cast<int>(gThreads.size());
    thread->name = name;
    thread->kind = kind;
    // Distinct initial priorities above every lowered one.
    thread->priority = gOptions.depth + 1 + gRandom.below(1ULL << 32) * 64 + thread->id;
    gThreads.push_back(std::move(thread));
    return gThreads.back().get();
}

Thread* byHandle(pthread_t handle) {
    for (const auto& thread : gThreads) {
        if (thread->handle == static_cast<uint64_t>(handle) && thread->wait != Wait::kEnded) {
            return thread.get();
        }
    }
    return nullptr;
}

// A sync point of `self` with gMutex held.
void pointLocked(std::unique_lock<std::mutex>& lock, Thread* self, const std::string& what) {
    traceLocked(*self, what);
    switchLocked(lock, self);
}

// Waits with `wait` set until runnable and chosen.
void blockLocked(std::unique_lock<std::mutex>& lock, Thread* self) {
    while (!runnable(*self)) {
        switchLocked(lock, self);
        // Chosen while waiting to settle: nothing else could run.
        if (self->wait == Wait::kSettle) break;
    }
    self->wait = Wait::kNone;
}

// Whether a thread other than `self` can run, or a timed wait can end.
bool othersCanGoOnLocked(const Thread* self) {
    for (const auto& thread : gThreads) {
        if (thread.get() == self) continue;
        if (runnable(*thread)) return true;
        if (thread->wait == Wait::kCond && thread->timed && !thread->woken) return true;
    }
    return false;
}

// Whether the calling thread is controlled; gMutex held.
bool on() { return tSelf != nullptr && gActive; }

// The new thread's first act: blocks until it is chosen to run.
void enter(Thread* self) {
    Locked locked;
    std::unique_lock<std::mutex>& lock = locked.lock;
    tSelf = self;
    self->turn.wait(lock, [self] { return gRunning == self->id; });
}

// A controlled thread's last act: never chosen again, joiners may go on.
void leave() {
    Thread* self = tSelf;
    if (self == nullptr) return;
    const Locked lock;
    tSelf = nullptr;
    traceLocked(*self, "ends");
    self->wait = Wait::kEnded;
    handOffLocked();
    gIdle.notify_all();
}

// A sync point of the calling thread, named `what`: the strategy may let
// another thread run first. Does nothing on a thread it does not control.
void point(const std::string& what) {
    Thread* self = tSelf;
    if (self == nullptr) return;
    Locked locked;
    std::unique_lock<std::mutex>& lock = locked.lock;
    if (!gActive) return;
    pointLocked(lock, self, what);
}

// Whether `mutex` may be taken again by its holder. The scheduler keeps no
// attributes of its own: glibc's record says; elsewhere it is assumed, and a
// mutex that is not hangs its holder for real (named after kHungAfter).
bool recursive(const void* mutex) {
#if defined(__GLIBC__)
    const auto* record = static_cast<const pthread_mutex_t*>(mutex);
    return (record->__data.__kind & 3) == PTHREAD_MUTEX_RECURSIVE_NP;
#else
    static_cast<void>(mutex);
    return true;
#endif
}

// The scheduler's view of the sync-event stream: where a controlled thread
// may give way, and what it waits for. Only the controlled threads count,
// and nothing the scheduler itself does (tInside).
class Scheduler : public fpt_sync::Observer {
  public:
    void lockWanted(const void* mutex) override {
        Thread* self = tSelf;
        if (self == nullptr || tInside > 0) return;
        Locked locked;
        std::unique_lock<std::mutex>& lock = locked.lock;
        if (!gActive) return;
        pointLocked(lock, self, "lock(" + mutexName(mutex) + ")");
        auto owner = gOwners.find(mutex);
        if (owner != gOwners.end() && owner->second.id == self->id) {
            if (recursive(mutex)) return;
            failLocked("deadlock: " + self->name + " locks " + mutexName(mutex) +
                       ", which it holds already");
        }
        if (owner != gOwners.end()) {
            self->wait = Wait::kMutex;
            self->mutex = mutex;
            blockLocked(lock, self);
        }
    }

    // As lockWanted, but a held mutex is waited for until granted or until
    // the slice is chosen to end (chooseLocked).
    bool lockWantedTimed(const void* mutex) override {
        Thread* self = tSelf;
        if (self == nullptr || tInside > 0) return false;
        Locked locked;
        std::unique_lock<std::mutex>& lock = locked.lock;
        if (!gActive) return false;
        pointLocked(lock, self, "timedlock(" + mutexName(mutex) + ")");
        auto owner = gOwners.find(mutex);
        if (owner != gOwners.end() && owner->second.id == self->id) {
            if (recursive(mutex)) return false;
            failLocked("deadlock: " + self->name + " locks " + mutexName(mutex) +
                       ", which it holds already");
        }
        if (owner == gOwners.end()) return false;
        self->wait = Wait::kMutex;
        self->mutex = mutex;
        self->timed = true;
        self->timedOut = false;
        while (!runnable(*self) && !self->timedOut) switchLocked(lock, self);
        const bool timedOut = !runnable(*self);
        self->wait = Wait::kNone;
        self->timed = false;
        self->timedOut = false;
        if (timedOut) traceLocked(*self, "timed out");
        return timedOut;
    }

    void lockTaken(const void* mutex) override { own(mutex); }

    void lockTrying(const void* mutex) override {
        Thread* self = tSelf;
        if (self == nullptr || tInside > 0) return;
        Locked locked;
        std::unique_lock<std::mutex>& lock = locked.lock;
        if (gActive) pointLocked(lock, self, "trylock(" + mutexName(mutex) + ")");
    }

    void lockTried(const void* mutex, bool taken) override {
        Thread* self = tSelf;
        if (self == nullptr || tInside > 0) return;
        if (taken) {
            own(mutex);
            return;
        }
        const Locked lock;
        if (gActive) traceLocked(*self, "busy");
    }

    // The owner is released before the point: a waiter may run right after an
    // unlock.
    void lockReleased(const void* mutex) override {
        Thread* self = tSelf;
        if (self == nullptr || tInside > 0) return;
        Locked locked;
        std::unique_lock<std::mutex>& lock = locked.lock;
        if (!gActive) return;
        auto owner = gOwners.find(mutex);
        if (owner != gOwners.end() && --owner->second.depth == 0) gOwners.erase(owner);
        pointLocked(lock, self, "unlock(" + mutexName(mutex) + ")");
    }

    // The rest of the process's mutexes are mutexes like the library's.
    // The library made a timer's lock: named by the order of making, so
    // that a report tells the timer's lock from the service's.
    void lockMade(const void* mutex) override {
        if (tInside > 0) return;
        const Locked lock;
        if (gActive) gMutexNames[mutex] = "timer lock #" + std::to_string(++gTimerLocks);
    }

    // Where the session asks for them.
    void mutexWanted(const void* mutex) override {
        if (gOptions.processLocks) lockWanted(mutex);
    }
    void mutexTaken(const void* mutex) override {
        if (gOptions.processLocks) lockTaken(mutex);
    }
    void mutexTrying(const void* mutex) override {
        if (gOptions.processLocks) lockTrying(mutex);
    }
    void mutexTried(const void* mutex, bool taken) override {
        if (gOptions.processLocks) lockTried(mutex, taken);
    }
    void mutexReleased(const void* mutex) override {
        if (gOptions.processLocks) lockReleased(mutex);
    }

    void rwlockWanted(const void* rwlock, bool exclusive) override {
        Thread* self = tSelf;
        if (self == nullptr || tInside > 0 || !gOptions.processLocks) return;
        Locked locked;
        std::unique_lock<std::mutex>& lock = locked.lock;
        if (!gActive) return;
        pointLocked(lock, self, (exclusive ? "wrlock(" : "rdlock(") + mutexName(rwlock) + ")");
        self->wait = Wait::kRwlock;
        self->mutex = rwlock;
        self->exclusive = exclusive;
        auto it = gRwlocks.find(rwlock);
        if (it != gRwlocks.end() &&
            (it->second.writer == self->id || (exclusive && it->second.readers.count(self->id)))) {
            failLocked("deadlock: " + self->name + " waits for " + mutexName(rwlock) +
                       ", which it holds already");
        }
        if (runnable(*self)) {
            self->wait = Wait::kNone;
            return;
        }
        blockLocked(lock, self);
    }

    void rwlockTaken(const void* rwlock, bool exclusive) override {
        Thread* self = tSelf;
        if (self == nullptr || tInside > 0 || !gOptions.processLocks) return;
        const Locked lock;
        if (!gActive) return;
        RwHolders& holders = gRwlocks[rwlock];
        if (exclusive) {
            holders.writer = self->id;
        } else {
            ++holders.readers[self->id];
        }
    }

    void rwlockTrying(const void* rwlock, bool exclusive) override {
        Thread* self = tSelf;
        if (self == nullptr || tInside > 0 || !gOptions.processLocks) return;
        Locked locked;
        std::unique_lock<std::mutex>& lock = locked.lock;
        if (gActive) {
            pointLocked(lock, self,
                        (exclusive ? "trywrlock(" : "tryrdlock(") + mutexName(rwlock) + ")");
        }
    }

    void rwlockTried(const void* rwlock, bool exclusive, bool taken) override {
        if (taken) rwlockTaken(rwlock, exclusive);
    }

    void rwlockReleased(const void* rwlock) override {
        Thread* self = tSelf;
        if (self == nullptr || tInside > 0 || !gOptions.processLocks) return;
        Locked locked;
        std::unique_lock<std::mutex>& lock = locked.lock;
        if (!gActive) return;
        auto it = gRwlocks.find(rwlock);
        if (it != gRwlocks.end()) {
            RwHolders& holders = it->second;
            if (holders.writer == self->id) {
                holders.writer = -1;
            } else if (auto reader = holders.readers.find(self->id);
                       reader != holders.readers.end() && --reader->second == 0) {
                holders.readers.erase(reader);
            }
            if (holders.writer < 0 && holders.readers.empty()) gRwlocks.erase(it);
        }
        pointLocked(lock, self, "rwunlock(" + mutexName(rwlock) + ")");
    }

    // A worker the library is creating on a controlled thread: counted from
    // the creation on.
    void threadCreating(fpt_sync::ThreadKey child) override {
        if (tInside > 0) return;
        add(child, Kind::kWorker);
    }

    // Any other thread a controlled one makes: the test's own.
    void threadSpawning(fpt_sync::ThreadKey child) override {
        if (tInside > 0) return;
        add(child, Kind::kSpawned);
    }

    void threadCreated(fpt_sync::ThreadKey child, pthread_t handle) override {
        if (tInside > 0) return;
        {
            const Locked lock;
            Thread* thread = byKeyLocked(child);
            if (thread == nullptr) return;
            // A creation that failed: the thread never comes.
            if (handle == pthread_t()) {
                thread->wait = Wait::kEnded;
                gByKey.erase(child);
                return;
            }
            thread->handle = static_cast<uint64_t>(handle);
        }
        fpt_controlled::point("create");
    }

    void threadStarts(fpt_sync::ThreadKey self) override {
        if (tInside > 0) return;
        Thread* thread = nullptr;
        {
            const Locked lock;
            thread = byKeyLocked(self);
        }
        if (thread != nullptr) enter(thread);
    }

    void threadEnds() override {
        if (tInside == 0) leave();
    }

    void joining(pthread_t handle) override {
        Thread* self = tSelf;
        if (self == nullptr || tInside > 0) return;
        Locked locked;
        std::unique_lock<std::mutex>& lock = locked.lock;
        if (!gActive) return;
        Thread* target = byHandle(handle);
        pointLocked(lock, self, "join(" + (target ? target->name : std::string("?")) + ")");
        if (target != nullptr) {
            self->wait = Wait::kJoin;
            self->joins = target->id;
            blockLocked(lock, self);
        }
        // The target has left the scheduler: it only has its own ending to do.
    }

    void detaching(pthread_t /*handle*/) override {
        if (tInside == 0) fpt_controlled::point("detach");
    }

    void point(const char* what) override {
        if (tInside == 0) fpt_controlled::point(what);
    }

    bool waitsForEvent(std::unique_lock<std::mutex>& kernelLock) override {
        Thread* self = tSelf;
        if (self == nullptr || tInside > 0) return false;
        Locked locked;
        std::unique_lock<std::mutex>& lock = locked.lock;
        self->wait = Wait::kEvent;
        self->woken = false;
        traceLocked(*self, "waits");
        kernelLock.unlock();
        blockLocked(lock, self);
        lock.unlock();
        kernelLock.lock();
        return true;
    }

    void eventReady(fpt_sync::ThreadKey waiter) override {
        if (tInside > 0) return;
        const Locked lock;
        if (!gActive) return;
        Thread* target = byKeyLocked(waiter);
        if (target == nullptr || target->wait != Wait::kEvent) return;
        target->woken = true;
        pickUpLocked();
    }

    // No real time passes for a controlled thread: another thread runs.
    bool sleeps(unsigned /*us*/) override {
        if (tSelf == nullptr || tInside > 0) return false;
        fpt_controlled::point("sleep");
        return true;
    }

    bool controlsCaller() const override {
        return tInside == 0 && tSelf != nullptr && gActive.load(std::memory_order_acquire);
    }

    // The mutex was released for real by the caller; ownership goes in the
    // same step as the wait begins, so no signal falls between them.
    int condWaits(const void* cond, const void* mutex, bool timed) override {
        Thread* self = tSelf;
        if (self == nullptr || tInside > 0) return -1;
        Locked locked;
        std::unique_lock<std::mutex>& lock = locked.lock;
        if (!gActive) return -1;
        gOwners.erase(mutex);
        self->wait = Wait::kCond;
        self->cond = cond;
        self->timed = timed;
        self->woken = false;
        self->timedOut = false;
        self->waitOrder = gWaitOrder++;
        traceLocked(*self, (timed ? "timedwait(" : "wait(") + condName(cond) + ")");
        blockLocked(lock, self);
        if (self->timedOut) traceLocked(*self, "timed out");
        return self->timedOut ? ETIMEDOUT : 0;
    }

    // Not a point: it may come under the kernel's lock. The next one is near.
    void condSignals(const void* cond, bool all) override {
        if (tInside > 0 || !gActive.load(std::memory_order_acquire)) return;
        const Locked lock;
        Thread* first = nullptr;
        bool woke = false;
        for (const auto& thread : gThreads) {
            if (thread->wait != Wait::kCond || thread->cond != cond || thread->woken) continue;
            if (all) {
                thread->woken = true;
                woke = true;
            } else if (first == nullptr || thread->waitOrder < first->waitOrder) {
                first = thread.get();
            }
        }
        if (first != nullptr) {
            first->woken = true;
            woke = true;
        }
        if (!woke) return;
        if (tSelf != nullptr)
            traceLocked(*tSelf, (all ? "broadcast(" : "signal(") + condName(cond) + ")");
        pickUpLocked();
    }

    bool waitsToSettle(std::unique_lock<std::mutex>& kernelLock) override {
        Thread* self = tSelf;
        if (self == nullptr || tInside > 0) return false;
        Locked locked;
        std::unique_lock<std::mutex>& lock = locked.lock;
        if (!gActive) return false;
        // Nothing left to run and nothing to time out: it would wait for ever.
        if (!othersCanGoOnLocked(self)) {
            self->wait = Wait::kSettle;
            failLocked("deadlock: no controlled thread can run");
        }
        self->wait = Wait::kSettle;
        traceLocked(*self, "settle");
        kernelLock.unlock();
        blockLocked(lock, self);
        lock.unlock();
        kernelLock.lock();
        return true;
    }

    bool controlsThreads() const override { return gActive.load(std::memory_order_acquire); }

  private:
    static void add(fpt_sync::ThreadKey child, Kind kind) {
        const Locked lock;
        // A key may be the address of an ended thread's record, reused.
        gByKey.erase(child);
        if (!on()) return;
        const std::string name = kind == Kind::kWorker ? "w" + std::to_string(gWorkersNamed++)
                                                       : "t" + std::to_string(gSpawnedNamed++);
        Thread* thread = addLocked(name, kind);
        thread->key = child;
        gByKey[child] = thread->id;
    }

    static void own(const void* mutex) {
        Thread* self = tSelf;
        if (self == nullptr || tInside > 0) return;
        const Locked lock;
        if (!gActive) return;
        Owner& owner = gOwners[mutex];
        owner.id = self->id;
        ++owner.depth;
    }

    // Woken from outside while every thread was idle (a firing, a signal from
    // a thread not controlled): the token is picked up again, by the
    // strategy's choice.
    static void pickUpLocked() {
        if (gRunning != -1) return;
        Thread* next = chooseLocked();
        if (next != nullptr) giveLocked(next);
    }

    static Thread* byKeyLocked(fpt_sync::ThreadKey key) {
        auto it = gByKey.find(key);
        if (it == gByKey.end()) return nullptr;
        Thread* thread = gThreads[it->second].get();
        return thread->wait == Wait::kEnded ? nullptr : thread;
    }
};

Scheduler gScheduler;

struct Body {
    Thread* thread;
    const std::function<void()>* run;
};

void* runCaller(void* arg) {
    const Body body = *static_cast<Body*>(arg);
    delete static_cast<Body*>(arg);
    enter(body.thread);
    (*body.run)();
    leave();
    return nullptr;
}

}  // namespace

Session::Session(const Options& options, FailureHandler onFailure) {
    const Locked lock;
    if (gActive) fpt_virtual::fail("a second controlled session while one lives");
    gOptions = options;
    gOnFailure = onFailure;
    gRandom.seed(options.seed);
    gThreads.clear();
    gByKey.clear();
    gWorkersNamed = 0;
    gSpawnedNamed = 0;
    gWaitOrder = 0;
    gCondNames.clear();
    gOwners.clear();
    gRwlocks.clear();
    gMutexNames.clear();
    gUnnamedMutexes = 0;
    gTimerLocks = 0;
    gTrace.clear();
    gTraced = -1;
    gTraceDropped = 0;
    gRunning = -1;
    gSteps = 0;
    gChoices = 0;
    // Drawn under either strategy, so that a seed's later draws (the
    // priorities, the uniform choices) stay those its replay line promises.
    gPct.start(options);
    gChooser = options.strategy == Strategy::kPct ? static_cast<Chooser*>(&gPct) : &gUniform;
    gActive = true;
    fpt_sync::attach(&gScheduler);
}

Session::~Session() {
    Locked locked;
    std::unique_lock<std::mutex>& lock = locked.lock;
    gIdle.wait(lock, [] { return gRunning == -1; });
    for (const auto& thread : gThreads) {
        // It would wait for a turn that never comes.
        if (thread->wait != Wait::kEnded) {
            failLocked("the session ends while " + thread->name + " lives: " +
                       (thread->kind == Kind::kWorker ? "destroy the timers first"
                                                      : "join the threads it makes first"));
        }
    }
    gActive = false;
    lock.unlock();
    fpt_sync::detach(&gScheduler);
}

void Session::run(const std::vector<std::function<void()>>& bodies,
                  const std::vector<std::string>& names) {
    if (names.size() != bodies.size()) {
        fpt_virtual::fail("Session::run: %zu bodies, %zu names", bodies.size(), names.size());
    }
    std::vector<Thread*> callers;
    {
        const Locked lock;
        for (size_t i = 0; i < bodies.size(); ++i) callers.push_back(addLocked(names[i]));
    }
    for (size_t i = 0; i < bodies.size(); ++i) {
        auto* body = new Body{callers[i], &bodies[i]};
        if (pthread_create(&callers[i]->real, nullptr, runCaller, body) != 0) {
            fpt_virtual::fail("cannot create a caller thread");
        }
    }
    {
        Locked locked;
        std::unique_lock<std::mutex>& lock = locked.lock;
        if (gRunning == -1) {
            Thread* first = chooseLocked();
            if (first != nullptr) giveLocked(first);
        }
        auto over = [&] {
            return gRunning == -1 && std::all_of(callers.begin(), callers.end(),
                                                 [](Thread* t) { return t->wait == Wait::kEnded; });
        };
        // The token moves at every sync point; a holder that keeps it for
        // kHungAfter blocks on something the scheduler cannot see.
        for (uint64_t steps = gSteps; !over(); steps = gSteps) {
            if (!gIdle.wait_for(lock, fpt_virtual::kHungAfter, over) && gSteps == steps) {
                failLocked((gRunning >= 0 ? gThreads[gRunning]->name : std::string("nobody")) +
                           " has reached no sync point for " +
                           std::to_string(fpt_virtual::kHungAfter.count()) +
                           " s of real time: it blocks on "
                           "something the scheduler cannot see (a lock of the caller's own, a "
                           "wait outside the library)");
            }
        }
    }
    for (Thread* caller : callers) pthread_join(caller->real, nullptr);
}

void Session::nameMutex(const void* mutex, const std::string& name) {
    const Locked lock;
    gMutexNames[mutex] = name;
}

std::string Session::trace() const {
    const Locked lock;
    return traceLocked();
}

uint64_t Session::steps() const {
    const Locked lock;
    return gSteps;
}

uint64_t Session::choices() const {
    const Locked lock;
    return gChoices;
}

}  // namespace fpt_controlled
