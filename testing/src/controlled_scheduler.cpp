// The controlled scheduler. One token: only the thread that holds it runs.
// At each sync point the holder asks the strategy for the next thread among
// the runnable ones and hands the token over (or keeps it). A thread waiting
// for a lock held by another, for a join of a live thread or for a
// descriptor with nothing readable is not runnable. A wait with a deadline
// on virtual time is runnable once its deadline came; when nothing is
// runnable and nobody moves time, the session's mover moves it there. When
// nothing is runnable, the other waits with a deadline end, the earliest
// begun first; else
// the run is either over (every caller has ended and every worker waits for
// its descriptors: the token is put down, and a firing picks it up again
// through eventReady) or deadlocked (someone waits for a lock or a join),
// which is reported, never waited out.
//
// Locks stay real: the scheduler lets a thread past a lock's sync point only
// when no controlled thread holds the lock, so the real call that follows
// never blocks; a timed lock it ends is not made at all.
//
// It is the sync-event stream's controller while a Session lives. Its units:
// the strategies (schedule_strategy.h), who holds what (lock_ownership.h),
// the thread record (scheduled_thread.h). It calls nothing of the kit's but
// its abort, the virtual clocks' readers, the report names and call sites
// (for its reports and trace, made only when printed) and, for a seed's
// suspend, the stepping; time it moves for the waits through the mover it
// is given.
#include "controlled_scheduler.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include "call_sites.h"
#include "kit_abort.h"
#include "lock_ownership.h"
#include "report_names.h"
#include "schedule_strategy.h"
#include "scheduled_thread.h"
#include "sync_events.h"
#include "virtual_clocks.h"
#include "virtual_stepping.h"

// ThreadSanitizer's annotations, where its runtime is linked in.
extern "C" {
void AnnotateIgnoreSyncBegin(const char* file, int line) __attribute__((weak));
void AnnotateIgnoreSyncEnd(const char* file, int line) __attribute__((weak));
void AnnotateIgnoreReadsBegin(const char* file, int line) __attribute__((weak));
void AnnotateIgnoreReadsEnd(const char* file, int line) __attribute__((weak));
void AnnotateIgnoreWritesBegin(const char* file, int line) __attribute__((weak));
void AnnotateIgnoreWritesEnd(const char* file, int line) __attribute__((weak));
}

namespace fpt_controlled {

namespace {

using fpt_sync::LockEvent;
using fpt_sync::LockKind;
using fpt_sync::Origin;
using fpt_sync::Shape;

constexpr int64_t kNsPerMs = 1000000;

// 1 ms up to `upToNs`, in whole milliseconds, drawn from `random`; 0 if
// `upToNs` is under a millisecond.
int64_t drawUpTo(Random& random, int64_t upToNs) {
    const uint64_t upToMs = static_cast<uint64_t>(upToNs / kNsPerMs);
    return upToMs == 0 ? 0 : static_cast<int64_t>(1 + random.below(upToMs)) * kNsPerMs;
}

// One seed in this many runs the workers late (where the session asks):
// the rest dispatch on time, and so find what needs every worker on time
// nearly as fast as without.
constexpr uint64_t kLateSeedsOneIn = 4;

// The trace keeps this many of its latest steps, or all of them where
// FPT_EXPLORE_TRACE=all.
constexpr size_t kTraceSteps = 160;

// One step of the trace, as recorded at the event: no name is made then.
enum class Verb : uint8_t {
    kPoint,  // `what`
    kLock,   // a lock call on `object`: `kind`, `shape`
    kUnlock,
    kBusy,
    kTimedOut,
    kWait,  // on the condition `object`; `timed`
    kSignal,
    kBroadcast,
    kJoin,  // `other`
    kWaits,
    kWoken,
    kSettle,
    kEnds,
    kSuspend,  // for `other` ms
};
struct TraceStep {
    int thread;
    Verb verb;
    LockKind kind;
    Shape shape;
    bool timed;
    const void* object;
    int other;
    const char* what;
    int64_t atNs;  // the virtual boot clock then
};

// Everything below is guarded by gMutex. The kernel's lock may be held while
// taking it (eventReady, waitsForEvent), never the other way round.
fpt_sync::KitMutex gMutex;
fpt_sync::KitCondition gIdle;      // the token was put down, or a thread ended
std::atomic<bool> gActive{false};  // written under gMutex, read anywhere
// Whether ThreadSanitizer is kept from seeing the hand-offs (gMutex and the
// turns) as synchronisation; written while no session lives.
std::atomic<bool> gUnseenByTsan{false};
Options gOptions;
FailureHandler gOnFailure = nullptr;
Random gRandom;
// Lateness and suspends are drawn from a source of their own, so that the
// choices of threads are the same whether they are on or not.
Random gTimeRandom;
bool gLateSeed = false;   // this seed's timers' workers come late
uint64_t gSuspendAt = 0;  // the step a suspend comes before
int64_t gSuspendNs = 0;   // its length; 0 once it came, or if none
ScheduleStrategy* gStrategy = nullptr;
std::vector<std::unique_ptr<Thread>> gThreads;  // by id
std::map<fpt_sync::ThreadKey, int> gByKey;      // the latest thread of each key
int gSpawnedNamed = 0;                          // other threads named t0, t1, ... so far
uint64_t gWaitOrder = 0;                        // waits with a deadline begun so far
// Whether the token was put down for time to move to a deadline.
bool gTimeWanted = false;
// Set while no session lives; read anywhere.
std::atomic<TimeMover> gTimeMover{nullptr};
std::set<const void*> gCondsSeen;  // whose first use the names have
int gRunning = -1;                 // the token's holder, -1 when put down
uint64_t gSteps = 0;
uint64_t gChoices = 0;  // steps with more than one runnable thread
LockOwnership gOwnership;
std::map<const void*, fpt_names::Object> gLockKinds;  // each lock seen, as a report names it
std::deque<TraceStep> gTrace;
bool gTraceAll = false;  // FPT_EXPLORE_TRACE=all
uint64_t gTraceDropped = 0;
int64_t gStartNs = 0;  // the virtual boot clock at the session's start
thread_local Thread* tSelf = nullptr;
thread_local bool tHoldsMutex = false;  // the calling thread holds gMutex

// ThreadSanitizer sees no synchronisation in gMutex's own calls and the
// turns' waits while one lives, where the session asks.
class Unsynced {
  public:
    explicit Unsynced(bool on) : mOn(on && AnnotateIgnoreSyncBegin != nullptr) {
        if (mOn) AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
    }
    ~Unsynced() {
        if (mOn) AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
    }
    Unsynced(const Unsynced&) = delete;
    Unsynced& operator=(const Unsynced&) = delete;

  private:
    const bool mOn;
};

// gMutex held for a scope. Where the session asks, ThreadSanitizer sees
// neither the scheduler's accesses meanwhile nor gMutex and the turns as
// synchronisation: on a device nothing orders the service's threads the way
// the token does, so a race between two of them must not read as ordered by
// it. Other locks taken meanwhile (the kernel's) stay seen.
class Locked {
  public:
    explicit Locked(bool take = true)
        : mUnseen(take && gUnseenByTsan.load(std::memory_order_relaxed) &&
                  AnnotateIgnoreReadsBegin != nullptr) {
        if (mUnseen) {
            AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
            AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
        }
        if (take) relock();
    }
    ~Locked() {
        if (lock.owns_lock()) unlock();
        if (mUnseen) {
            AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
            AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
        }
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    void unlock() {
        const Unsynced unsynced(mUnseen);
        tHoldsMutex = false;
        lock.unlock();
    }
    void relock() {
        const Unsynced unsynced(mUnseen);
        lock.lock();
        tHoldsMutex = true;
    }
    template <class Ready>
    void wait(fpt_sync::KitCondition& condition, Ready ready) {
        const Unsynced unsynced(mUnseen);
        condition.wait(lock, ready);
    }
    template <class Ready>
    bool waitFor(fpt_sync::KitCondition& condition, std::chrono::nanoseconds most, Ready ready) {
        const Unsynced unsynced(mUnseen);
        return condition.waitFor(lock, most, ready);
    }

    std::unique_lock<fpt_sync::KitMutex> lock{gMutex, std::defer_lock};

  private:
    const bool mUnseen;
};

// The calling thread's record and gMutex, if it is controlled while a
// session is active: the one guard of every controlled thread's event. Any
// other thread takes no lock.
class OnTurn : public Locked {
  public:
    OnTurn() : Locked(tSelf != nullptr), self(tSelf) {
        if (self != nullptr && !gActive) self = nullptr;
    }
    explicit operator bool() const { return self != nullptr; }
    Thread* self;
};

// A thread as every report names it: the test's name for it, else its
// stable one.
std::string nameOf(const Thread& thread) {
    if (thread.entered) return fpt_names::threadNameOf(thread.nameRecord);
    if (thread.key != nullptr) return fpt_names::threadNameOfKey(thread.key);
    return thread.name;
}

std::string threadName(int id) { return id < 0 ? "?" : nameOf(*gThreads[id]); }

// A lock as the reports name it, known by its first lock call.
fpt_names::Object lockKind(const void* lock) {
    auto it = gLockKinds.find(lock);
    return it != gLockKinds.end() ? it->second : fpt_names::Object::kMutex;
}

std::string lockName(const void* lock) { return fpt_names::objectLabel(lock, lockKind(lock)); }

void seeLockLocked(const LockEvent& event) {
    if (gLockKinds.count(event.lock) != 0) return;
    gLockKinds.emplace(event.lock, event.shape == Shape::kMutex ? fpt_names::Object::kMutex
                                                                : fpt_names::Object::kRwlock);
}

std::string condName(const void* cond) {
    return fpt_names::objectLabel(cond, fpt_names::Object::kCond);
}

void traceLocked(const Thread& thread, TraceStep step) {
    if (!gTraceAll && gTrace.size() == kTraceSteps) {
        gTrace.pop_front();
        ++gTraceDropped;
    }
    step.thread = thread.id;
    step.atNs = fpt_virtual::nowNs(CLOCK_BOOTTIME);
    gTrace.push_back(step);
}

void traceLocked(const Thread& thread, Verb verb, const char* what = nullptr) {
    traceLocked(thread, {0, verb, LockKind::kPlain, Shape::kMutex, false, nullptr, -1, what, 0});
}

// "lock(the service's mutex)", "trywrlock(...)", "unlock(...)"
std::string stepText(const TraceStep& step) {
    switch (step.verb) {
        case Verb::kPoint: return step.what != nullptr ? step.what : "?";
        case Verb::kLock: {
            std::string verb;
            switch (step.kind) {
                case LockKind::kPlain:
                case LockKind::kCondRelock: break;
                case LockKind::kTry: verb = "try"; break;
                case LockKind::kTimed: verb = "timed"; break;
            }
            verb += step.shape == Shape::kMutex       ? "lock("
                    : step.shape == Shape::kWriteLock ? "wrlock("
                                                      : "rdlock(";
            return verb + lockName(step.object) + ")";
        }
        case Verb::kUnlock:
            return (step.shape == Shape::kMutex ? "unlock(" : "rwunlock(") + lockName(step.object) +
                   ")";
        case Verb::kBusy: return "busy";
        case Verb::kTimedOut: return "timed out";
        case Verb::kWait:
            return (step.timed ? "timedwait(" : "wait(") + condName(step.object) + ")";
        case Verb::kSignal: return "signal(" + condName(step.object) + ")";
        case Verb::kBroadcast: return "broadcast(" + condName(step.object) + ")";
        case Verb::kJoin: return "join(" + threadName(step.other) + ")";
        case Verb::kWaits: return "waits for its descriptors";
        case Verb::kWoken: return "woken";
        case Verb::kSettle: return "waits for time to settle";
        case Verb::kEnds: return "ends";
        case Verb::kSuspend: return "suspend(" + std::to_string(step.other) + " ms)";
    }
    return "?";
}

// Consecutive steps of one thread as one line, headed by the virtual time
// (since the session began) at its first: "  at 1000 ms, body: lock(L) ...".
std::string traceLocked() {
    const fpt_sync::KitScope inside;
    std::string text;
    if (gTraceDropped > 0) {
        text += "  (" + std::to_string(gTraceDropped) +
                " earlier steps; FPT_EXPLORE_TRACE=all keeps every step)\n";
    }
    std::map<int, std::string> names;
    for (size_t i = 0; i < gTrace.size(); ++i) {
        const TraceStep& step = gTrace[i];
        if (i == 0 || gTrace[i - 1].thread != step.thread) {
            if (i > 0) text += "\n";
            auto name = names.find(step.thread);
            if (name == names.end())
                name = names.emplace(step.thread, threadName(step.thread)).first;
            text += "  at " + std::to_string((step.atNs - gStartNs) / fpt_virtual::kNsPerMs) +
                    " ms, " + name->second + ":";
        }
        text += " " + stepText(step);
    }
    if (!gTrace.empty()) text += "\n";
    return text;
}

// A wait on virtual time whose deadline has come.
bool due(const Thread& thread) {
    return thread.onTimeline && fpt_virtual::nowNs(thread.clock) >= thread.untilNs;
}

bool runnable(const Thread& thread) {
    switch (thread.wait) {
        case Wait::kNone: return true;
        case Wait::kLock: return gOwnership.free(thread.lock, thread.shape) || due(thread);
        case Wait::kJoin: return gThreads[thread.joins]->wait == Wait::kEnded;
        case Wait::kEvent:  // a descriptor became readable
            return thread.woken;
        case Wait::kCond:  // signalled, timed out, or its deadline came
            return thread.woken || due(thread);
        case Wait::kSettle:  // only when nothing else can run
        case Wait::kEnded: return false;
    }
    return false;
}

// A wait whose deadline may end it: a timed condition wait or a service's
// timed lock.
bool mayTimeOut(const Thread& thread) {
    return thread.deadline == Thread::Deadline::kWait && !runnable(thread);
}

// A wait that ends only when virtual time reaches its deadline, which time
// can reach (the clocks stop short of neverNs()).
bool waitsOnTime(const Thread& thread) {
    return mayTimeOut(thread) && thread.onTimeline && thread.untilNs < fpt_virtual::neverNs();
}

// A wait with a deadline begins: on virtual time where a time mover moves it
// for the waits and the clock is virtual, else ended where nothing else runs.
void startDeadline(Thread* self, clockid_t clock, const struct timespec& deadline) {
    self->deadline = Thread::Deadline::kWait;
    self->onTimeline = gTimeMover.load() != nullptr && fpt_virtual::isVirtual(clock) &&
                       fpt_virtual::timeIsVirtual();
    self->clock = clock;
    self->untilNs = fpt_virtual::toNs(deadline);
}

// Where a blocked thread's wait was made: the library's call it is in, and
// the service's frames.
std::string waitSite(const Thread& thread) {
    std::string text;
    fpt_sites::Frames frames = thread.waitFrames;
    if (thread.waitCall.inside) {
        text += std::string(", in ") + thread.waitCall.what;
        if (thread.waitCall.whole && thread.waitCall.timer != nullptr) {
            text += " on " + fpt_names::timerLabel(thread.waitCall.timer);
        }
        // The service's call of the library comes before the library's frames.
        frames = fpt_sites::single(thread.waitCall.site);
        for (int i = 0; i < thread.waitFrames.count && frames.count < fpt_sites::kFrames; ++i) {
            frames.pc[frames.count++] = thread.waitFrames.pc[i];
        }
    }
    if (frames.count == 0) return text;
    return text + ", at " + fpt_sites::serviceSite(frames);
}

std::string describe(const Thread& thread) {
    std::string line = nameOf(thread) + ": ";
    switch (thread.wait) {
        case Wait::kNone: return line + "runnable";
        case Wait::kLock: {
            const std::string held = gOwnership.holders(thread.lock, threadName);
            if (thread.shape != Shape::kMutex) {
                return line + "waits to " +
                       (thread.shape == Shape::kWriteLock ? "write " : "read ") +
                       lockName(thread.lock) + ", " + held + waitSite(thread);
            }
            return line +
                   (thread.deadline != Thread::Deadline::kNone ? "waits (timed) for "
                                                               : "waits for ") +
                   lockName(thread.lock) + ", " + held + waitSite(thread);
        }
        case Wait::kJoin: return line + "joins " + threadName(thread.joins) + waitSite(thread);
        case Wait::kEvent: return line + "waits for its descriptors (idle)";
        case Wait::kCond:
            if (thread.cond == &thread) return line + "sleeps";
            return line + "waits on " + condName(thread.cond) +
                   (thread.woken ? " (signalled)" : ", which no thread signals") + waitSite(thread);
        case Wait::kSettle:
            return line +
                   "moves time, waiting for the timers' workers to be idle and for every other "
                   "thread's call of the library to return";
        case Wait::kEnded: return line + "ended";
    }
    return line;
}

[[noreturn]] void failLocked(const std::string& what) {
    const fpt_sync::KitScope inside;
    std::string report = what + " (scheduler seed " + std::to_string(gOptions.seed) + ", step " +
                         std::to_string(gSteps) + ")\nthreads:\n";
    for (const auto& thread : gThreads) {
        if (thread->wait != Wait::kEnded) report += "  " + describe(*thread) + "\n";
    }
    gOwnership.each([&report](const void* lock, int holder, const char* verb) {
        report += "  " + lockName(lock) + " " + verb + " " + threadName(holder) + "\n";
    });
    report += "schedule (latest last):\n" + traceLocked();
    if (gOnFailure != nullptr) gOnFailure(report);
    static_cast<void>(fprintf(stderr, "%s", report.c_str()));
    static_cast<void>(fflush(stderr));
    abort();
}

// The strategy's choice among the runnable threads (a wait whose virtual
// deadline came among them); null if none is. Where none is, a wait with a
// deadline off virtual time ends, the earliest begun first; else a moving
// call looks again (it stops at the deadlines on its way); else, if a wait
// has a virtual deadline, the token is put down for the mover (gTimeWanted);
// else a library's give-up slice may end (which a teardown's mark may be
// waiting for).
Thread* chooseLocked() {
    // Asked afresh at every choice, so that a deadlock is never taken for a
    // wait on time.
    gTimeWanted = false;
    std::vector<Thread*> candidates;
    for (const auto& thread : gThreads) {
        if (runnable(*thread)) candidates.push_back(thread.get());
    }
    bool slicesEnd = false;
    if (candidates.empty()) {
        Thread* timedOut = nullptr;
        Thread* settling = nullptr;
        for (const auto& thread : gThreads) {
            if (mayTimeOut(*thread) && !thread->onTimeline &&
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
        } else if (std::any_of(gThreads.begin(), gThreads.end(),
                               [](const auto& thread) { return waitsOnTime(*thread); })) {
            // Nobody moves time: the session's mover takes it to the
            // earliest deadline.
            gTimeWanted = true;
            return nullptr;
        } else {
            for (const auto& thread : gThreads) {
                if (thread->wait == Wait::kLock && thread->deadline == Thread::Deadline::kSlice) {
                    candidates.push_back(thread.get());
                }
            }
            slicesEnd = true;
        }
        if (candidates.empty()) return nullptr;
    }
    if (++gSteps > gOptions.maxSteps) {
        failLocked("livelock: more than " + std::to_string(gOptions.maxSteps) +
                   " scheduling steps");
    }
    // Only choices count: a step with one runnable thread decides nothing.
    if (candidates.size() > 1) ++gChoices;
    const Step step = {gRandom, gChoices, gRunning >= 0 ? gThreads[gRunning].get() : nullptr};
    Thread* chosen = gStrategy->choose(candidates, step);
    if (slicesEnd) chosen->timedOut = true;
    return chosen;
}

void giveLocked(Thread* next) {
    gRunning = next->id;
    next->turn.notifyOne();
}

// The token goes to the strategy's choice, or is put down when nothing can
// run; that is a deadlock if a thread waits for a lock or a join.
void handOffLocked() {
    Thread* next = chooseLocked();
    if (next != nullptr) {
        giveLocked(next);
        return;
    }
    if (gTimeWanted) {
        gRunning = -1;
        gIdle.notifyAll();
        return;
    }
    for (const auto& thread : gThreads) {
        if (thread->wait == Wait::kLock || thread->wait == Wait::kJoin ||
            thread->wait == Wait::kCond) {
            failLocked("deadlock: no controlled thread can run");
        }
    }
    gRunning = -1;
    gIdle.notifyAll();
}

// The seed's suspend, if the step to come is the one it falls before: the
// calling thread, holding the token, makes it with gMutex released (its
// firings wake workers), so no thread runs meanwhile.
void suspendHereLocked(Locked& locked, Thread* self) {
    if (gSuspendNs == 0 || gSteps + 1 < gSuspendAt) return;
    const int64_t ns = gSuspendNs;
    gSuspendNs = 0;
    traceLocked(*self, {0, Verb::kSuspend, LockKind::kPlain, Shape::kMutex, false, nullptr,
                        static_cast<int>(ns / kNsPerMs), nullptr, 0});
    locked.unlock();
    fpt_virtual::suspendBetweenSteps(ns);
    locked.relock();
}

// The calling thread's turn ends: the chosen thread runs (it may be this one
// again). Returns when the token is back.
void switchLocked(Locked& locked, Thread* self) {
    suspendHereLocked(locked, self);
    handOffLocked();
    locked.wait(self->turn, [self] { return gRunning == self->id; });
}

Thread* addLocked(const std::string& name, Kind kind = Kind::kCaller) {
    auto thread = std::make_unique<Thread>();
    thread->id = static_cast<int>(gThreads.size());
    thread->name = name;
    thread->kind = kind;
    // Distinct initial priorities above every lowered one, drawn under
    // either strategy.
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

// The latest thread of `handle`, ended or not: whom a join names.
int latestByHandle(pthread_t handle) {
    for (auto it = gThreads.rbegin(); it != gThreads.rend(); ++it) {
        if ((*it)->handle == static_cast<uint64_t>(handle)) return (*it)->id;
    }
    return -1;
}

Thread* byKeyLocked(fpt_sync::ThreadKey key) {
    auto it = gByKey.find(key);
    if (it == gByKey.end()) return nullptr;
    Thread* thread = gThreads[it->second].get();
    return thread->wait == Wait::kEnded ? nullptr : thread;
}

// A sync point of `self` with gMutex held.
void pointLocked(Locked& locked, Thread* self, const TraceStep& step) {
    traceLocked(*self, step);
    switchLocked(locked, self);
}

void pointLocked(Locked& locked, Thread* self, const char* what) {
    pointLocked(locked, self,
                {0, Verb::kPoint, LockKind::kPlain, Shape::kMutex, false, nullptr, -1, what, 0});
}

// Keeps where `self` blocks now, for a deadlock report: raw frames only.
void noteWaitLocked(Thread* self) {
    self->waitFrames = fpt_sites::capture(nullptr, fpt_sites::kFewFrames);
    self->waitCall = *fpt_virtual::callInside();
}

// Waits with `wait` set until runnable and chosen.
void blockLocked(Locked& locked, Thread* self) {
    while (!runnable(*self)) {
        switchLocked(locked, self);
        // Chosen while waiting to settle: nothing else could run.
        if (self->wait == Wait::kSettle) break;
    }
    self->wait = Wait::kNone;
}

// Waits as blockLocked, or until the scheduler ends the wait's deadline:
// true if it did.
bool blockOrTimeOutLocked(Locked& locked, Thread* self) {
    self->timedOut = false;
    self->woken = false;
    while (!runnable(*self) && !self->timedOut) switchLocked(locked, self);
    // A lock let go at its deadline's instant is granted, as a real timed
    // lock tries first.
    const bool timedOut = !gOwnership.free(self->lock, self->shape);
    self->wait = Wait::kNone;
    self->deadline = Thread::Deadline::kNone;
    self->onTimeline = false;
    self->timedOut = false;
    return timedOut;
}

// Whether a thread other than `self` can run, or a wait can time out.
bool othersCanGoOnLocked(const Thread* self) {
    for (const auto& thread : gThreads) {
        if (thread.get() == self) continue;
        if (runnable(*thread) || mayTimeOut(*thread)) return true;
    }
    return false;
}

// The new thread's first act: blocks until it is chosen to run.
void enter(Thread* self) {
    if (self->kind == Kind::kCaller) fpt_names::adopt(self->name.c_str());
    const fpt_names::ThreadRecordRef record = fpt_names::ownRecord();
    Locked locked;
    tSelf = self;
    self->nameRecord = record;
    self->entered = true;
    locked.wait(self->turn, [self] { return gRunning == self->id; });
}

// A controlled thread's last act: never chosen again, joiners may go on.
void leave() {
    Thread* self = tSelf;
    if (self == nullptr) return;
    fpt_names::leaving();
    const Locked lock;
    tSelf = nullptr;
    traceLocked(*self, Verb::kEnds);
    self->wait = Wait::kEnded;
    handOffLocked();
    gIdle.notifyAll();
}

// A sync point of the calling thread, named `what`: the strategy may let
// another thread run first. Does nothing on a thread it does not control.
void point(const char* what) {
    OnTurn turn;
    if (turn) pointLocked(turn, turn.self, what);
}

// The sync point of a lock call.
TraceStep lockStep(const LockEvent& event) {
    return {0, Verb::kLock, event.kind, event.shape, false, event.lock, -1, nullptr, 0};
}

// The scheduler as the stream's controller: where a controlled thread may
// give way, and what it waits for. Only the controlled threads count.
class Scheduler : public fpt_sync::Controller {
  public:
    bool controlsCaller() const override {
        return tSelf != nullptr && gActive.load(std::memory_order_acquire);
    }
    bool controlsThreads() const override { return gActive.load(std::memory_order_acquire); }

    // A lock's sync point, then the wait for it: none if the real call will
    // not wait, until granted, or, for one with a deadline, until granted or
    // ended where nothing else can run.
    fpt_sync::Grant lockWanted(const LockEvent& event) override {
        if (!counted(event)) return fpt_sync::Grant::kGo;
        OnTurn turn;
        if (!turn) return fpt_sync::Grant::kGo;
        Thread* self = turn.self;
        seeLockLocked(event);
        pointLocked(turn, self, lockStep(event));
        switch (gOwnership.relock(self->id, event)) {
            case Relock::kGoesThrough: return fpt_sync::Grant::kGo;
            case Relock::kSelfDeadlock:
                noteWaitLocked(self);
                failLocked("deadlock: " + nameOf(*self) +
                           (event.shape == Shape::kMutex ? " locks " : " waits for ") +
                           lockName(event.lock) + ", which it holds already" + waitSite(*self));
            case Relock::kNotHeld:
            case Relock::kWaitsOut: break;
        }
        if (gOwnership.free(event.lock, event.shape)) {
            return event.kind == LockKind::kTimed ? fpt_sync::Grant::kGranted
                                                  : fpt_sync::Grant::kGo;
        }
        if (event.kind == LockKind::kTry) return fpt_sync::Grant::kGo;
        self->wait = Wait::kLock;
        self->lock = event.lock;
        self->shape = event.shape;
        noteWaitLocked(self);
        if (event.kind != LockKind::kTimed) {
            blockLocked(turn, self);
            return fpt_sync::Grant::kGo;
        }
        if (event.origin == Origin::kLibrary) {
            self->deadline = Thread::Deadline::kSlice;
        } else {
            startDeadline(self, event.clock, event.deadline);
        }
        self->waitOrder = gWaitOrder++;
        if (!blockOrTimeOutLocked(turn, self)) return fpt_sync::Grant::kGranted;
        traceLocked(*self, Verb::kTimedOut);
        return fpt_sync::Grant::kTimedOut;
    }

    void lockDone(const LockEvent& event, int result) override {
        if (!counted(event)) return;
        OnTurn turn;
        if (!turn) return;
        if (result == 0) {
            gOwnership.took(turn.self->id, event);
        } else if (event.kind == LockKind::kTry) {
            traceLocked(*turn.self, Verb::kBusy);
        }
    }

    // The holder is released before the point: a waiter may run right after
    // an unlock.
    void lockReleased(const LockEvent& event) override {
        if (!counted(event)) return;
        OnTurn turn;
        if (!turn) return;
        gOwnership.released(turn.self->id, event.lock);
        pointLocked(turn, turn.self,
                    {0, Verb::kUnlock, event.kind, event.shape, false, event.lock, -1, nullptr, 0});
    }

    // Named after its timer, so that a report tells a timer's lock from the
    // service's.
    void lockMade(const void* mutex) override {
        const Locked lock;
        if (gActive) gLockKinds[mutex] = fpt_names::Object::kTimerLock;
    }

    // A thread a controlled one makes: a timer's worker, or the test's own.
    // Counted from the creation on.
    void threadCreating(fpt_sync::ThreadKey child, fpt_sync::Born born) override {
        const Locked lock;
        // A key may be the address of an ended thread's record, reused.
        gByKey.erase(child);
        if (tSelf == nullptr || !gActive) return;
        // The report names name a worker after its timer.
        const bool worker = born == fpt_sync::Born::kWorker;
        Thread* thread =
                addLocked(worker ? "a timer's worker" : "t" + std::to_string(gSpawnedNamed++),
                          worker ? Kind::kWorker : Kind::kSpawned);
        thread->key = child;
        gByKey[child] = thread->id;
    }

    void threadCreated(fpt_sync::ThreadKey child, pthread_t handle) override {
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

    void threadStarts(fpt_sync::ThreadKey key) override {
        Thread* thread = nullptr;
        {
            const Locked lock;
            thread = byKeyLocked(key);
        }
        if (thread != nullptr) enter(thread);
    }

    void threadEnds() override { leave(); }

    void joining(pthread_t handle) override {
        OnTurn turn;
        if (!turn) return;
        Thread* target = byHandle(handle);
        pointLocked(turn, turn.self,
                    {0, Verb::kJoin, LockKind::kPlain, Shape::kMutex, false, nullptr,
                     target != nullptr ? target->id : latestByHandle(handle), nullptr, 0});
        if (target != nullptr) {
            turn.self->wait = Wait::kJoin;
            turn.self->joins = target->id;
            noteWaitLocked(turn.self);
            blockLocked(turn, turn.self);
        }
        // The target has left the scheduler: it only has its own ending to do.
    }

    void detaching(pthread_t /*handle*/) override { fpt_controlled::point("detach"); }

    void point(const char* what) override { fpt_controlled::point(what); }

    bool waitsForEvent(std::unique_lock<fpt_sync::KitMutex>& kernelLock) override {
        Thread* self = tSelf;
        if (self == nullptr) return false;
        Locked locked;
        self->wait = Wait::kEvent;
        self->woken = false;
        traceLocked(*self, Verb::kWaits);
        kernelLock.unlock();
        blockLocked(locked, self);
        traceLocked(*self, Verb::kWoken);
        locked.unlock();
        kernelLock.lock();
        return true;
    }

    void eventReady(fpt_sync::ThreadKey waiter) override {
        const Locked lock;
        if (!gActive) return;
        Thread* target = byKeyLocked(waiter);
        if (target == nullptr || target->wait != Wait::kEvent) return;
        target->woken = true;
        pickUpLocked();
    }

    // No real time passes for a controlled thread: another thread runs.
    bool sleeps(unsigned /*us*/) override {
        if (tSelf == nullptr) return false;
        fpt_controlled::point("sleep");
        return true;
    }

    // The mutex was released for real by the caller; ownership goes in the
    // same step as the wait begins, so no signal falls between them.
    int condWaits(const void* cond, const void* mutex, clockid_t clock,
                  const struct timespec* deadline) override {
        OnTurn turn;
        if (!turn) return -1;
        Thread* self = turn.self;
        gOwnership.handedBack(mutex);
        self->wait = Wait::kCond;
        self->cond = cond;
        self->deadline = Thread::Deadline::kNone;
        if (deadline != nullptr) startDeadline(self, clock, *deadline);
        self->woken = false;
        self->timedOut = false;
        self->waitOrder = gWaitOrder++;
        if (gCondsSeen.insert(cond).second) fpt_names::firstUse(cond, nullptr);
        noteWaitLocked(self);
        traceLocked(*self, {0, Verb::kWait, LockKind::kPlain, Shape::kMutex, deadline != nullptr,
                            cond, -1, nullptr, 0});
        blockLocked(turn, self);
        // On virtual time, a signal at the deadline's instant wins if it
        // came first.
        if (self->onTimeline) self->timedOut = !self->woken;
        self->deadline = Thread::Deadline::kNone;
        self->onTimeline = false;
        if (self->timedOut) traceLocked(*self, Verb::kTimedOut);
        return self->timedOut ? ETIMEDOUT : 0;
    }

    // A wait on the thread's own record, which nothing signals, until its
    // deadline.
    bool sleepsUntil(clockid_t clock, int64_t untilNs) override {
        if (gTimeMover.load() == nullptr || !fpt_virtual::isVirtual(clock)) return false;
        OnTurn turn;
        if (!turn) return false;
        Thread* self = turn.self;
        self->wait = Wait::kCond;
        self->cond = self;
        startDeadline(self, clock, fpt_virtual::toTimespec(untilNs));
        self->woken = false;
        self->timedOut = false;
        self->waitOrder = gWaitOrder++;
        traceLocked(*self, Verb::kPoint, "sleep");
        blockLocked(turn, self);
        self->deadline = Thread::Deadline::kNone;
        self->onTimeline = false;
        self->cond = nullptr;
        return true;
    }

    int64_t nextDeadlineInNs() override {
        const Locked lock;
        int64_t next = -1;
        if (!gActive) return next;
        for (const auto& thread : gThreads) {
            if (!waitsOnTime(*thread)) continue;
            const int64_t in = thread->untilNs - fpt_virtual::nowNs(thread->clock);
            if (next < 0 || in < next) next = in;
        }
        return next;
    }

    void deadlinesCame() override {
        const Locked lock;
        if (gActive) pickUpLocked();
    }

    // Not a point: it may come under the kernel's lock. The next one is near.
    void condSignals(const void* cond, bool all) override {
        if (!gActive.load(std::memory_order_acquire)) return;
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
        if (tSelf != nullptr) {
            traceLocked(*tSelf, {0, all ? Verb::kBroadcast : Verb::kSignal, LockKind::kPlain,
                                 Shape::kMutex, false, cond, -1, nullptr, 0});
        }
        pickUpLocked();
    }

    bool waitsToSettle(std::unique_lock<fpt_sync::KitMutex>& kernelLock) override {
        if (tSelf == nullptr) return moverWaitsLocked(kernelLock);
        OnTurn turn;
        if (!turn) return false;
        Thread* self = turn.self;
        // Nothing left to run and nothing to time out: it would wait for ever.
        if (!othersCanGoOnLocked(self)) {
            self->wait = Wait::kSettle;
            failLocked("deadlock: no controlled thread can run");
        }
        self->wait = Wait::kSettle;
        traceLocked(*self, Verb::kSettle);
        kernelLock.unlock();
        blockLocked(turn, self);
        turn.unlock();
        kernelLock.lock();
        return true;
    }

    fpt_sync::Lateness lateDispatch() override {
        const Locked lock;
        fpt_sync::Lateness late;
        if (!gActive || !gLateSeed) return late;
        late.byNs = drawUpTo(gTimeRandom, gOptions.lateDispatchUpToNs);
        // The stop on the way: anywhere from the firing's instant on.
        if (late.byNs > 0) late.lookNs = drawUpTo(gTimeRandom, late.byNs) - kNsPerMs;
        return late;
    }

  private:
    // The library's locks always; the rest of the process's where the
    // session asks for them, and a condition wait's re-lock, which the
    // scheduler's own condition waits need.
    static bool counted(const LockEvent& event) {
        return event.origin == Origin::kLibrary || event.kind == LockKind::kCondRelock ||
               gOptions.processLocks;
    }

    // Woken from outside while every thread was idle (a firing, a signal from
    // a thread not controlled): the token is picked up again, by the
    // strategy's choice.
    static void pickUpLocked() {
        if (gRunning != -1) return;
        Thread* next = chooseLocked();
        if (next != nullptr) {
            giveLocked(next);
        } else if (gTimeWanted) {
            gIdle.notifyAll();
        }
    }

    // The session's time mover, which is not controlled, waits until no
    // controlled thread runs. Not where no mover is set: the kit's own
    // tests move time only while every controlled thread is idle.
    static bool moverWaitsLocked(std::unique_lock<fpt_sync::KitMutex>& kernelLock) {
        if (gTimeMover.load() == nullptr || !gActive.load()) return false;
        kernelLock.unlock();
        {
            Locked locked;
            locked.wait(gIdle, [] { return gRunning == -1; });
        }
        kernelLock.lock();
        return true;
    }
};

Scheduler gScheduler;

// A kit abort while a session lives ends with the trace: the steps that
// led to it. Made on the aborting thread, which may hold gMutex already.
void printTraceOnAbort() {
    std::string text;
    if (tHoldsMutex) {
        text = traceLocked();
    } else {
        const Locked lock;
        text = traceLocked();
    }
    static_cast<void>(fprintf(stderr, "schedule (latest last):\n%s", text.c_str()));
    static_cast<void>(fflush(stderr));
}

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
    gUnseenByTsan = options.unseenByTsan;
    const Locked lock;
    if (gActive) fpt_virtual::fail("a second controlled session while one lives");
    gOptions = options;
    gOnFailure = onFailure;
    gRandom.seed(options.seed);
    gTimeRandom.seed(options.seed ^ 0x5d1a7e0c3b29f486ULL);
    gLateSeed = gTimeRandom.below(kLateSeedsOneIn) == kLateSeedsOneIn - 1;
    gSuspendAt = 1 + gTimeRandom.below(2 * std::max<uint64_t>(options.expectedChoices, 1));
    gSuspendNs = drawUpTo(gTimeRandom, options.suspendUpToNs);
    gThreads.clear();
    gByKey.clear();
    gSpawnedNamed = 0;
    gWaitOrder = 0;
    gTimeWanted = false;
    gCondsSeen.clear();
    gOwnership.clear();
    gLockKinds.clear();
    gTrace.clear();
    const char* traceAll = getenv("FPT_EXPLORE_TRACE");
    gTraceAll = traceAll != nullptr && strcmp(traceAll, "all") == 0;
    gTraceDropped = 0;
    gStartNs = fpt_virtual::nowNs(CLOCK_BOOTTIME);
    gRunning = -1;
    gSteps = 0;
    gChoices = 0;
    gStrategy = options.strategy == Strategy::kPct ? &pctStrategy() : &uniformStrategy();
    gStrategy->start(options, gRandom);
    gActive = true;
    fpt_virtual::setFailAppendix(printTraceOnAbort);
    fpt_sync::setController(&gScheduler);
}

Session::~Session() {
    {
        Locked locked;
        locked.wait(gIdle, [] { return gRunning == -1; });
        for (const auto& thread : gThreads) {
            // It would wait for a turn that never comes.
            if (thread->wait != Wait::kEnded) {
                failLocked("the session ends while " + nameOf(*thread) + " lives: " +
                           (thread->kind == Kind::kWorker ? "destroy the timers first"
                                                          : "join the threads it makes first"));
            }
        }
        gActive = false;
    }
    fpt_virtual::setFailAppendix(nullptr);
    fpt_sync::clearController(&gScheduler);
    gUnseenByTsan = false;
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
        if (gRunning == -1) {
            Thread* first = chooseLocked();
            if (first != nullptr) giveLocked(first);
        }
        auto over = [&] {
            return gRunning == -1 && std::all_of(callers.begin(), callers.end(),
                                                 [](Thread* t) { return t->wait == Wait::kEnded; });
        };
        auto timeWanted = [] { return gRunning == -1 && gTimeWanted; };
        // The token moves at every sync point; a holder that keeps it for
        // kHungAfter blocks on something the scheduler cannot see.
        for (uint64_t steps = gSteps; !over(); steps = gSteps) {
            if (timeWanted()) {
                // Every controlled thread waits, some for a deadline: time
                // moves to the earliest, from this thread.
                gTimeWanted = false;
                locked.unlock();
                gTimeMover.load()();
                locked.relock();
                continue;
            }
            if (!locked.waitFor(gIdle, fpt_virtual::kHungAfter,
                                [&] { return over() || timeWanted(); }) &&
                gSteps == steps) {
                failLocked((gRunning >= 0 ? threadName(gRunning) : std::string("nobody")) +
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

void setTimeMover(TimeMover mover) { gTimeMover = mover; }

void Session::nameMutex(const void* mutex, const std::string& name) {
    fpt_names::give(mutex, name.c_str());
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
