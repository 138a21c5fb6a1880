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
};

class ConcurrentModel {
  public:
    static constexpr size_t kMaxRecords = 512;

    ConcurrentModel() { mRecords.reserve(kMaxRecords); }

    void timerMade(int slot);
    // After the destructor returned on the calling thread.
    void timerDestroyed(int slot);

    // Null once kMaxRecords were made. `replaces`: a single-mode start, which
    // drops what is pending on its timer.
    Record* startCalled(int slot, uint64_t timeoutMs, uint64_t nowMs, bool replaces);
    // `closedCycle`: the call came from a callback of another timer whose
    // wait for this one would have closed a cycle of timer locks, the one
    // case in which any start may return -1 and a stop -1 cancels nothing.
    void startReturned(Record* record, int64_t result, bool closedCycle);

    // A stop of `data` on `slot`: what it must cover is what was started
    // there, returned and not yet begun when it was called.
    std::vector<Record*> stopCalled(int slot, const void* data);
    void stopReturned(int slot, const void* data, const std::vector<Record*>& covered, int result,
                      bool closedCycle);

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
    std::vector<std::string> mFailures;
    std::function<void()> mOnFirstFailure;
};

std::string nameOf(const Record* record);

}  // namespace explorer

#endif  // FINGERPRINT_TIMER_EXPLORER_CONCURRENT_MODEL_H
