/*
 * Keeps one record per timer start and judges the reported calls, returns and callbacks against
 * it, collecting each violation as a line of text. A record enters in startCalled and leaves the
 * pending set when its callback begins or when `over` is set by a failed start, a returned stop or
 * the timer's destruction; a callback that begins after that is a failure. Where the interleaving
 * leaves the outcome open, flags such as mayBeCancelled and orphaned loosen the checks. Nothing
 * here locks, so calls must not overlap, and each "Called" report must precede the real call and
 * its "Returned" report follow it.
 */
#include "concurrent_model.h"

#include <inttypes.h>
#include <stdio.h>

#include "dump_text.h"

namespace explorer {

namespace {

constexpr uint64_t kLatestDeadline = INT64_MAX;

// Saturates instead of wrapping: with now at INT64_MAX - 5, 4 ms gives INT64_MAX - 1 and 6 ms
// gives INT64_MAX. The test of `now` comes first because the subtraction would wrap for a larger
// one. The cap also lets startReturned compare the deadline as an int64_t.
uint64_t deadlineAfter(uint64_t now, uint64_t ms) {
    return now >= kLatestDeadline || ms >= kLatestDeadline - now ? kLatestDeadline : now + ms;
}

std::string describe(const Record* record) {
    char line[96];
    snprintf(line, sizeof(line), "%s (slot %d, %" PRIu64 " ms, deadline %" PRIu64 ")",
             nameOf(record).c_str(), record->slot, record->timeoutMs, record->deadline);
    return line;
}

// runsOn means something only while `running` is set, so that is tested first; callbackEnded
// leaves the old thread in place. pthread_equal gives 0 for different threads.
bool onOtherThread(const Record& record) {
    return record.running && pthread_equal(record.runsOn, pthread_self()) == 0;
}

}  // namespace

std::string nameOf(const Record* record) { return "R" + std::to_string(record->id); }

void ConcurrentModel::fail(const std::string& line) {
    // The hook runs before the line is stored, while mFailures is still empty, so a hook that
    // itself called fail() would recurse without end.
    if (mFailures.empty() && mOnFirstFailure) mOnFirstFailure();
    mFailures.push_back(line);
}

void ConcurrentModel::timerMade(int slot) {
    // mWorkerChanges is left to count on when a slot is reused: checkDump only compares two
    // readings of it.
    mPasses[slot] = Pass();
    mWorkers[slot] = WorkerState::kNone;
    mOrphaning[slot] = false;
}

void ConcurrentModel::timerDestroyed(int slot) {
    for (Record& record : mRecords) {
        if (record.slot != slot || record.over != nullptr) continue;
        // The destructor waits for a callback running on another thread; one
        // on this thread is the callback that destroys its own timer.
        if (onOtherThread(record)) {
            fail(describe(&record) + " was still running when its timer's destructor returned");
        }
        // A callback that has begun is left alone, as it may be the one destroying the timer.
        // Marking the rest also keeps checkServed and live() from counting them against a later
        // timer in the same slot.
        if (!record.began) record.over = "after its timer had been destroyed";
    }
}

void ConcurrentModel::destroyingFromDrivenPass(int slot) {
    // The pass holds the timer's lock: its worker, waiting for that lock or
    // for the expiry, runs none of the timer's callbacks meanwhile.
    for (const Record& record : mRecords) {
        if (record.slot == slot && onOtherThread(record)) {
            fail(describe(&record) + " runs on another thread beside the pass of its timer " +
                 "that this thread drives");
        }
    }
    // What the destructor releases is marked when it returns (timerDestroyed);
    // the worker it ends runs no callback of this timer from then on.
    mWorkers[slot] = WorkerState::kNone;
    // A dump whose two views lie on either side of this change is then not held to the worker
    // state of the first view.
    ++mWorkerChanges[slot];
}

Record* ConcurrentModel::startCalled(int slot, uint64_t timeoutMs, uint64_t nowMs, bool replaces) {
    // Growing past the reserved capacity would move the records and break every data pointer
    // already handed out, so a full model refuses before it changes anything.
    if (mRecords.size() == kMaxRecords) return nullptr;
    if (replaces) {
        for (Record& record : mRecords) {
            if (record.slot == slot) record.mayBeCancelled = true;
        }
    }
    Record record = {};
    // The id is the index in mRecords, which dumpView and checkDump rely on.
    record.id = static_cast<int>(mRecords.size());
    record.slot = slot;
    record.timeoutMs = timeoutMs;
    record.deadline = deadlineAfter(nowMs, timeoutMs);
    record.replaces = replaces;
    // A single-mode start under way may take the lock after this one.
    record.mayBeCancelled = mReplacing[slot] > 0;
    record.orphaned = mOrphaning[slot];
    // Counted only after the new record read the counter, so a lone single-mode start does not
    // mark itself. If start A is still under way when B is called, B reads 1 and is marked as
    // possibly cancelled.
    if (replaces) ++mReplacing[slot];
    mRecords.push_back(record);
    return &mRecords.back();
}

void ConcurrentModel::startReturned(Record* record, int64_t result, bool closedCycle,
                                    const char* mustFail) {
    record->returned = true;
    if (record->replaces) --mReplacing[record->slot];
    record->failed = result == -1;
    // Only a 0 ms start can fail here otherwise: it may have to arm the
    // descriptor itself, which refuses 0.
    if (mustFail != nullptr && !record->failed) {
        fail(describe(record) + ": the start returned " + std::to_string(result) + " although " +
             mustFail);
    } else if (record->failed && record->timeoutMs != 0 && !closedCycle && mustFail == nullptr) {
        fail(describe(record) + ": the start returned -1");
    } else if (!record->failed && result != static_cast<int64_t>(record->deadline)) {
        // A start that succeeds returns its absolute deadline: called at 200 with 50 ms, it must
        // return 250.
        fail(describe(record) + ": the start returned " + std::to_string(result));
    }
    if (record->failed) {
        if (record->began) fail(describe(record) + " ran although its start returned -1");
        // An earlier reason is kept, for instance when the timer was destroyed before the start's
        // return was reported.
        if (record->over == nullptr) record->over = "after its start had returned -1";
    }
}

// `data` is only compared with record addresses, never dereferenced, so a pointer no start gave
// yields an empty list. A start that has not returned is marked as possibly cancelled but not
// covered, since the stop may have come before it took effect.
std::vector<Record*> ConcurrentModel::stopCalled(int slot, const void* data) {
    std::vector<Record*> covered;
    for (Record& record : mRecords) {
        if (&record == data && record.slot == slot) record.mayBeCancelled = true;
        if (&record == data && record.slot == slot && record.returned && !record.failed &&
            !record.began && record.over == nullptr) {
            covered.push_back(&record);
        }
    }
    return covered;
}

void ConcurrentModel::stopReturned(int slot, const void* data, const std::vector<Record*>& covered,
                                   int result, bool closedCycle) {
    // The mayBeCancelled mark from stopCalled stays, so checkServed no longer demands this record,
    // though it may still run.
    if (result == -1 && closedCycle) return;  // it cancelled nothing
    if (result != 0) {
        fail("stopTimer returned " + std::to_string(result) +
             (result == -1 ? ", with no cycle of timer locks to close" : ", expected 0"));
    }
    for (Record& record : mRecords) {
        if (&record == data && record.slot == slot && onOtherThread(record)) {
            fail(describe(&record) + " was running on another thread when stopTimer(" +
                 nameOf(&record) + ") returned");
        }
    }
    for (Record* record : covered) {
        // A callback that began between the stop's call and its return is no violation, so only
        // records still not begun are closed.
        if (record->over == nullptr && !record->began) record->over = "after its stop had returned";
    }
}

void ConcurrentModel::driveReturned(int slot, int result, bool closedCycle, bool nested) {
    if (result != 0 && !(result == -1 && closedCycle)) {
        fail("TimerExpired of slot " + std::to_string(slot) + " returned " +
             std::to_string(result) +
             (result == -1 ? ", with no cycle of timer locks to close" : ", expected 0"));
    }
    // The outer pass goes on with records due before the inner one's.
    if (nested) mPasses[slot] = Pass();
}

void ConcurrentModel::workerMade(int slot) {
    mWorkers[slot] = WorkerState::kRunning;
    ++mWorkerChanges[slot];
    mOrphaning[slot] = false;
    // The new worker arms for the earliest of what is pending.
    for (Record& record : mRecords) {
        if (record.slot == slot) record.orphaned = false;
    }
}

void ConcurrentModel::workerLost(int slot, bool markCleared) {
    mWorkers[slot] = markCleared ? WorkerState::kNone : WorkerState::kEither;
    ++mWorkerChanges[slot];
    // Starts made from now on inherit the mark in startCalled, while the loop below marks those
    // already pending; workerMade clears both.
    mOrphaning[slot] = true;
    for (Record& record : mRecords) {
        if (record.slot == slot && !record.began && record.over == nullptr) record.orphaned = true;
    }
}

DumpView ConcurrentModel::dumpView(int slot, uint64_t nowMs, bool ownPass) const {
    DumpView view;
    view.worker = mWorkers[slot];
    view.workerChanges = mWorkerChanges[slot];
    view.records.reserve(mRecords.size());
    for (const Record& record : mRecords) {
        // Exactly one entry is pushed per record, so the index is the record's id. The definite
        // exclusions come first: a begun record is 0 even if it is also marked as possibly
        // cancelled.
        char listed;
        if (record.slot != slot || record.failed || record.began || record.over != nullptr) {
            listed = 0;
        } else if (!record.returned || record.mayBeCancelled ||
                   // From a callback of this timer, what its pass has still to
                   // call is out of the list.
                   (ownPass && record.deadline <= nowMs)) {
            listed = 2;
        } else {
            listed = 1;
        }
        view.records.push_back(listed);
    }
    return view;
}

void ConcurrentModel::checkDump(int slot, const DumpView& before, const DumpView& after,
                                const std::string& text, const DumpFacts& facts) {
    const std::string where = "dump of slot " + std::to_string(slot) + ": ";
    DumpText dump;
    parseDump(text, &dump, nullptr);  // each part is checked below, with its own message
    const std::string header = headerMismatch(dump, facts.alarm, facts.single);
    if (!header.empty()) {
        fail(where + header);
        return;
    }
    // The worker line is held to a definite state only if nothing changed between the views;
    // otherwise either state is accepted and only a malformed line is reported.
    if (before.workerChanges == after.workerChanges && before.worker != WorkerState::kEither) {
        const std::string worker = workerMismatch(dump, before.worker == WorkerState::kRunning);
        if (!worker.empty()) fail(where + worker);
    } else if (dump.worker == DumpWorker::kBad) {
        fail(where + "bad line \"" + dump.workerLine + "\"");
    }
    const bool unreadable = dump.descriptor == DumpDescriptor::kUnreadable;
    if (unreadable != facts.unreadable) {
        fail(where + "\"" + dump.descriptorLine + "\"" +
             (facts.unreadable ? ", although the kernel refused to read the armed time"
                               : ", although the kernel read the armed time"));
    }
    if (!dump.pendingOk || dump.nowMs != facts.nowMs) {
        fail(where + "\"" + dump.pendingLine + "\", expected the pending count at now " +
             std::to_string(facts.nowMs));
    }
    // Sized by all records now known, including those started while the dump ran, so any id found
    // below is a valid index.
    std::vector<char> seen(mRecords.size(), 0);
    size_t listed = 0;
    unsigned long long previous = 0;
    for (const DumpRecord& entry : dump.records) {
        if (!recordFits(entry, listed, facts.nowMs, facts.callback)) {
            fail(where + "bad line \"" + entry.line + "\"");
        }
        const unsigned long long deadline = entry.deadlineMs;
        // Equal deadlines may follow each other in either order; only a step back is reported.
        if (listed > 0 && deadline < previous) {
            fail(where + "\"" + entry.line + "\" after a later deadline: out of deadline order");
        }
        previous = deadline;
        ++listed;
        const Record* record = find(entry.data);
        if (record == nullptr || record->slot != slot || record->deadline != deadline) {
            fail(where + "\"" + entry.line + "\" lists no record started on this timer");
            continue;
        }
        const size_t id = static_cast<size_t>(record->id);
        // A record started after the first view has no entry there and may be listed freely. One
        // that was 0 there had already left the list, and a record does not come back.
        const bool known = id < before.records.size();
        if (known && before.records[id] == 0) {
            fail(where + "lists " + describe(record) + ", which was no longer pending");
        }
        seen[id] = 1;
    }
    if (listed != dump.count) {
        fail(where + std::to_string(dump.count) + " pending, " + std::to_string(listed) +
             " listed");
    }
    for (size_t id = 0; id < before.records.size() && id < after.records.size(); ++id) {
        // Only a record that is 1 in both views must appear. One whose callback began during the
        // dump goes from 1 to 0 and may be listed or left out.
        if (before.records[id] == 1 && after.records[id] == 1 && seen[id] == 0) {
            fail(where + "leaves out " + describe(&mRecords[id]) + ", pending throughout");
        }
    }
}

Record* ConcurrentModel::find(const void* data) {
    for (Record& record : mRecords) {
        if (&record == data) return &record;
    }
    return nullptr;
}

// Reports every rule the callback breaks and still records it as begun, so later checks go on from
// what really happened. On null there is no record to pass to callbackEnded, which dereferences
// its argument.
Record* ConcurrentModel::callbackBegan(const void* data, uint64_t nowMs) {
    Record* record = find(data);
    if (record == nullptr) {
        fail("a callback ran with data no start gave");
        return nullptr;
    }
    const std::string at = " ran at " + std::to_string(nowMs);
    if (record->began) fail(describe(record) + at + " a second time");
    if (record->over != nullptr) fail(describe(record) + at + " " + record->over);
    if (nowMs < record->deadline) fail(describe(record) + at + ", before its deadline");
    // Callbacks of one timer at one instant come in deadline order: a pass
    // calls what is due in list order, and what a later pass at the same
    // instant finds was started then, due no earlier.
    Pass& pass = mPasses[record->slot];
    if (pass.instant == nowMs && record->deadline < pass.deadline) {
        fail(describe(record) + at + " after R" + std::to_string(pass.id) + ", due later at " +
             std::to_string(pass.deadline) + ": out of deadline order");
    }
    pass = {nowMs, record->deadline, record->id};
    record->began = true;
    record->running = true;
    record->runsOn = pthread_self();
    return record;
}

void ConcurrentModel::callbackEnded(Record* record) { record->running = false; }

void ConcurrentModel::checkServed(uint64_t (*nowMs)(int slot)) {
    for (Record& record : mRecords) {
        if (!record.returned || record.failed || record.began || record.over != nullptr ||
            record.mayBeCancelled || record.orphaned || record.unarmed ||
            record.deadline > kLatestDeadline - 1000) {
            continue;
        }
        // The clock is asked only for records that are still owed a run, so not on behalf of those
        // closed by timerDestroyed. A deadline of 5000 is tolerated at 5999 and reported at 6000.
        const uint64_t now = nowMs(record.slot);
        if (now >= record.deadline + 1000) {
            fail(describe(&record) + " has not run at " + std::to_string(now) +
                 ", a whole second past its deadline");
        }
    }
}

// Includes starts that have not returned yet; failed ones are left out because startReturned sets
// `over` on them. The pointers stay valid as long as the model, since records are never removed or
// moved.
std::vector<Record*> ConcurrentModel::live(int slot) {
    std::vector<Record*> found;
    for (Record& record : mRecords) {
        if (record.slot == slot && !record.began && record.over == nullptr) {
            found.push_back(&record);
        }
    }
    return found;
}

}  // namespace explorer
