// Concurrent load on shared timers, with every callback checked against the
// timers' contract:
//   - a start that returns a deadline has its callback called exactly once,
//     never before the deadline (on the timer's own clock) and no later than
//     deadline + kLatestCallMs, unless it was
//     stopped, replaced in single mode or its timer destroyed first;
//   - a start that returns -1 leaves nothing pending and never calls back;
//   - a stopped or replaced callback never runs after stopTimer or the
//     replacing start has returned;
//   - a callback's start or stop on another timer fails only where waiting
//     would close a cycle of timer locks, and then changes nothing.
// Used by the stress tests and, with kernel failures injected, by the fault
// storm.
#ifndef FINGERPRINT_TIMER_TEST_CONTRACT_LOAD_H
#define FINGERPRINT_TIMER_TEST_CONTRACT_LOAD_H

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "timer_probe.h"

namespace fpt_test {
namespace load {

struct SharedTimer;
class Load;

// The data pointer of one start: a token of its own, so that every callback
// and every stop is told apart. Kept alive until the end of the test, also
// after its timer is gone, so that a late callback is still seen.
struct Token {
    SharedTimer* timer = nullptr;
    uint64_t (*clock)() = nullptr;  // the timer's own clock
    uint64_t timeoutMs = 0;
    bool nullCallback = false;
    // Set when its callback is to call another timer once it has run: the
    // load the call belongs to, and how many callbacks made the start.
    Load* crossCaller = nullptr;
    int depth = 0;

    // Taken by the one callback that may stop it (callbacks' tokens only).
    std::atomic<bool> claimed{false};

    // Written by the starting thread.
    uint64_t beginSeq = 0;  // sequence number taken before the start call
    int64_t result = 0;     // the start's result: deadline or -1
    bool stopped = false;   // stopTimer was called for it
    // Sequence number taken after the start returned; 0 until then.
    std::atomic<uint64_t> endSeq{0};
    std::atomic<bool> stopReturned{false};

    // Written by the callback.
    std::atomic<int> calls{0};
    std::atomic<uint64_t> calledAtMs{0};
    std::atomic<bool> calledAfterStop{false};
    std::atomic<bool> calledAfterReplace{false};
    std::atomic<bool> calledAfterDestroy{false};

    static void callback(void* token);
};

// One timer shared by the load threads, with test access to its pending list.
struct SharedTimer {
    std::string name;
    bool single = false;
    bool alarm = false;
    uint64_t (*clock)() = nullptr;
    Timer* timer = nullptr;            // the object the calls go to
    std::function<size_t()> pending;   // records in the list
    std::function<bool(void*)> holds;  // a record with this data is pending
    std::function<void()> destroy;     // ends the worker, then deletes
    // The largest beginSeq of a start with a callback that has returned: a
    // single-mode token whose endSeq is below it has been replaced.
    std::atomic<uint64_t> maxReturnedBegin{0};
    std::atomic<bool> destroyed{false};

    ~SharedTimer();
};

// Builds a shared timer of the variant and mode.
std::unique_ptr<SharedTimer> makeShared(bool alarm, bool single);

// What the load threads do; the mix of starts and stops.
struct LoadPlan {
    int threads = 4;
    std::chrono::milliseconds duration{4000};
    uint64_t maxTimeoutMs = 3000;
    unsigned zeroPermille = 50;          // starts of 0 ms
    unsigned nullCallbackPermille = 50;  // starts with a null callback
    unsigned stopPermille = 300;         // stops among all actions
    unsigned unknownStopPermille = 50;   // stops of pointers never started
    int maxPauseMs = 4;                  // pause between two actions
    // All threads pause for quietMs after every busyMs (0: never), so that
    // single-mode timeouts get to run out between bursts of replacements.
    int busyMs = 0;
    int quietMs = 0;
    // Callbacks that then start a token on another timer, or stop one that
    // another callback started there.
    unsigned crossCallPermille = 0;
    // Also use the explicit single and list forms, not only startTimer.
    bool explicitForms = true;
    // Check right after a failed start that its token is not pending.
    bool checkFailedStartLeavesNothing = true;
};

// The tokens of one load run, and what was seen.
class Load {
  public:
    explicit Load(std::vector<SharedTimer*> timers) : mTimers(std::move(timers)) {}

    // Runs the plan's threads until its duration has passed; then lets no
    // callback call another timer any more, and keeps what callbacks started.
    void run(const LoadPlan& plan);
    // Waits until every token that must still be called has been, or until
    // the latest deadline + kLatestCallMs.
    void drain();
    // Checks every token against the contract; one failure per broken rule,
    // with the first few tokens that broke it. `onTime`: assert the lateness
    // bound (false under injected faults, where a worker that ends on a
    // failure serves its records only at the next start).
    void check(bool onTime) const;

    // One start of `timeoutMs` on `timer` with a callback, from the calling
    // thread, kept and checked like those of the load threads.
    Token* startOne(SharedTimer* timer, uint64_t timeoutMs);

    size_t starts() const { return mTokens.size(); }
    size_t succeeded() const;
    size_t called() const;
    std::vector<Token*> tokens() const;
    // Calls from callbacks on other timers, and how many of them failed.
    size_t crossCalls() const { return mCrossCalls.load(); }
    size_t crossFailures() const { return mCrossFailures.load(); }

    // The call a callback of `from` makes on another timer.
    void crossCall(const Token& from);

  private:
    bool mayStayUncalled(const Token& token) const;
    // Starts `token` (its timer, timeout and callback set) by the form, then
    // checks what the start returned.
    void start(Token* token, int form, bool checkFailedStart);
    void fail(const std::string& what);
    void worker(const LoadPlan& plan, unsigned seed, std::vector<std::unique_ptr<Token>>* own);

    std::vector<SharedTimer*> mTimers;
    std::vector<std::unique_ptr<Token>> mTokens;
    // What callbacks start: kept apart while they may still run.
    std::mutex mCrossMutex;
    std::vector<std::unique_ptr<Token>> mCrossTokens;  // guarded by mCrossMutex
    std::atomic<bool> mCrossOff{false};
    std::atomic<int> mCrossInFlight{0};
    std::atomic<size_t> mCrossCalls{0};
    std::atomic<size_t> mCrossFailures{0};
    std::mutex mFailuresMutex;
    std::vector<std::string> mFailures;  // found by the load threads
};

// Global sequence of start and stop events.
uint64_t nextSeq();

}  // namespace load
}  // namespace fpt_test

#endif
