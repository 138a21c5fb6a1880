// The timer's contract as an executable model: what every start, stop,
// callback and dump may do, checked as the explorer drives real timers on
// virtual time. The model never calls the library; the runner reports to it
// what it did and what came back, and the model records every departure from
// the contract as a failure line.
#ifndef FINGERPRINT_TIMER_EXPLORER_CONTRACT_MODEL_H
#define FINGERPRINT_TIMER_EXPLORER_CONTRACT_MODEL_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "fingerprint_timer_testing.h"

namespace explorer {

using aidl::vendor::oakra::hardware::biometrics::fingerprint::VirtualTime;

// Timers alive at once, in slots 0..kSlots-1.
constexpr int kSlots = 3;
// Starts per sequence; their records never move, so their addresses serve as
// the starts' unique data pointers.
constexpr size_t kMaxStarts = 256;

enum class Form { kStartTimer, kSingle, kList };
const char* formName(Form form);

// What a start's callback does when it runs, besides being checked. Another
// timer: a later slot in the sequential explorer, the other of the slots
// callbacks call across in the concurrent one.
// The concurrent explorer's callbacks also drive another timer's dispatch
// (kDriveOther), destroy another timer (kDestroyOther) and dump another
// (kDumpOther), which the sequential one never draws.
enum class Deed {
    kNothing,
    kStartOwn,
    kStopOwn,
    kDumpOwn,
    kDestroyOwn,
    kStartOther,
    kStopOther,
    kDriveOther,
    kDestroyOther,
    kDumpOther,
};
// For a trace line: empty for kNothing, else ", then " and what it does.
const char* deedName(Deed deed);

// Who makes a call: the test's thread between steps (every worker idle), a
// callback of the same timer, or a callback of another timer.
enum class Caller { kTest, kOwnCallback, kOtherCallback };

// What the model expects a start to return.
enum class Outcome { kDeadline, kFails, kEither };

// kStarting: called, and pending only if the start succeeds.
enum class State { kStarting, kPending, kRan, kStopped, kReplaced, kDestroyed, kFailed };

// One start, from its call on: the record the timer gets as its data pointer.
struct Start {
    int id;      // start order within the sequence
    int slot;    // the timer's slot
    bool alarm;  // whose clock the deadline is on
    uint64_t timeoutMs;
    uint64_t deadline;  // now + timeoutMs on the timer's clock, held at INT64_MAX
    Outcome expected;
    State state;
};

class ContractModel {
  public:
    // `callback`: what every start passes, as a dump prints it.
    ContractModel(VirtualTime* time, const void* callback);

    // The clock a timer's deadlines are on, read now.
    uint64_t clockMs(bool alarm);

    void timerMade(int slot, bool alarm, bool singleMode);
    // Every timeout still pending on it is released uncalled.
    void timerDestroyed(int slot);
    bool alarm(int slot) const { return mTimers[slot].alarm; }

    // A start about to be made: its record, with the deadline and the outcome
    // the contract gives it. Null once kMaxStarts starts were made. What the
    // contract decides is applied now, before the call, since the call itself
    // may make a worker run callbacks at once: a single-mode start drops what
    // was pending (whatever it then returns), and a start bound to succeed is
    // pending from here on.
    Start* startCalled(int slot, Form form, uint64_t timeoutMs, Caller caller);
    // Checks what the start returned, and follows it where the contract left
    // the outcome open.
    void startReturned(Start* start, int64_t result);
    // A stop about to be made: what carries `data` on that timer is cancelled
    // now, before the call, for the same reason.
    void stopCalled(int slot, const void* data);
    void stopReturned(int result);

    // A callback ran with `data`: checks it and takes the start out of the
    // pending set. Returns the start, or null if it was not pending (then
    // its callback must do nothing more).
    Start* callbackRan(const void* data);

    // Checks a dump of the timer in `slot` against the pending set; from one
    // of its own callbacks the records still due in that pass are not listed.
    void checkDump(int slot, const std::string& text, Caller caller);

    // After every step: no timeout may still be pending once its clock is a
    // whole second past its deadline.
    void checkStep();

    // Candidates for stops and for the explorer's choices.
    const std::vector<Start*>& pending(int slot) const { return mTimers[slot].pending; }
    const std::vector<Start*>& finished() const { return mFinished; }
    // Whether some timeout is pending with a deadline within `ms`.
    bool pendingWithin(uint64_t ms);

    const std::vector<std::string>& failures() const { return mFailures; }
    void fail(const std::string& line);

  private:
    struct TimerState {
        bool alarm = false;
        bool single = false;
        bool workerRunning = false;   // from its first successful start on
        std::vector<Start*> pending;  // started, not yet run or cancelled
        std::vector<Start*> pass;     // the current dispatch pass's records
    };

    void finish(Start* start, State state);
    // Removes pass records that have run or were cancelled.
    void prunePass(TimerState* timer);
    Start* owning(const void* data);

    VirtualTime* mTime;
    const void* mCallback;
    TimerState mTimers[kSlots];
    std::vector<Start> mStarts;  // reserved for kMaxStarts: addresses stay put
    std::vector<Start*> mFinished;
    std::vector<std::string> mFailures;
};

// "S<id>", how the trace and the failures name a start.
std::string nameOf(const Start* start);

}  // namespace explorer

#endif  // FINGERPRINT_TIMER_EXPLORER_CONTRACT_MODEL_H
