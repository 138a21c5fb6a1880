// The graph: a node per lock (a timer's, a mutex, a read-write lock) or per
// thread being joined; an edge "held -> waited for" per order seen, with the
// threads that took it (its witnesses). A wait that gives an edge a new
// witness looks for a cycle through it, and a cycle aborts when it can
// deadlock on a device:
// - its edges can be taken by as many distinct threads, all alive at one
//   moment (one thread never deadlocks with itself, and a thread that ended
//   before another began never meets it);
// - not every edge is a callback's call on another timer's lock, which the
//   library fails with -1 rather than wait;
// - no lock of it is held shared by one thread and wanted shared by the
//   next (readers do not wait for readers).
// The orders a thread takes are kept per thread without a lock; only an
// edge or a witness not seen before takes the graph's lock.
#include "lock_order.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "binding.h"
#include "call_sites.h"
#include "fingerprint_timer.h"
#include "kit_abort.h"
#include "report_names.h"

namespace fpt_virtual {

namespace {

enum class Kind : uint8_t { kTimer, kMutex, kRwlock, kThreadEnd };

// Who waits, between two timer locks: a callback's call on another timer,
// which the library fails rather than wait in a cycle; a callback's teardown
// of another timer, which cannot fail but makes a call in its cycle give up;
// anything else.
enum class Wait : uint8_t { kOther, kCall, kTeardown };

struct NodeKey {
    const void* address;  // the lock, or the joined thread's record
    Kind kind;
    bool operator==(const NodeKey& other) const {
        return address == other.address && kind == other.kind;
    }
};

struct EdgeKey {
    NodeKey from, to;
    bool fromShared, toShared;
    Wait wait;
    bool operator==(const EdgeKey& o) const {
        return from == o.from && to == o.to && fromShared == o.fromShared &&
               toShared == o.toShared && wait == o.wait;
    }
};

struct NodeHash {
    size_t operator()(const NodeKey& k) const {
        return std::hash<const void*>()(k.address) * 31 + static_cast<size_t>(k.kind);
    }
};
struct EdgeHash {
    size_t operator()(const EdgeKey& k) const {
        return NodeHash()(k.from) * 1000003 ^ NodeHash()(k.to) * 7 ^ (k.fromShared ? 1 : 0) ^
               (k.toShared ? 2 : 0) ^ (static_cast<size_t>(k.wait) << 2);
    }
};

using fpt_sites::Frames;

constexpr uint64_t kAlive = UINT64_MAX;

struct ThreadState;

struct Witness {
    ThreadState* thread;
    Frames frames;
    // The outermost call of the library the wait was made in, if any.
    const char* call;
    const void* callTimer;
    const void* callSite;
};

struct Edge {
    EdgeKey key;
    std::vector<Witness> witnesses;  // one per thread
};

struct Held {
    NodeKey node;
    bool shared;
    int count;  // a recursive mutex's depth, or readers of one thread
};

// One thread, from its creation where the kit announces it (a timer's
// worker, a thread of an explored body), else from the first report about
// it. Its own fields are its thread's alone; the marked ones are guarded by
// gGraph.
struct ThreadState {
    uint64_t generation;
    pthread_t handle;
    // What names it in a report, once it has reported; else its handle does.
    fpt_names::ThreadRecordRef nameRecord = nullptr;
    uint64_t start = 0;
    std::atomic<uint64_t> end{kAlive};
    std::vector<Held> held;
    const void* pendingTry = nullptr;  // the library's try of a timer lock from a callback
    // The lock it waits for now, for a join of it to see, and whether it is
    // being joined. Written by it and by a joiner without ordering (a wait
    // costs no fence): a join seen in the same instant as the wait begins may
    // miss it, which only leaves that hang to the kit's other watches.
    std::atomic<const void*> waitingFor{nullptr};
    std::atomic<Kind> waitingKind{Kind::kMutex};
    // How its current wait counts for a joiner (see waits()).
    std::atomic<Wait> waitingAs{Wait::kOther};
    std::atomic<bool> joined{false};
    bool seen = true;  // false for one known only from a join; guarded by gGraph
    uint64_t forgetEpoch = 0;
    std::unordered_set<EdgeKey, EdgeHash> witnessed;  // edges this thread took
    std::unordered_set<NodeKey, NodeHash> known;      // locks it knows are in gNodes
    NodeKey lastTaken = {nullptr, Kind::kTimer};      // one of `known`
};

// Where a lock was first taken is kept by the report names; a node is
// only known to be in the graph.
struct NodeInfo {};

// The graph; everything below guarded by gGraph, a lock taken through the
// real call so that no hook sees it. The containers are never destroyed: a
// thread may still end (and mark its record) while the process exits.
pthread_mutex_t gGraph = PTHREAD_MUTEX_INITIALIZER;
std::atomic<uint64_t> gGeneration{0};
std::atomic<uint64_t> gClock{0};
std::atomic<uint64_t> gForgetEpoch{0};
auto& gBorn = *new std::unordered_map<fpt_sync::ThreadKey, ThreadState*>;  // created, not started
auto& gNodes = *new std::unordered_map<NodeKey, NodeInfo, NodeHash>;
auto& gEdges = *new std::unordered_map<EdgeKey, std::unique_ptr<Edge>, EdgeHash>;
auto& gOut = *new std::unordered_map<NodeKey, std::vector<Edge*>, NodeHash>;
auto& gThreads = *new std::vector<std::unique_ptr<ThreadState>>;
pthread_key_t gEndKey;
pthread_once_t gEndKeyOnce = PTHREAD_ONCE_INIT;

thread_local ThreadState* tState = nullptr;

class GraphLock {
  public:
    GraphLock() { gReal.pthread_mutex_lock(&gGraph); }
    ~GraphLock() { gReal.pthread_mutex_unlock(&gGraph); }
    GraphLock(const GraphLock&) = delete;
    GraphLock& operator=(const GraphLock&) = delete;
};

// The timers' locks, as an open-addressed table of addresses read without a
// lock: every lock call of the library asks whether its mutex is one, and
// the library has one other (its registry's). Written at a timer's making
// and ending, under gGraph.
constexpr size_t kTimerLockSlots = 16384;
const void* const kGone = reinterpret_cast<const void*>(1);  // a slot once used
std::atomic<const void*> gTimerLockTable[kTimerLockSlots] = {};

size_t firstSlot(const void* m) {
    return (reinterpret_cast<uintptr_t>(m) >> 4) * 0x9e3779b1U % kTimerLockSlots;
}

bool isTimerLock(const void* m) {
    for (size_t i = firstSlot(m), probes = 0; probes < kTimerLockSlots; ++probes) {
        const void* slot = gTimerLockTable[i].load(std::memory_order_acquire);
        if (slot == m) return true;
        if (slot == nullptr) return false;
        i = (i + 1) % kTimerLockSlots;
    }
    return false;
}

void addTimerLockLocked(const void* m) {
    if (isTimerLock(m)) return;
    for (size_t i = firstSlot(m), probes = 0; probes < kTimerLockSlots; ++probes) {
        const void* slot = gTimerLockTable[i].load(std::memory_order_relaxed);
        if (slot == nullptr || slot == kGone) {
            gTimerLockTable[i].store(m, std::memory_order_release);
            return;
        }
        i = (i + 1) % kTimerLockSlots;
    }
    fail("the lock-order check follows at most %zu timers at once", kTimerLockSlots);
}

void removeTimerLockLocked(const void* m) {
    for (size_t i = firstSlot(m), probes = 0; probes < kTimerLockSlots; ++probes) {
        const void* slot = gTimerLockTable[i].load(std::memory_order_relaxed);
        if (slot == nullptr) return;
        if (slot == m) {
            // A slot whose next is empty ends every probe through it anyway.
            const bool last = gTimerLockTable[(i + 1) % kTimerLockSlots].load() == nullptr;
            gTimerLockTable[i].store(last ? nullptr : kGone, std::memory_order_release);
            return;
        }
        i = (i + 1) % kTimerLockSlots;
    }
}

void threadEnded(void* state) {
    auto* self = static_cast<ThreadState*>(state);
    uint64_t alive = kAlive;
    self->end.compare_exchange_strong(alive, ++gClock);
}

ThreadState* firstReport();

// The calling thread's record: one load of its own and two of the graph's.
ThreadState* self() {
    ThreadState* const state = tState;
    if (state != nullptr && state->generation == gGeneration.load(std::memory_order_relaxed)) {
        if (state->forgetEpoch != gForgetEpoch.load(std::memory_order_acquire)) {
            state->witnessed.clear();
            state->known.clear();
            state->lastTaken = {nullptr, Kind::kTimer};
            state->forgetEpoch = gForgetEpoch.load();
        }
        return state;
    }
    return firstReport();
}

// The calling thread's record, made at its first report.
ThreadState* firstReport() {
    GraphLock lock;
    ThreadState* state = nullptr;
    // One known so far only as a handle being joined.
    for (auto& known : gThreads) {
        if (!known->seen && pthread_equal(known->handle, pthread_self()) != 0) {
            state = known.get();
            state->seen = true;
        }
    }
    if (state == nullptr) {
        gThreads.push_back(std::make_unique<ThreadState>());
        state = gThreads.back().get();
        state->handle = pthread_self();
    }
    state->generation = gGeneration;
    state->start = ++gClock;
    state->forgetEpoch = gForgetEpoch.load();
    state->nameRecord = fpt_names::ownRecord();
    pthread_setspecific(gEndKey, state);
    tState = state;
    return state;
}

// The calling thread's stack from the lock call being reported (made by code
// that returns to `caller`), without the kit's frames above it.
Frames here(const void* caller) { return fpt_sites::capture(caller); }

// --- Reporting ---------------------------------------------------------------

std::string threadName(const ThreadState* state) {
    return "\"" +
           (state->nameRecord != nullptr ? fpt_names::threadNameOf(state->nameRecord)
                                         : fpt_names::threadName(state->handle)) +
           "\"";
}

std::string describe(const NodeKey& node, bool shared) {
    switch (node.kind) {
        case Kind::kTimer:
            return fpt_names::objectLabel(node.address, fpt_names::Object::kTimerLock);
        case Kind::kMutex: return fpt_names::objectLabel(node.address, fpt_names::Object::kMutex);
        case Kind::kRwlock:
            return fpt_names::objectLabel(node.address, fpt_names::Object::kRwlock) +
                   (shared ? " for reading" : " for writing");
        case Kind::kThreadEnd:
            return "the end of thread " +
                   threadName(static_cast<const ThreadState*>(node.address)) + " (a join)";
    }
    return "?";
}

// "in stopTimer() on heartbeat, at stopUnderLock (service_test.cpp:57) <
// ...": the public call the wait was made in, and the service's frames.
std::string where(const Witness& witness) {
    std::string text;
    if (witness.call != nullptr) {
        text += std::string("in ") + witness.call;
        if (witness.callTimer != nullptr) text += " on " + fpt_names::timerLabel(witness.callTimer);
        text += ", ";
    }
    // The frames of a wait inside the library begin in it: the service's
    // call of it comes first.
    Frames frames = witness.frames;
    if (witness.callSite != nullptr && frames.count < fpt_sites::kFrames) {
        std::copy_backward(frames.pc, frames.pc + frames.count, frames.pc + frames.count + 1);
        frames.pc[0] = const_cast<void*>(witness.callSite);
        ++frames.count;
    }
    return text + "at " + fpt_sites::serviceSite(frames);
}

[[noreturn]] void reportCycle(const std::vector<Edge*>& cycle,
                              const std::vector<const Witness*>& by) {
    std::string text =
            "lock-order cycle that can deadlock on a device (each thread holds a lock and "
            "waits for the next):";
    for (size_t i = 0; i < cycle.size(); ++i) {
        const EdgeKey& key = cycle[i]->key;
        text += "\n  ";
        text += std::to_string(i + 1) + ". thread " + threadName(by[i]->thread) + " held " +
                describe(key.from, key.fromShared) + " and waited for " +
                describe(key.to, key.toShared) +
                (key.wait == Wait::kCall       ? " (a callback's call on another timer)"
                 : key.wait == Wait::kTeardown ? " (a callback's teardown of another timer)"
                                               : "") +
                ", " + where(*by[i]);
    }
    fail("%s", text.c_str());
}

// --- The cycle search ----------------------------------------------------------

// Whether the cycle's edges can be taken by distinct threads all alive at
// one moment; fills `by` with one such choice.
bool assign(const std::vector<Edge*>& cycle, size_t i, std::vector<const Witness*>* by) {
    if (i == cycle.size()) {
        uint64_t latestStart = 0;
        uint64_t earliestEnd = kAlive;
        for (const Witness* w : *by) {
            latestStart = std::max(latestStart, w->thread->start);
            earliestEnd = std::min(earliestEnd, w->thread->end.load());
        }
        return latestStart < earliestEnd;
    }
    for (const Witness& w : cycle[i]->witnesses) {
        bool taken = false;
        for (size_t j = 0; j < i; ++j) taken = taken || (*by)[j]->thread == w.thread;
        if (taken) continue;
        (*by)[i] = &w;
        if (assign(cycle, i + 1, by)) return true;
    }
    return false;
}

bool canDeadlock(const std::vector<Edge*>& cycle, std::vector<const Witness*>* by) {
    // The library breaks a cycle of callbacks' waits on timer locks that has
    // a call in it: the call fails, at once or told by a teardown.
    bool onlyCallbacks = true;
    bool aCall = false;
    for (size_t i = 0; i < cycle.size(); ++i) {
        onlyCallbacks = onlyCallbacks && cycle[i]->key.wait != Wait::kOther;
        aCall = aCall || cycle[i]->key.wait == Wait::kCall;
        const Edge* into = cycle[i];
        const Edge* outOf = cycle[(i + 1) % cycle.size()];
        if (into->key.toShared && outOf->key.fromShared) return false;
    }
    if (onlyCallbacks && aCall) return false;
    by->assign(cycle.size(), nullptr);
    return assign(cycle, 0, by);
}

constexpr size_t kLongestCycle = 12;

// Follows edges from `at` back to `cycle`'s first edge's source.
void search(const NodeKey& at, std::vector<Edge*>* cycle,
            std::unordered_set<NodeKey, NodeHash>* onPath) {
    const NodeKey& origin = (*cycle)[0]->key.from;
    if (at == origin) {
        std::vector<const Witness*> by;
        if (canDeadlock(*cycle, &by)) reportCycle(*cycle, by);
        return;
    }
    if (cycle->size() >= kLongestCycle || !onPath->insert(at).second) return;
    auto out = gOut.find(at);
    if (out != gOut.end()) {
        for (Edge* edge : out->second) {
            cycle->push_back(edge);
            search(edge->key.to, cycle, onPath);
            cycle->pop_back();
        }
    }
    onPath->erase(at);
}

// Adds `thread` as a witness of the edge, under gGraph; aborts if that
// closes a cycle that can deadlock.
void witnessLocked(const EdgeKey& key, ThreadState* thread, const Frames& frames,
                   const fpt_virtual::CallInside* call) {
    auto& slot = gEdges[key];
    if (!slot) {
        slot = std::make_unique<Edge>();
        slot->key = key;
        gOut[key.from].push_back(slot.get());
    }
    for (const Witness& w : slot->witnesses) {
        if (w.thread == thread) return;
    }
    const bool inCall = call != nullptr && call->inside;
    slot->witnesses.push_back({thread, frames, inCall ? call->what : nullptr,
                               inCall && call->whole ? call->timer : nullptr,
                               inCall ? call->site : nullptr});
    std::vector<Edge*> cycle = {slot.get()};
    std::unordered_set<NodeKey, NodeHash> onPath;
    search(key.to, &cycle, &onPath);
}

// The orders `self` takes by waiting for `node` now, in a call that returns
// to `caller`.
void waits(ThreadState* state, const NodeKey& node, bool shared, Wait byCallback,
           const void* caller) {
    for (const Held& held : state->held) {
        if (held.node == node) return;  // taken again by its holder: no wait
    }
    // Seen from a joiner, a wait for a timer lock keeps its kind, and one made
    // holding no timer lock (a worker's for its own timer's lock) is what the
    // library's teardown counts its join as waiting for: it cannot fail, like
    // the teardown's own waits. So a ring through such a join with a call in
    // it is one the library breaks.
    bool holdsTimerLock = false;
    for (const Held& held : state->held) holdsTimerLock |= held.node.kind == Kind::kTimer;
    const Wait fromEnd = node.kind != Kind::kTimer    ? Wait::kOther
                         : byCallback != Wait::kOther ? byCallback
                         : holdsTimerLock             ? Wait::kOther
                                                      : Wait::kTeardown;
    state->waitingKind.store(node.kind, std::memory_order_relaxed);
    state->waitingAs.store(fromEnd, std::memory_order_relaxed);
    state->waitingFor.store(node.address, std::memory_order_relaxed);
    const bool joined = state->joined.load(std::memory_order_relaxed);
    for (const Held& held : state->held) {
        const EdgeKey key = {held.node, node, held.shared, shared,
                             held.node.kind == Kind::kTimer ? byCallback : Wait::kOther};
        if (state->witnessed.count(key) != 0) continue;
        const Frames frames = here(caller);
        GraphLock lock;
        state->witnessed.insert(key);
        witnessLocked(key, state, frames, callInside());
    }
    if (joined) {
        const EdgeKey key = {{state, Kind::kThreadEnd}, node, false, shared, fromEnd};
        const Frames frames = here(caller);
        GraphLock lock;
        witnessLocked(key, state, frames, callInside());
    }
}

void taken(ThreadState* state, const NodeKey& node, bool shared, const void* caller) {
    for (Held& held : state->held) {
        if (held.node == node) {
            ++held.count;
            return;
        }
    }
    state->held.push_back({node, shared, 1});
    state->waitingFor.store(nullptr, std::memory_order_relaxed);
    // Where a lock was first taken is looked up once per thread; the last
    // one taken again costs no look at all.
    if (node.kind == Kind::kTimer || node == state->lastTaken) return;
    state->lastTaken = node;
    if (!state->known.insert(node).second) return;
    fpt_names::firstUse(node.address, caller);
    GraphLock lock;
    gNodes[node];
}

void released(ThreadState* state, const NodeKey& node) {
    for (size_t i = state->held.size(); i-- > 0;) {
        if (state->held[i].node == node) {
            if (--state->held[i].count == 0)
                state->held.erase(state->held.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

// A lock that ended: a later one at its address starts afresh.
void forget(const NodeKey& node) {
    if (node.kind != Kind::kTimer) fpt_names::ended(node.address);
    GraphLock lock;
    gNodes.erase(node);
    gOut.erase(node);
    for (auto it = gEdges.begin(); it != gEdges.end();) {
        if (it->first.to == node || it->first.from == node) {
            if (!(it->first.from == node)) {
                auto& out = gOut[it->first.from];
                out.erase(std::find(out.begin(), out.end(), it->second.get()));
            }
            it = gEdges.erase(it);
        } else {
            ++it;
        }
    }
    gForgetEpoch.fetch_add(1, std::memory_order_release);
}

NodeKey timerLock(const void* m) { return {m, Kind::kTimer}; }

bool holdsTimerLock(const ThreadState* state) {
    for (const Held& held : state->held) {
        if (held.node.kind == Kind::kTimer) return true;
    }
    return false;
}

// A process lock as the graph names it: a mutex, or a read-write lock.
NodeKey processLock(const fpt_sync::LockEvent& event) {
    return {event.lock, event.shape == fpt_sync::Shape::kMutex ? Kind::kMutex : Kind::kRwlock};
}

class LockOrder : public fpt_sync::Observer {
  public:
    unsigned interests() const override { return kLocks | kThreads; }

    // A wait, or a try of the library's. A try or a timed lock of the
    // process's gives up, so it orders nothing; a condition wait's re-lock
    // waits as a lock does.
    void lockWanted(const fpt_sync::LockEvent& event) override {
        if (event.origin == fpt_sync::Origin::kLibrary) {
            libraryWants(event);
            return;
        }
        if (event.kind == fpt_sync::LockKind::kTry || event.kind == fpt_sync::LockKind::kTimed)
            return;
        waits(self(), processLock(event), event.shared(), Wait::kOther, event.caller);
    }

    void lockDone(const fpt_sync::LockEvent& event, int result) override {
        if (result != 0) return;
        if (event.origin == fpt_sync::Origin::kProcess) {
            taken(self(), processLock(event), event.shared(), event.caller);
            return;
        }
        if (!isTimerLock(event.lock)) return;
        ThreadState* state = self();
        state->pendingTry = nullptr;
        taken(state, timerLock(event.lock), false, event.caller);
    }

    void lockReleased(const fpt_sync::LockEvent& event) override {
        if (event.origin == fpt_sync::Origin::kProcess) {
            released(self(), processLock(event));
        } else if (isTimerLock(event.lock)) {
            released(self(), timerLock(event.lock));
        }
    }

    // The library's: its timer locks only (not its registry's).
    void lockMade(const void* m) override {
        forget(timerLock(m));
        GraphLock lock;
        addTimerLockLocked(m);
    }
    void lockEnds(const fpt_sync::LockEvent& event) override {
        if (event.origin == fpt_sync::Origin::kProcess) {
            forget(processLock(event));
            return;
        }
        forget(timerLock(event.lock));
        GraphLock lock;
        removeTimerLockLocked(event.lock);
    }

    // A thread counts from its creation: one made before another thread took
    // and left its orders lived beside it, even if it first runs after.
    void threadCreating(fpt_sync::ThreadKey child, fpt_sync::Born /*born*/) override {
        GraphLock lock;
        gThreads.push_back(std::make_unique<ThreadState>());
        ThreadState* state = gThreads.back().get();
        state->generation = gGeneration;
        state->start = ++gClock;
        state->seen = true;  // never taken for a thread known only from a join
        gBorn[child] = state;
    }

    void threadStarts(fpt_sync::ThreadKey key) override {
        ThreadState* state = nullptr;
        {
            GraphLock lock;
            auto it = gBorn.find(key);
            if (it == gBorn.end()) return;
            state = it->second;
            gBorn.erase(it);
            if (state->generation != gGeneration) return;
            state->handle = pthread_self();
            state->forgetEpoch = gForgetEpoch.load();
        }
        // After the names' own observer has heard of the start.
        state->nameRecord = fpt_names::ownRecord();
        pthread_setspecific(gEndKey, state);
        tState = state;
    }

    // A join waits for the joined thread's end: every lock it waits for
    // from then on, and the one it waits for now.
    void joining(pthread_t handle, const void* caller) override {
        ThreadState* joiner = self();
        const Frames frames = here(caller);
        GraphLock lock;
        ThreadState* joined = nullptr;
        for (auto& known : gThreads) {
            if (pthread_equal(known->handle, handle) != 0 && !known->joined &&
                known->generation == gGeneration) {
                joined = known.get();
            }
        }
        if (joined == nullptr) {
            gThreads.push_back(std::make_unique<ThreadState>());
            joined = gThreads.back().get();
            joined->handle = handle;
            joined->generation = gGeneration;
            joined->seen = false;
            joined->start = ++gClock;
        }
        joined->joined = true;
        const NodeKey end = {joined, Kind::kThreadEnd};
        // From a callback, the library publishes its join of another timer's
        // worker as a teardown's wait.
        for (const Held& held : joiner->held) {
            const Wait wait = held.node.kind == Kind::kTimer ? Wait::kTeardown : Wait::kOther;
            witnessLocked({held.node, end, held.shared, false, wait}, joiner, frames, callInside());
        }
        const void* waited = joined->waitingFor.load();
        if (waited != nullptr) {
            witnessLocked({end,
                           {waited, joined->waitingKind.load()},
                           false,
                           false,
                           joined->waitingAs.load()},
                          joined, Frames(), nullptr);
        }
    }

    void threadEnds() override { threadEnded(self()); }

  private:
    // A callback's wait for another timer's lock begins with a try, and a
    // failed try goes on as a wait: a call waits in timed slices, a teardown
    // plainly. A try that succeeds cannot tell them apart and counts as a
    // call's (a teardown's lock ends with its timer right after).
    static void libraryWants(const fpt_sync::LockEvent& event) {
        const void* m = event.lock;
        if (event.kind == fpt_sync::LockKind::kTry) {
            ThreadState* state = self();
            state->pendingTry = nullptr;
            // The library tries a timer's lock only from a callback, before it
            // waits: on a device the lock may be held then, so it counts as a
            // wait whether free or not.
            if (!holdsTimerLock(state) || !isTimerLock(m)) return;
            waits(state, timerLock(m), false, Wait::kCall, event.caller);
            state->pendingTry = m;
            return;
        }
        if (!isTimerLock(m)) return;
        ThreadState* state = self();
        const Wait afterTry =
                event.kind == fpt_sync::LockKind::kTimed ? Wait::kCall : Wait::kTeardown;
        waits(state, timerLock(m), false, state->pendingTry == m ? afterTry : Wait::kOther,
              event.caller);
    }
};

LockOrder gLockOrder;

}  // namespace

fpt_sync::Observer* lockOrder() { return &gLockOrder; }

void freshLockOrder() {
    const fpt_sync::KitScope inside;
    pthread_once(&gEndKeyOnce, [] { pthread_key_create(&gEndKey, threadEnded); });
    // The first backtrace loads the unwinder; here, not inside a hook.
    static_cast<void>(here(nullptr));
    {
        GraphLock lock;
        ++gGeneration;
        for (auto& slot : gTimerLockTable) slot.store(nullptr, std::memory_order_relaxed);
        gBorn.clear();
        gNodes.clear();
        gOut.clear();
        gEdges.clear();
        // Records of threads of earlier generations stay: their threads may
        // still point at them, and make new ones at their next report.
    }
    // The VirtualTime's thread lives from now on; any other thread counts
    // from its creation where the kit announces it, else from its first
    // report.
    static_cast<void>(self());
}

}  // namespace fpt_virtual
