#include "concurrent_model.h"

#include <inttypes.h>
#include <stdio.h>

namespace explorer {

namespace {

constexpr uint64_t kLatestDeadline = INT64_MAX;

uint64_t deadlineAfter(uint64_t now, uint64_t ms) {
    return now >= kLatestDeadline || ms >= kLatestDeadline - now ? kLatestDeadline : now + ms;
}

std::string describe(const Record* record) {
    char line[96];
    snprintf(line, sizeof(line), "%s (slot %d, %" PRIu64 " ms, deadline %" PRIu64 ")",
             nameOf(record).c_str(), record->slot, record->timeoutMs, record->deadline);
    return line;
}

bool onOtherThread(const Record& record) {
    return record.running && pthread_equal(record.runsOn, pthread_self()) == 0;
}

}  // namespace

std::string nameOf(const Record* record) { return "R" + std::to_string(record->id); }

void ConcurrentModel::fail(const std::string& line) {
    if (mFailures.empty() && mOnFirstFailure) mOnFirstFailure();
    mFailures.push_back(line);
}

void ConcurrentModel::timerMade(int slot) { mPasses[slot] = Pass(); }

void ConcurrentModel::timerDestroyed(int slot) {
    for (Record& record : mRecords) {
        if (record.slot != slot || record.over != nullptr) continue;
        // The destructor waits for a callback running on another thread; one
        // on this thread is the callback that destroys its own timer.
        if (onOtherThread(record)) {
            fail(describe(&record) + " was still running when its timer's destructor returned");
        }
        if (!record.began) record.over = "after its timer had been destroyed";
    }
}

Record* ConcurrentModel::startCalled(int slot, uint64_t timeoutMs, uint64_t nowMs, bool replaces) {
    if (mRecords.size() == kMaxRecords) return nullptr;
    if (replaces) {
        for (Record& record : mRecords) {
            if (record.slot == slot) record.mayBeCancelled = true;
        }
    }
    Record record = {};
    record.id = static_cast<int>(mRecords.size());
    record.slot = slot;
    record.timeoutMs = timeoutMs;
    record.deadline = deadlineAfter(nowMs, timeoutMs);
    record.replaces = replaces;
    // A single-mode start under way may take the lock after this one.
    record.mayBeCancelled = mReplacing[slot] > 0;
    if (replaces) ++mReplacing[slot];
    mRecords.push_back(record);
    return &mRecords.back();
}

void ConcurrentModel::startReturned(Record* record, int64_t result, bool closedCycle) {
    record->returned = true;
    if (record->replaces) --mReplacing[record->slot];
    record->failed = result == -1;
    // Only a 0 ms start can fail here otherwise: it may have to arm the
    // descriptor itself, which refuses 0.
    if (record->failed && record->timeoutMs != 0 && !closedCycle) {
        fail(describe(record) + ": the start returned -1");
    } else if (!record->failed && result != static_cast<int64_t>(record->deadline)) {
        fail(describe(record) + ": the start returned " + std::to_string(result));
    }
    if (record->failed) {
        if (record->began) fail(describe(record) + " ran although its start returned -1");
        if (record->over == nullptr) record->over = "after its start had returned -1";
    }
}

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
        if (record->over == nullptr && !record->began) record->over = "after its stop had returned";
    }
}

Record* ConcurrentModel::find(const void* data) {
    for (Record& record : mRecords) {
        if (&record == data) return &record;
    }
    return nullptr;
}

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
            record.mayBeCancelled || record.deadline > kLatestDeadline - 1000) {
            continue;
        }
        const uint64_t now = nowMs(record.slot);
        if (now >= record.deadline + 1000) {
            fail(describe(&record) + " has not run at " + std::to_string(now) +
                 ", a whole second past its deadline");
        }
    }
}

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
