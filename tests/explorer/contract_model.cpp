#include "contract_model.h"

#include <inttypes.h>
#include <stdio.h>

#include <algorithm>
#include <sstream>
#include <tuple>
#include <utility>

#include "dump_text.h"

namespace explorer {

namespace {

// Also the largest value that survives the cast to int64_t in startReturned, so no valid deadline
// can look like the -1 of a failure.
constexpr uint64_t kLatestDeadline = INT64_MAX;

// now + ms without wrapping: deadlines are held at INT64_MAX, and a bound a
// second past a huge deadline is never reached.
uint64_t addSaturated(uint64_t now, uint64_t ms, uint64_t limit) {
    // The subtraction is reached only when now is below limit, so it cannot wrap. With now 5 and
    // limit 12, 3 ms gives 8, while 10 ms is more than the 7 left and gives 12.
    return now >= limit || ms >= limit - now ? limit : now + ms;
}

// The order a pass calls its records in: deadline, then start order.
bool callsBefore(const Start* a, const Start* b) {
    // Ids rise in start order and so break ties: of two starts due at 50, #2 goes before #4.
    return std::make_pair(a->deadline, a->id) < std::make_pair(b->deadline, b->id);
}

// Why a start's callback must not run now.
const char* whyNotNow(State state) {
    switch (state) {
        case State::kStarting: return "before its start returned a deadline";
        // The one state callbackRan accepts, so this text never reaches a report.
        case State::kPending: return "";
        case State::kRan: return "after it had run already";
        case State::kStopped: return "after its stop had returned";
        case State::kReplaced: return "after a single-mode start had replaced it";
        case State::kDestroyed: return "after its timer had been destroyed";
        case State::kFailed: return "after its start had returned -1";
    }
    return "?";
}

std::string describe(const Start* start) {
    char line[96];
    snprintf(line, sizeof(line), "%s (deadline %" PRIu64 ", start #%d)", nameOf(start).c_str(),
             start->deadline, start->id);
    return line;
}

}  // namespace

const char* formName(Form form) {
    switch (form) {
        case Form::kStartTimer: return "startTimer";
        case Form::kSingle: return "startTimerSingle";
        case Form::kList: return "startTimerList";
    }
    return "?";
}

// The texts begin with a comma so that they can follow the description of a callback; doing
// nothing adds nothing.
const char* deedName(Deed deed) {
    switch (deed) {
        case Deed::kNothing: return "";
        case Deed::kStartOwn: return ", then starts on its timer";
        case Deed::kStopOwn: return ", then stops on its timer";
        case Deed::kDumpOwn: return ", then dumps its timer";
        case Deed::kDestroyOwn: return ", then destroys its timer";
        case Deed::kStartOther: return ", then starts on another timer";
        case Deed::kStopOther: return ", then stops on another timer";
        case Deed::kDriveOther: return ", then drives another timer's dispatch";
        case Deed::kDestroyOther: return ", then destroys another timer";
        case Deed::kDumpOther: return ", then dumps another timer";
    }
    return "?";
}

std::string nameOf(const Start* start) { return "S" + std::to_string(start->id); }

ContractModel::ContractModel(VirtualTime* time, const void* callback)
    : mTime(time),
      mCallback(callback) {
    // The pending and pass lists, and the timers' callback data, hold addresses of elements.
    // Growing past the reserved space would move them all, which is why startCalled refuses a
    // start once kMaxStarts is reached.
    mStarts.reserve(kMaxStarts);
}

uint64_t ContractModel::clockMs(bool alarm) {
    // The two clocks can differ, so a deadline may only be compared with the time of its own
    // timer's clock.
    return alarm ? mTime->bootTimeMs() : mTime->monotonicTimeMs();
}

void ContractModel::timerMade(int slot, bool alarm, bool singleMode) {
    TimerState& timer = mTimers[slot];
    // A slot that is used again must not inherit pending starts, a pass or a running worker.
    timer = TimerState();
    timer.alarm = alarm;
    timer.single = singleMode;
}

void ContractModel::timerDestroyed(int slot) {
    TimerState& timer = mTimers[slot];
    // Walks a copy, because finish erases from the list itself. The reset comes afterwards, or
    // there would be nothing left to mark as destroyed.
    for (Start* start : std::vector<Start*>(timer.pending)) finish(start, State::kDestroyed);
    timer = TimerState();
}

Start* ContractModel::startCalled(int slot, Form form, uint64_t timeoutMs, Caller caller) {
    // Null means that nothing was recorded and no state changed.
    if (mStarts.size() == kMaxStarts) return nullptr;
    TimerState& timer = mTimers[slot];
    Start start = {};
    start.id = static_cast<int>(mStarts.size());
    start.slot = slot;
    // Copied into the record so that a callback arriving after the slot was reset is still timed
    // on the right clock.
    start.alarm = timer.alarm;
    start.timeoutMs = timeoutMs;
    start.deadline = addSaturated(clockMs(timer.alarm), timeoutMs, kLatestDeadline);
    start.state = State::kStarting;
    // Only a 0 ms start with the worker running can fail: it must arm the
    // descriptor itself, which refuses 0. A single-mode start always arms. A
    // list-mode start arms when the list is empty or the armed expiry has
    // time left; from the test's thread every worker has settled, so a
    // non-empty list always has a future expiry armed. From a callback the
    // descriptor may be spent (it just fired) with records left: then the
    // record is inserted and served at once, which the model cannot tell
    // apart from outside.
    const bool single = form == Form::kSingle || (form == Form::kStartTimer && timer.single);
    prunePass(&timer);
    // The records of the current pass are out of the timer's list but still pending here. Three
    // pending with three in the pass means an empty list; with two in the pass, one is left.
    // Finished records must be pruned first or the sizes would not compare.
    const bool listEmpty = timer.pending.size() == timer.pass.size();
    if (timeoutMs != 0 || !timer.workerRunning) {
        start.expected = Outcome::kDeadline;
    } else if (single || caller == Caller::kTest || listEmpty) {
        start.expected = Outcome::kFails;
    } else {
        start.expected = Outcome::kEither;
    }
    // The vector holds a copy: from here on the record is mStarts.back(), and its address is the
    // data to expect.
    mStarts.push_back(start);
    // Single mode drops what was pending, also when the start then fails.
    if (single) {
        // The new start is not in the pending list yet, so it does not replace itself.
        for (Start* old : std::vector<Start*>(timer.pending)) finish(old, State::kReplaced);
    }
    // A start sure to succeed is pending at once, since its callback may run before startReturned
    // is told. The others stay in kStarting until their result is known.
    if (start.expected == Outcome::kDeadline) {
        timer.workerRunning = true;
        mStarts.back().state = State::kPending;
        timer.pending.push_back(&mStarts.back());
    }
    return &mStarts.back();
}

void ContractModel::startReturned(Start* start, int64_t result) {
    const bool succeeded = result != -1;
    if ((start->expected == Outcome::kDeadline && !succeeded) ||
        (start->expected == Outcome::kFails && succeeded) ||
        (succeeded && result != static_cast<int64_t>(start->deadline))) {
        std::ostringstream line;
        line << nameOf(start) << ": the start of " << start->timeoutMs << " ms returned " << result
             << ", expected "
             << (start->expected == Outcome::kFails
                         ? "-1"
                         : std::to_string(start->deadline) +
                                   (start->expected == Outcome::kEither ? " or -1" : ""));
        fail(line.str());
    }
    // The model follows what came back, so that one wrong result does not
    // turn every later check into noise.
    if (start->state == State::kStarting && succeeded) {
        mTimers[start->slot].workerRunning = true;
        mTimers[start->slot].pending.push_back(start);
        start->state = State::kPending;
    } else if ((start->state == State::kStarting || start->state == State::kPending) &&
               !succeeded) {
        finish(start, State::kFailed);
    }
}

void ContractModel::stopCalled(int slot, const void* data) {
    for (Start* start : std::vector<Start*>(mTimers[slot].pending)) {
        // Only a pending start of this slot can match; other data changes nothing, and
        // stopReturned still expects 0.
        if (start == data) finish(start, State::kStopped);
    }
}

void ContractModel::stopReturned(int result) {
    if (result != 0) fail("stopTimer returned " + std::to_string(result) + ", expected 0");
}

Start* ContractModel::owning(const void* data) {
    for (Start& start : mStarts) {
        // Compares addresses without reading through data, so a stray pointer can be reported.
        if (&start == data) return &start;
    }
    return nullptr;
}

Start* ContractModel::callbackRan(const void* data) {
    Start* start = owning(data);
    if (start == nullptr) {
        char line[80];
        snprintf(line, sizeof(line), "a callback ran with data %p, which no start gave", data);
        fail(line);
        return nullptr;
    }
    const uint64_t now = clockMs(start->alarm);
    // Returns null here, with nothing retired. A callback that is early, late or out of order is
    // reported too, but still counts as the start's run.
    if (start->state != State::kPending) {
        fail(describe(start) + " ran at " + std::to_string(now) + " " + whyNotNow(start->state));
        return nullptr;
    }
    if (now < start->deadline) {
        fail(describe(start) + " ran at " + std::to_string(now) + ", before its deadline");
    }
    // For a deadline of 5000, 4999 is early, 5999 still passes and 6000 is late.
    if (now >= addSaturated(start->deadline, 1000, UINT64_MAX)) {
        fail(describe(start) + " ran at " + std::to_string(now) +
             ", a whole second or more past its deadline");
    }
    // A pass takes every record due at its moment and calls them in list
    // order, which must be deadline order. A record outside the current pass
    // begins the next one: what is pending and due now.
    TimerState& timer = mTimers[start->slot];
    prunePass(&timer);
    // With deadlines 10, 20 and 30 and the time at 25, the callback of 10 builds a pass of 10 and
    // 20; that of 20 is found in it, and that of 30 begins another. A start made during a pass is
    // not in it, so it is not held to its order.
    if (std::find(timer.pass.begin(), timer.pass.end(), start) == timer.pass.end()) {
        timer.pass.clear();
        for (Start* candidate : timer.pending) {
            // The start itself too when it ran early, which is reported above.
            if (candidate->deadline <= now || candidate == start) timer.pass.push_back(candidate);
        }
    }
    // The pass is never empty here: it held this start already or was just rebuilt with it.
    const Start* first = *std::min_element(timer.pass.begin(), timer.pass.end(), callsBefore);
    if (first != start) {
        fail("callbacks of one pass out of deadline order: " + describe(start) + " ran at " +
             std::to_string(now) + " while " + describe(first) +
             ", due in the same pass, had not run yet");
    }
    finish(start, State::kRan);
    return start;
}

void ContractModel::checkDump(int slot, const std::string& text, Caller caller) {
    TimerState& timer = mTimers[slot];
    const uint64_t now = clockMs(timer.alarm);
    std::vector<std::pair<uint64_t, const void*>> expected;
    prunePass(&timer);
    for (const Start* start : timer.pending) {
        // From its own callback, the rest of that pass is out of the list.
        const bool inPass =
                caller == Caller::kOwnCallback &&
                std::find(timer.pass.begin(), timer.pass.end(), start) != timer.pass.end();
        if (!inPass) expected.emplace_back(start->deadline, start);
    }
    std::sort(expected.begin(), expected.end());

    const std::string where = "dump of slot " + std::to_string(slot) + ": ";
    DumpText dump;
    parseDump(text, &dump, nullptr);  // each part is checked below, with its own message
    const std::string header = headerMismatch(dump, timer.alarm, timer.single);
    if (!header.empty()) fail(where + header);
    const std::string worker = workerMismatch(dump, timer.workerRunning);
    if (!worker.empty()) fail(where + worker);
    // The descriptor's line is as the kit reports it, not the model's.
    if (!dump.pendingOk || dump.count != expected.size() || dump.nowMs != now) {
        fail(where + "\"" + dump.pendingLine + "\", expected " + std::to_string(expected.size()) +
             " pending at now " + std::to_string(now));
    }
    std::vector<std::pair<uint64_t, const void*>> listed;
    for (const DumpRecord& record : dump.records) {
        if (!recordFits(record, listed.size(), now, mCallback)) {
            fail(where + "bad line \"" + record.line + "\"");
        }
        listed.emplace_back(record.deadlineMs, record.data);
    }
    std::sort(listed.begin(), listed.end());
    if (listed != expected) {
        std::ostringstream message;
        message << where << "lists";
        for (const auto& [deadline, data] : listed)
            message << " (" << deadline << ", " << data << ")";
        message << "; the pending set is";
        for (const auto& [deadline, data] : expected) {
            message << " " << nameOf(static_cast<const Start*>(data)) << " (" << deadline << ", "
                    << data << ")";
        }
        fail(message.str());
    }
}

// Catches the callback that never comes, which callbackRan cannot see. Nothing is retired, so an
// overdue start is reported again at each call.
void ContractModel::checkStep() {
    for (const TimerState& timer : mTimers) {
        for (const Start* start : timer.pending) {
            const uint64_t now = clockMs(start->alarm);
            if (now >= addSaturated(start->deadline, 1000, UINT64_MAX)) {
                fail(describe(start) + " is still pending at " + std::to_string(now) +
                     ", a whole second or more past its deadline");
            }
        }
    }
}

bool ContractModel::pendingWithin(uint64_t ms) {
    for (const TimerState& timer : mTimers) {
        for (const Start* start : timer.pending) {
            // The bound is exclusive: at time 100 a deadline of 110 is not within 10 ms but is
            // within 11. An overdue start counts even for 0 ms.
            if (start->deadline < addSaturated(clockMs(start->alarm), ms, UINT64_MAX)) return true;
        }
    }
    return false;
}

void ContractModel::fail(const std::string& line) { mFailures.push_back(line); }

// Takes a start out of pending for good, or just marks one that was never in it, as when a start
// fails. The record stays in mStarts so that a later callback can still be named, and the pass is
// left to prunePass.
void ContractModel::finish(Start* start, State state) {
    std::vector<Start*>& list = mTimers[start->slot].pending;
    list.erase(std::remove(list.begin(), list.end(), start), list.end());
    start->state = state;
    mFinished.push_back(start);
}

void ContractModel::prunePass(TimerState* timer) {
    // Goes by state because finish does not touch the pass; code that reads a pass must call this
    // first.
    auto gone = [](const Start* start) { return start->state != State::kPending; };
    timer->pass.erase(std::remove_if(timer->pass.begin(), timer->pass.end(), gone),
                      timer->pass.end());
}

}  // namespace explorer
