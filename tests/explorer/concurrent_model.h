// What must hold whatever the interleaving, as the concurrent explorer's
// threads report what they call, what comes back and which callbacks run.
// Only one controlled thread runs at a time, so the reports arrive in one
// order, the order things happened in.
#ifndef FINGERPRINT_TIMER_EXPLORER_CONCURRENT_MODEL_H
#define FINGERPRINT_TIMER_EXPLORER_CONCURRENT_MODEL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "contract_model.h"

namespace explorer {

// One start, from its call on; its address is the start's data pointer.
struct Record {
    int id;
    int slot;
    uint64_t timeoutMs;
    uint64_t deadline;      // the clock when called + timeoutMs, held at INT64_MAX
    bool replaces = false;  // a single-mode start
    bool returned = false;  // the start has returned
    bool failed = false;    // ... with -1
    bool began = false;     // its callback has begun
    bool running = false;   // ... and not yet returned
    pthread_t runsOn = pthread_t();
    const char* over = nullptr;  // why it may not run any more, or null
    // A single-mode start or a stop of it on its timer came at or after its
    // start: whether it still runs depends on an order the model leaves open.
    bool mayBeCancelled = false;
    // Pending while its timer's worker ended on a refused arming or wait: it
    // runs only once a later start makes a new worker.
    bool orphaned = false;
    // Placed without arming, as the kernel refused its start the read of
    // the armed time: it waits for the armed expiry, however far that is.
    bool unarmed = false;
};

// Whether a timer's worker runs, as its dump must say; kEither while the
// worker is on its way out and has not yet cleared its mark.
enum class WorkerState { kNone, kRunning, kEither };

// What a dump may list, taken as the dump is called and again as it returns:
// by record id, 0 not listed, 1 listed, 2 either.
struct DumpView {
    std::vector<char> records;
    WorkerState worker = WorkerState::kNone;
    uint64_t workerChanges = 0;  // how often it changed before: it may change back
};

// What else a dump's text must show.
struct DumpFacts {
    bool alarm;
    bool single;
    uint64_t nowMs;
    const void* callback;  // what every start passes
    bool unreadable;       // the kernel refused the dump's read of the armed time
};

class ConcurrentModel {
  public:
    static constexpr size_t kMaxRecords = 512;

    ConcurrentModel() { mRecords.reserve(kMaxRecords); }

    void timerMade(int slot);
    // After the destructor returned on the calling thread.
    void timerDestroyed(int slot);
    // Before a callback destroys its own timer, in a pass that the calling
    // thread drives through TimerExpired: no callback of the timer runs on
    // another thread, the records the pass has still to call are released
    // uncalled, and the destructor ends the worker, another thread, and
    // waits for it.
    void destroyingFromDrivenPass(int slot);

    // Null once kMaxRecords were made. `replaces`: a single-mode start, which
    // drops what is pending on its timer.
    Record* startCalled(int slot, uint64_t timeoutMs, uint64_t nowMs, bool replaces);
    // `closedCycle`: the call came from a callback of another timer whose
    // wait for this one would have closed a cycle of timer locks, the one
    // case in which any start may return -1 and a stop -1 cancels nothing.
    // `mustFail`: why it must return -1 (a null callback; the kernel refused
    // the creation of the descriptor, its registration, its arming or the
    // worker's creation), or null.
    void startReturned(Record* record, int64_t result, bool closedCycle, const char* mustFail);

    // A stop of `data` on `slot`: what it must cover is what was started
    // there, returned and not yet begun when it was called.
    std::vector<Record*> stopCalled(int slot, const void* data);
    void stopReturned(int slot, const void* data, const std::vector<Record*>& covered, int result,
                      bool closedCycle);

    // A dispatch of `slot` driven by a call of TimerExpired returned;
    // `nested`: inside a pass of the same timer on the same thread, whose
    // remaining records come after the ones the inner pass called.
    void driveReturned(int slot, int result, bool closedCycle, bool nested);

    // The worker of `slot`: made by a start (the thread creation let
    // through), or ended on a refused arming (`markCleared`: in the same hold
    // of the lock) or wait (it clears the mark later).
    void workerMade(int slot);
    void workerLost(int slot, bool markCleared);

    DumpView dumpView(int slot, uint64_t nowMs, bool ownPass) const;
    // Checks the text of a dump of `slot` against the views taken around it.
    void checkDump(int slot, const DumpView& before, const DumpView& after, const std::string& text,
                   const DumpFacts& facts);

    // The callback of `data` begins at `nowMs` on the calling thread; null
    // when no start gave `data` (reported).
    Record* callbackBegan(const void* data, uint64_t nowMs);
    void callbackEnded(Record* record);

    // Exactly once: a record started, neither failed nor possibly cancelled
    // nor destroyed, whose clock `nowMs(slot)` is a whole second past its
    // deadline, has run.
    void checkServed(uint64_t (*nowMs)(int slot));

    // The record whose address is `data`, or null.
    Record* find(const void* data);
    // The records started on `slot` that may still run, and every record.
    std::vector<Record*> live(int slot);
    const std::vector<Record>& records() const { return mRecords; }

    const std::vector<std::string>& failures() const { return mFailures; }
    void fail(const std::string& line);
    // Called at the first failure, on the thread that finds it: the moment
    // the schedule's trace should show.
    void onFirstFailure(std::function<void()> hook) { mOnFirstFailure = std::move(hook); }

  private:
    struct Pass {
        uint64_t instant = UINT64_MAX;  // the clock of the latest callback
        uint64_t deadline = 0;          // its deadline
        int id = -1;
    };

    std::vector<Record> mRecords;  // reserved: addresses stay put
    Pass mPasses[kSlots];          // by slot
    int mReplacing[kSlots] = {};   // by slot: single-mode starts under way
    WorkerState mWorkers[kSlots] = {};
    uint64_t mWorkerChanges[kSlots] = {};
    bool mOrphaning[kSlots] = {};  // by slot: its worker ended, no new one yet
    std::vector<std::string> mFailures;
    std::function<void()> mOnFirstFailure;
};

std::string nameOf(const Record* record);

}  // namespace explorer

#endif  // FINGERPRINT_TIMER_EXPLORER_CONCURRENT_MODEL_H
