// The controlled scheduler. One token: only the thread that holds it runs.
// At each sync point the holder asks the strategy for the next thread among
// the runnable ones and hands the token over (or keeps it). A thread waiting
// for a mutex held by another, for a join of a live thread or for a
// descriptor with nothing readable is not runnable. When nothing is
// runnable the run is either over (every caller has ended and every worker
// waits for its descriptors: the token is put down, and a firing picks it up
// again through wake()) or deadlocked (someone waits for a mutex or a join),
// which is reported, never waited out.
//
// The library's mutexes stay real: the scheduler grants a mutex only when
// no controlled thread holds it, so the real lock that follows never blocks.
#include "controlled_scheduler.h"

#include <dlfcn.h>
#include <errno.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>

#include "library_binding.h"
#include "virtual_kernel.h"

namespace fpt_controlled {

namespace {

// The trace keeps this many of its latest segments.
constexpr size_t kTraceSegments = 48;

enum class Wait { kNone, kMutex, kJoin, kEvent, kEnded };

struct Thread {
    int id = 0;
    std::string name;
    Wait wait = Wait::kNone;
    const void* mutex = nullptr;  // Wait::kMutex: the mutex it waits for
    int joins = -1;               // Wait::kJoin: the thread it waits for
    bool woken = false;           // Wait::kEvent: a descriptor became readable
    uint64_t priority = 0;        // PCT
    uint64_t handle = 0;          // its pthread_t, for joins
    std::condition_variable turn;
    pthread_t real = pthread_t();  // a caller thread, joined by run()
};

struct Forward {
    int (*lock)(pthread_mutex_t*);
    int (*unlock)(pthread_mutex_t*);
    int (*trylock)(pthread_mutex_t*);
    int (*timedlock)(pthread_mutex_t*, const struct timespec*);
    int (*join)(pthread_t, void**);
    int (*detach)(pthread_t);
};
Forward gForward = {};  // written once, before the first binding

// Everything below is guarded by gMutex. The kit's own mutex may be held
// while taking it (wake, awaitEvent), never the other way round.
std::mutex gMutex;
std::condition_variable gIdle;  // the token was put down, or a thread ended
bool gActive = false;
Options gOptions;
FailureHandler gOnFailure = nullptr;
Random gRandom;
std::vector<std::unique_ptr<Thread>> gThreads;  // by id
int gRunning = -1;                              // the token's holder, -1 when put down
uint64_t gSteps = 0;
uint64_t gChoices = 0;                // steps with more than one runnable thread
std::vector<uint64_t> gChangePoints;  // PCT: choices at which the holder's priority drops
int gChangesMade = 0;
std::map<const void*, int> gOwners;  // mutex -> holding thread
std::map<const void*, std::string> gMutexNames;
int gUnnamedMutexes = 0;
std::vector<std::string> gTrace;  // segments "thread: point point ..."
int gTraced = -1;                 // whose segment is the last
uint64_t gTraceDropped = 0;
thread_local Thread* tSelf = nullptr;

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
        case Wait::kJoin: return gThreads[thread.joins]->wait == Wait::kEnded;
        case Wait::kEvent: return thread.woken;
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
            return line + "waits for " + mutexName(thread.mutex) + ", held by " +
                   (owner == gOwners.end() ? "nobody" : gThreads[owner->second]->name);
        }
        case Wait::kJoin: return line + "joins " + gThreads[thread.joins]->name;
        case Wait::kEvent: return line + "waits for its descriptors (idle)";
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
        report += "  " + mutexName(mutex) + " is held by " + gThreads[owner]->name + "\n";
    }
    report += "schedule (latest last):\n" + traceLocked();
    if (gOnFailure != nullptr) gOnFailure(report);
    static_cast<void>(fprintf(stderr, "%s", report.c_str()));
    static_cast<void>(fflush(stderr));
    abort();
}

// The strategy's choice among the runnable threads; null if none is.
Thread* chooseLocked() {
    std::vector<Thread*> candidates;
    for (const auto& thread : gThreads) {
        if (runnable(*thread)) candidates.push_back(thread.get());
    }
    if (candidates.empty()) return nullptr;
    if (++gSteps > gOptions.maxSteps) {
        failLocked("livelock: more than " + std::to_string(gOptions.maxSteps) +
                   " scheduling steps");
    }
    if (gOptions.strategy == Strategy::kRandom) {
        return candidates[gRandom.below(candidates.size())];
    }
    // PCT: at a change point the thread that holds the token drops below
    // every initial priority, the later change points lower still.
    // Only choices count: a step with one runnable thread decides nothing.
    if (candidates.size() > 1) ++gChoices;
    while (gChangesMade < static_cast<int>(gChangePoints.size()) &&
           gChoices >= gChangePoints[gChangesMade] && gRunning >= 0) {
        gThreads[gRunning]->priority = gChangePoints.size() - gChangesMade;
        ++gChangesMade;
    }
    return *std::max_element(
            candidates.begin(), candidates.end(), [](const Thread* a, const Thread* b) {
                return a->priority < b->priority || (a->priority == b->priority && a->id > b->id);
            });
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
        if (thread->wait == Wait::kMutex || thread->wait == Wait::kJoin) {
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

Thread* addLocked(const std::string& name) {
    auto thread = std::make_unique<Thread>();
    thread->id = static_cast<int>(gThreads.size());
    thread->name = name;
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
    while (!runnable(*self)) switchLocked(lock, self);
    self->wait = Wait::kNone;
}

// --- The library's sync calls --------------------------------------------

// Whether the calling thread is controlled; gMutex held.
bool on() { return tSelf != nullptr && gActive; }

// Waits, as a controlled thread, until `mutex` is granted; false when no
// session is active, and the caller makes the real call as it is.
bool grantMutex(Thread* self, pthread_mutex_t* mutex) {
    {
        std::unique_lock<std::mutex> lock(gMutex);
        if (!gActive) return false;
        pointLocked(lock, self, "lock(" + mutexName(mutex) + ")");
        auto owner = gOwners.find(mutex);
        if (owner != gOwners.end() && owner->second == self->id) {
            failLocked("deadlock: " + self->name + " locks " + mutexName(mutex) +
                       ", which it holds already");
        }
        if (owner != gOwners.end()) {
            self->wait = Wait::kMutex;
            self->mutex = mutex;
            blockLocked(lock, self);
        }
        gOwners[mutex] = self->id;
    }
    return true;
}

int hookMutexLock(pthread_mutex_t* mutex) {
    Thread* self = tSelf;
    if (self != nullptr) grantMutex(self, mutex);
    return gForward.lock(mutex);
}

// The library's wait that may give up, in slices (a call from a callback
// whose lock another thread holds). Here a lock like any other: it waits
// until granted, and no slice ends, as no time passes for controlled threads.
int hookMutexTimedlock(pthread_mutex_t* mutex, const struct timespec* until) {
    Thread* self = tSelf;
    if (self != nullptr && grantMutex(self, mutex)) return gForward.lock(mutex);
    return gForward.timedlock(mutex, until);
}

int hookMutexTrylock(pthread_mutex_t* mutex) {
    Thread* self = tSelf;
    if (self == nullptr) return gForward.trylock(mutex);
    {
        std::unique_lock<std::mutex> lock(gMutex);
        if (!gActive) {
            lock.unlock();
            return gForward.trylock(mutex);
        }
        pointLocked(lock, self, "trylock(" + mutexName(mutex) + ")");
        if (gOwners.count(mutex) != 0) {
            traceLocked(*self, "busy");
            return EBUSY;
        }
        gOwners[mutex] = self->id;
    }
    return gForward.trylock(mutex);
}

int hookMutexUnlock(pthread_mutex_t* mutex) {
    Thread* self = tSelf;
    const int result = gForward.unlock(mutex);
    if (self == nullptr) return result;
    std::unique_lock<std::mutex> lock(gMutex);
    if (!gActive) return result;
    gOwners.erase(mutex);
    pointLocked(lock, self, "unlock(" + mutexName(mutex) + ")");
    return result;
}

int hookJoin(pthread_t handle, void** value) {
    Thread* self = tSelf;
    if (self != nullptr) {
        std::unique_lock<std::mutex> lock(gMutex);
        if (gActive) {
            Thread* target = byHandle(handle);
            pointLocked(lock, self, "join(" + (target ? target->name : std::string("?")) + ")");
            if (target != nullptr) {
                self->wait = Wait::kJoin;
                self->joins = target->id;
                blockLocked(lock, self);
            }
        }
    }
    // The target has left the scheduler: it only has its own ending to do.
    return gForward.join(handle, value);
}

int hookDetach(pthread_t handle) {
    point("detach");
    return gForward.detach(handle);
}

int hookUsleep(useconds_t us) {
    // A controlled thread lives only within its session.
    if (tSelf == nullptr) return usleep(us);
    // No real time passes for a controlled thread: another thread runs.
    point("usleep");
    return 0;
}

const fpt_virtual::Import kImports[] = {
        {"pthread_mutex_lock", reinterpret_cast<void*>(hookMutexLock)},
        {"pthread_mutex_trylock", reinterpret_cast<void*>(hookMutexTrylock)},
        {"pthread_mutex_timedlock", reinterpret_cast<void*>(hookMutexTimedlock)},
        {"pthread_mutex_unlock", reinterpret_cast<void*>(hookMutexUnlock)},
        {"pthread_join", reinterpret_cast<void*>(hookJoin)},
        {"pthread_detach", reinterpret_cast<void*>(hookDetach)},
        {"usleep", reinterpret_cast<void*>(hookUsleep)},
};

void resolveForwarding() {
    if (gForward.detach != nullptr) return;
#define FPT_RESOLVE(field, name) \
    gForward.field = reinterpret_cast<decltype(gForward.field)>(fpt_virtual::firstDefinition(name))
    FPT_RESOLVE(lock, "pthread_mutex_lock");
    FPT_RESOLVE(unlock, "pthread_mutex_unlock");
    FPT_RESOLVE(trylock, "pthread_mutex_trylock");
    FPT_RESOLVE(timedlock, "pthread_mutex_timedlock");
    FPT_RESOLVE(join, "pthread_join");
    FPT_RESOLVE(detach, "pthread_detach");  // last: the mark that all are resolved
#undef FPT_RESOLVE
}

struct Body {
    Thread* thread;
    const std::function<void()>* run;
};

void* runCaller(void* arg) {
    const Body body = *static_cast<Body*>(arg);
    delete static_cast<Body*>(arg);
    enter(body.thread->id);
    (*body.run)();
    leave();
    return nullptr;
}

}  // namespace

Session::Session(const Options& options, FailureHandler onFailure) {
    resolveForwarding();
    const char* why = nullptr;
    // Restored with the kit's own slots, when the VirtualTime goes.
    if (fpt_virtual::bindLibraryImports(kImports, sizeof(kImports) / sizeof(kImports[0]), &why) <
        0) {
        fpt_virtual::fail("%s", why);
    }
    std::lock_guard<std::mutex> lock(gMutex);
    if (gActive) fpt_virtual::fail("a second controlled session while one lives");
    gOptions = options;
    gOnFailure = onFailure;
    gRandom.seed(options.seed);
    gThreads.clear();
    gOwners.clear();
    gMutexNames.clear();
    gUnnamedMutexes = 0;
    gTrace.clear();
    gTraced = -1;
    gTraceDropped = 0;
    gRunning = -1;
    gSteps = 0;
    gChangesMade = 0;
    gChoices = 0;
    gChangePoints.clear();
    for (int i = 1; i < options.depth; ++i) {
        gChangePoints.push_back(1 + gRandom.below(std::max<uint64_t>(options.expectedChoices, 1)));
    }
    std::sort(gChangePoints.begin(), gChangePoints.end());
    gActive = true;
}

Session::~Session() {
    std::unique_lock<std::mutex> lock(gMutex);
    gIdle.wait(lock, [] { return gRunning == -1; });
    for (const auto& thread : gThreads) {
        // It would wait for a turn that never comes.
        if (thread->wait != Wait::kEnded) {
            failLocked("the session ends while " + thread->name +
                       " lives: destroy the timers first");
        }
    }
    gActive = false;
}

void Session::run(const std::vector<std::function<void()>>& bodies,
                  const std::vector<std::string>& names) {
    std::vector<Thread*> callers;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        for (size_t i = 0; i < bodies.size(); ++i) callers.push_back(addLocked(names[i]));
    }
    for (size_t i = 0; i < bodies.size(); ++i) {
        auto* body = new Body{callers[i], &bodies[i]};
        if (pthread_create(&callers[i]->real, nullptr, runCaller, body) != 0) {
            fpt_virtual::fail("cannot create a caller thread");
        }
    }
    {
        std::unique_lock<std::mutex> lock(gMutex);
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
    std::lock_guard<std::mutex> lock(gMutex);
    gMutexNames[mutex] = name;
}

std::string Session::trace() const {
    std::lock_guard<std::mutex> lock(gMutex);
    return traceLocked();
}

uint64_t Session::steps() const {
    std::lock_guard<std::mutex> lock(gMutex);
    return gSteps;
}

uint64_t Session::choices() const {
    std::lock_guard<std::mutex> lock(gMutex);
    return gChoices;
}

bool active() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gActive;
}

void point(const char* what) {
    Thread* self = tSelf;
    if (self == nullptr) return;
    std::unique_lock<std::mutex> lock(gMutex);
    if (!gActive) return;
    pointLocked(lock, self, what);
}

int adoptWorker() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!on()) return -1;
    int workers = 0;
    for (const auto& thread : gThreads) workers += thread->name[0] == 'w' ? 1 : 0;
    return addLocked("w" + std::to_string(workers))->id;
}

void created(int thread, uint64_t handle) {
    if (thread < 0) return;
    std::lock_guard<std::mutex> lock(gMutex);
    gThreads[thread]->handle = handle;
}

void enter(int thread) {
    std::unique_lock<std::mutex> lock(gMutex);
    Thread* self = gThreads[thread].get();
    tSelf = self;
    self->turn.wait(lock, [self] { return gRunning == self->id; });
}

void leave() {
    Thread* self = tSelf;
    if (self == nullptr) return;
    std::unique_lock<std::mutex> lock(gMutex);
    tSelf = nullptr;
    traceLocked(*self, "ends");
    self->wait = Wait::kEnded;
    handOffLocked();
    gIdle.notify_all();
}

void awaitEvent(std::unique_lock<std::mutex>& kitLock) {
    Thread* self = tSelf;
    std::unique_lock<std::mutex> lock(gMutex);
    self->wait = Wait::kEvent;
    self->woken = false;
    traceLocked(*self, "waits");
    kitLock.unlock();
    blockLocked(lock, self);
    lock.unlock();
    kitLock.lock();
}

void wake(int thread) {
    if (thread < 0) return;
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gActive || thread >= static_cast<int>(gThreads.size())) return;
    Thread* target = gThreads[thread].get();
    if (target->wait != Wait::kEvent) return;
    target->woken = true;
    // Woken by a firing while every thread was idle: the token is picked up
    // again, by the strategy's choice.
    if (gRunning == -1) {
        Thread* next = chooseLocked();
        if (next != nullptr) giveLocked(next);
    }
}

}  // namespace fpt_controlled
