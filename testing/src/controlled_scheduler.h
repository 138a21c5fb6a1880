// A controlled scheduler: while a session lives, the threads it controls
// (the caller threads it runs, every worker the library starts meanwhile,
// and every thread those make) run one at a time, and at each sync point the
// scheduler chooses, from its seed, which runnable thread goes on. The same
// seed gives the same interleaving on every run.
//
// It is the sync-event stream's one controller while a session lives, and
// sees what the stream carries: the library's own imports (its mutexes,
// joins, detaches, sleeps, waits and descriptor calls), and, where the
// session asks (Options::processLocks), every other module's mutexes and
// read-write locks and, while the process's thread calls are bound
// (process_threads.h), their threads, condition variables, sleeps and
// yields. A lock is granted only when no controlled thread holds it, so no
// real lock call blocks; a timed one is granted when its holder lets go, or
// times out at its deadline on virtual time (where a time mover is set, see
// setTimeMover), else where nothing else can run. A callback blocking on anything the
// stream does not carry would hang the run (named after kHungAfter). It is
// not public kit API, and it is built apart from the kit
// (fingerprint_timer_scheduler), for explore() and the kit's own tests.
//
// The sync points, each named so in the trace: lock(m) before a lock (and a
// condition wait's re-lock); trylock(m), then "busy" if it failed;
// timedlock(m), then "timed out" if the scheduler ended it; unlock(m) after
// the release (the lock is free by then); rdlock, wrlock, tryrdlock,
// trywrlock, timedrdlock, timedwrlock and rwunlock for read-write locks;
// join(t); detach; sleep (no real time passes); yield; wait(c) and
// timedwait(c) on a condition variable, "timed out" if it did; signal(c) and
// broadcast(c) where they woke a waiter; create, after a thread's creation;
// settime, read, close, epoll_wait before those descriptor calls; and any
// fpt_sync::point(what). A worker's wait for its descriptors shows as
// "waits", a thread's end as "ends".
#ifndef FINGERPRINT_TIMER_TESTING_CONTROLLED_SCHEDULER_H
#define FINGERPRINT_TIMER_TESTING_CONTROLLED_SCHEDULER_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace fpt_controlled {

// splitmix64: the same numbers on every standard library, unlike the
// distributions of <random>. The scheduler's choices, and the explorer's.
class Random {
  public:
    explicit Random(uint64_t seed = 0) : mState(seed) {}
    void seed(uint64_t seed) { mState = seed; }
    uint64_t next() {
        uint64_t z = (mState += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }

  private:
    uint64_t mState;
};

enum class Strategy {
    kRandom,  // a uniform choice among the runnable threads at every sync point
    kPct,     // random priorities, the holder's lowered at depth - 1 random choices
};

struct Options {
    Strategy strategy = Strategy::kPct;
    uint64_t seed = 0;
    int depth = 3;  // PCT: the number of priority change points is depth - 1
    // PCT: change points fall within this many choices (steps with more than
    // one runnable thread).
    uint64_t expectedChoices = 60;
    uint64_t maxSteps = 200000;  // past this the run is taken for a livelock
    // Whether the locks of the rest of the process are sync points too (an
    // exploration of a test's body), or only the library's (the kit's own
    // explorer, whose test program defines some lock calls itself).
    bool processLocks = false;
    // Whether ThreadSanitizer is kept from seeing the hand-offs of the token
    // as synchronisation between the controlled threads (an exploration of a
    // test's body, whose races are a service's), or sees them (the kit's own
    // explorer, whose model is shared by its threads one at a time).
    bool unseenByTsan = false;
    // Late dispatches: in one seed in four, chosen by the seed, the worker of
    // each timer that fires after time has passed comes late by 1 ms up to
    // this (0: never), the moving call stopping once on the way for the
    // others to run. Drawn apart from the choices of threads, so that a seed
    // that draws none runs as it would without.
    int64_t lateDispatchUpToNs = 0;
    // A suspend of 1 ms up to this (0: none) at one sync point among the
    // first 2 * expectedChoices steps, both chosen by the seed.
    int64_t suspendUpToNs = 0;
};

// Moves virtual time to the earliest deadline of a controlled thread's timed
// wait or sleep, firing the expiries before it at their moments, and returns
// once no controlled thread runs. Blocks.
using TimeMover = void (*)();

// Where a mover is set, a controlled thread's timed wait on a virtual clock
// (a condition wait, a timed lock of the rest of the process, a sleep of
// sleepsUntil) ends by timing out only once virtual time reaches its
// deadline: a moving call stops there on its way, and when every controlled
// thread waits and none moves time, run() calls the mover. Without one such
// a wait times out at once where nothing else can run. Set while no session
// lives; null takes it away.
void setTimeMover(TimeMover mover);

// Called, on the thread that found it, with the whole report of a deadlock
// or a livelock; the process aborts when it returns.
using FailureHandler = void (*)(const std::string& report);

// A controlled run over the lifetime of the object. Make it after the
// VirtualTime and end it before; one at a time. The test's thread only; it is
// not itself controlled, and it may call the library or move time only while
// run() is not running (every controlled thread is then idle).
class Session {
  public:
    Session(const Options& options, FailureHandler onFailure);
    ~Session();

    // Runs each body on a new controlled thread named by `names`, and returns
    // once they have all ended and no controlled thread is runnable (workers
    // back in their waits). Blocks.
    void run(const std::vector<std::function<void()>>& bodies,
             const std::vector<std::string>& names);

    // Names a mutex in reports and traces, e.g. "slot 1's lock".
    void nameMutex(const void* mutex, const std::string& name);

    // The schedule so far, compactly: which thread ran between which sync
    // points, the latest part if it is long.
    std::string trace() const;
    uint64_t steps() const;
    // Of those, the steps with more than one runnable thread.
    uint64_t choices() const;

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
};

}  // namespace fpt_controlled

#endif  // FINGERPRINT_TIMER_TESTING_CONTROLLED_SCHEDULER_H
