// The dump parser both explorers' models read through, and the models'
// checks of a dump that is wrong in one line: a parser that accepted too
// much would let every dump check of the explorers pass.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "concurrent_model.h"
#include "contract_model.h"
#include "dump_text.h"
#include "fingerprint_timer.h"
#include "fingerprint_timer_testing.h"

namespace explorer {
namespace {

using aidl::vendor::oakra::hardware::biometrics::fingerprint::NonAlarmTimer;

// Does nothing when run; the tests need its address, which the records must show as their
// callback.
void onTimeout(void* /*data*/) {}

std::string dumpOf(NonAlarmTimer* timer) {
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // The dump is written in full before the first read on this same thread, so it has to fit into
    // the pipe's buffer.
    timer->dump(ends[1]);
    // With the write end still open, the last read would wait for more instead of returning 0, and
    // the loop would never end.
    close(ends[1]);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = read(ends[0], buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<size_t>(got));
    }
    close(ends[0]);
    return text;
}

// `text` with its line `index` (0 the first) replaced by `line`.
std::string withLine(const std::string& text, size_t index, const std::string& line) {
    std::vector<std::string> lines;
    size_t from = 0;
    // Only text closed by a newline counts as a line; anything after the last newline is dropped.
    // The output gives each line its newline back.
    for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
        lines.push_back(text.substr(from, end - from));
    }
    // at() throws for an index past the last line, so a case aimed at a line the dump lacks fails
    // instead of writing outside the vector.
    lines.at(index) = line;
    std::string out;
    for (const std::string& kept : lines) out += kept + "\n";
    return out;
}

TEST(DumpText, TakesApartWhatATimerWrites) {
    // Declared before the timer, so that it is destroyed after it: the timer must not outlive the
    // clock it runs on.
    VirtualTime time;
    const uint64_t now = time.monotonicTimeMs();
    NonAlarmTimer timer(false);
    int first = 0;
    int second = 0;
    // The later deadline is started first, so the order checked below, 500 ms before 2000 ms, can
    // only come from sorting by deadline and not from the order of the starts.
    ASSERT_NE(timer.startTimerList(2000, onTimeout, &second), -1);
    ASSERT_NE(timer.startTimerList(500, onTimeout, &first), -1);
    const std::string text = dumpOf(&timer);

    DumpText dump;
    // A value parseDump has to overwrite: on success it must leave an empty string here, not just
    // return true.
    std::string why = "unset";
    ASSERT_TRUE(parseDump(text, &dump, &why)) << text;
    EXPECT_EQ(why, "");
    EXPECT_EQ(dump.variant, "NonAlarmTimer");
    EXPECT_EQ(dump.mode, "list");
    EXPECT_EQ(dump.worker, DumpWorker::kRunning);
    EXPECT_EQ(dump.descriptor, DumpDescriptor::kExpires);
    EXPECT_GE(dump.fd, 0);
    // The front record is due in 500 ms, yet the descriptor shows 1000: the wait is rounded up to
    // a full second, while the record keeps its exact deadline.
    EXPECT_EQ(dump.expiresInMs, 1000);  // armed in whole seconds
    EXPECT_TRUE(dump.pendingOk);
    EXPECT_EQ(dump.count, 2u);
    EXPECT_EQ(dump.nowMs, now);
    ASSERT_EQ(dump.records.size(), 2u);
    EXPECT_EQ(dump.records[0].deadlineMs, now + 500);
    EXPECT_EQ(dump.records[0].data, &first);
    EXPECT_EQ(dump.records[1].deadlineMs, now + 2000);
    EXPECT_EQ(dump.records[1].dueInMs, 2000);
    EXPECT_EQ(dump.records[1].data, &second);
    const void* callback = reinterpret_cast<const void*>(&onTimeout);
    EXPECT_TRUE(recordFits(dump.records[1], 1, now, callback));
    // This call and the two after it each change one argument of the fitting call above: the
    // position, the time (from now + 1 the record would be due in 1999 ms, not 2000) and the
    // callback. Each must be enough to refuse the record.
    EXPECT_FALSE(recordFits(dump.records[1], 0, now, callback));
    EXPECT_FALSE(recordFits(dump.records[1], 1, now + 1, callback));
    EXPECT_FALSE(recordFits(dump.records[1], 1, now, &first));
    EXPECT_EQ(headerMismatch(dump, false, false), "");
    EXPECT_EQ(headerMismatch(dump, true, false),
              "first line \"" + dump.headerLine + "\", expected AlarmTimer: ..., list mode");
    EXPECT_EQ(headerMismatch(dump, false, true),
              "first line \"" + dump.headerLine + "\", expected NonAlarmTimer: ..., single mode");
    EXPECT_EQ(workerMismatch(dump, true), "");
    EXPECT_EQ(workerMismatch(dump, false),
              "\"  worker: running\", expected \"  worker: not running\"");

    // Each line of the wrong shape is named.
    const struct {
        // Counted from 0 over the whole dump: 0 to 3 are the headings and 4 the first record, so 5
        // below is the second record.
        size_t line;
        const char* text;
        const char* why;
    } kWrong[] = {
            {0, "NonAlarmTimer deadlines on CLOCK_MONOTONIC, list mode",
             "\"NonAlarmTimer deadlines on CLOCK_MONOTONIC, list mode\" is no first line"},
            {0, "NonAlarmTimer: deadlines on CLOCK_MONOTONIC",
             "\"NonAlarmTimer: deadlines on CLOCK_MONOTONIC\" is no first line"},
            {1, "  worker: runs", "\"  worker: runs\" is no worker line"},
            {2, "  descriptor: fd 3, expires in soon",
             "\"  descriptor: fd 3, expires in soon\" is "
             "no descriptor line"},
            {3, "  pending: two (now 5 ms)", "\"  pending: two (now 5 ms)\" is no pending line"},
            {5, "    #1 deadline 5 ms, due in 2000 ms, data 0x1",
             "\"    #1 deadline 5 ms, due in 2000 ms, data 0x1\" is no record line"},
    };
    // Each round plants its line in the valid text, so just one line is wrong at a time. `dump`
    // can be reused because parseDump resets it first.
    for (const auto& wrong : kWrong) {
        EXPECT_FALSE(parseDump(withLine(text, wrong.line, wrong.text), &dump, &why)) << wrong.text;
        EXPECT_EQ(why, wrong.why);
    }
    // Cuts the text right before the fourth line. The empty pending line fails its own check as
    // well, but the complaint about the length is set first and stays.
    EXPECT_FALSE(parseDump(text.substr(0, text.find("  pending")), &dump, &why));
    EXPECT_EQ(why, "it ends after 3 lines");
    EXPECT_TRUE(dump.pendingLine.empty());

    for (const char* state : {"none", "fd 4, unreadable", "fd 4, disarmed"}) {
        const std::string line = std::string("  descriptor: ") + state;
        ASSERT_TRUE(parseDump(withLine(text, 2, line), &dump, &why)) << why;
        EXPECT_EQ(dump.descriptorLine, line);
    }
    // Holds for the last state of the loop, "fd 4, disarmed", since each parse replaces the fields
    // of the one before.
    EXPECT_EQ(dump.descriptor, DumpDescriptor::kDisarmed);
    EXPECT_EQ(dump.fd, 4);
}

// The text of a NonAlarmTimer in list mode with a running worker and one
// record, due in 1000 ms, as the models expect it; line 4 is the record.
std::string oneRecord(uint64_t now, const void* data, const void* callback) {
    char record[160];
    // The numbers agree with each other and with the headings: the deadline is now + 1000, the
    // record is due in 1000 ms and the descriptor expires in 1000 ms. A change to one of them must
    // be made in all, or the unaltered dump would no longer pass.
    snprintf(record, sizeof(record),
             "    #0 deadline %llu ms, due in 1000 ms, data %p, callback %p",
             static_cast<unsigned long long>(now + 1000), data, callback);
    return "NonAlarmTimer: deadlines and descriptor on CLOCK_MONOTONIC, list mode\n"
           "  worker: running\n"
           "  descriptor: fd 7, expires in 1000 ms\n"
           "  pending: 1 (now " +
           std::to_string(now) + " ms)\n" + record + "\n";
}

// One wrong line, and what each model says of it (nothing: empty).
struct Planted {
    size_t line;
    std::string text;
    // The complaints expected, in order and word for word; an empty list means the model has to
    // accept the line.
    std::vector<std::string> contract;
    std::vector<std::string> concurrent;
};

// The wrong lines of a dump whose one record carries `data`, which is
// `name` to the model.
std::vector<Planted> planted(uint64_t now, const void* data, const std::string& name,
                             const void* callback, const void* stray) {
    const std::string where = "dump of slot 0: ";
    const std::string deadline = std::to_string(now + 1000);
    const std::string header =
            "NonAlarmTimer: deadlines and descriptor on CLOCK_MONOTONIC, single mode";
    // Well formed and with the right count; only the time is 1 ms off, so the comparison of values
    // has to catch it, not the parser.
    const std::string pending = "  pending: 1 (now " + std::to_string(now + 1) + " ms)";
    char late[160];
    // Parses in full, but 999 ms contradicts the deadline, which is 1000 ms after now, so
    // recordFits refuses it.
    snprintf(late, sizeof(late), "    #0 deadline %s ms, due in 999 ms, data %p, callback %p",
             deadline.c_str(), data, callback);
    char strayLine[160];
    // Right in everything but the data, so recordFits accepts it and only a comparison with the
    // records started can tell. The concurrent model is expected to complain twice: about the
    // record it doesn't know, and about the one left out.
    snprintf(strayLine, sizeof(strayLine),
             "    #0 deadline %s ms, due in 1000 ms, data %p, callback %p", deadline.c_str(), stray,
             callback);
    std::ostringstream listsStray;
    listsStray << where << "lists (" << deadline << ", " << stray << "); the pending set is "
               << name << " (" << deadline << ", " << data << ")";
    return {
            {0,
             header,
             {where + "first line \"" + header + "\", expected NonAlarmTimer: ..., list mode"},
             {where + "first line \"" + header + "\", expected NonAlarmTimer: ..., list mode"}},
            {1,
             "  worker: not running",
             {where + "\"  worker: not running\", expected \"  worker: running\""},
             {where + "\"  worker: not running\", expected \"  worker: running\""}},
            {2,
             "  descriptor: fd 7, unreadable",
             {},
             {where +
              "\"  descriptor: fd 7, unreadable\", although the kernel read the armed time"}},
            {3,
             pending,
             {where + "\"" + pending + "\", expected 1 pending at now " + std::to_string(now)},
             {where + "\"" + pending + "\", expected the pending count at now " +
              std::to_string(now)}},
            {4, late, {where + "bad line \"" + late + "\""}, {where + "bad line \"" + late + "\""}},
            {4,
             strayLine,
             {listsStray.str()},
             {where + "\"" + strayLine + "\" lists no record started on this timer",
              where + "leaves out " + name + " (slot 0, 1000 ms, deadline " + deadline +
                      "), pending throughout"}},
    };
}

TEST(DumpText, BothModelsCatchAWrongLine) {
    VirtualTime time;
    time.advance(5000);
    const uint64_t now = time.monotonicTimeMs();
    const void* callback = reinterpret_cast<const void*>(&onTimeout);
    // Only its address matters: data that no start was given.
    const int stray = 0;

    ContractModel contract(&time, callback);
    contract.timerMade(0, false, false);
    // The start object is itself the data its record carries, so the dumps below are built with
    // its address and the expected messages with its name.
    Start* start = contract.startCalled(0, Form::kList, 1000, Caller::kTest);
    ASSERT_NE(start, nullptr);
    contract.startReturned(start, static_cast<int64_t>(now + 1000));
    // The unaltered dump has to pass first; otherwise a complaint in the loop could come from the
    // setup and not from the planted line.
    contract.checkDump(0, oneRecord(now, start, callback), Caller::kTest);
    ASSERT_EQ(contract.failures(), std::vector<std::string>());
    for (const Planted& wrong : planted(now, start, nameOf(start), callback, &stray)) {
        // The model's failures pile up over the rounds, so each round compares only those added
        // since this count.
        const size_t before = contract.failures().size();
        contract.checkDump(0, withLine(oneRecord(now, start, callback), wrong.line, wrong.text),
                           Caller::kTest);
        EXPECT_EQ(std::vector<std::string>(contract.failures().begin() + before,
                                           contract.failures().end()),
                  wrong.contract)
                << wrong.text;
    }

    ConcurrentModel concurrent;
    concurrent.timerMade(0);
    // This model is told of the worker in a call of its own, which the contract model above
    // doesn't get; both are then expected to want "worker: running".
    concurrent.workerMade(0);
    Record* record = concurrent.startCalled(0, 1000, now, false);
    ASSERT_NE(record, nullptr);
    concurrent.startReturned(record, static_cast<int64_t>(now + 1000), false, nullptr);
    // Taken once and passed twice to each check, since no start or stop happens in between.
    const DumpView view = concurrent.dumpView(0, now, false);
    const DumpFacts facts = {false, false, now, callback, false};
    concurrent.checkDump(0, view, view, oneRecord(now, record, callback), facts);
    ASSERT_EQ(concurrent.failures(), std::vector<std::string>());
    for (const Planted& wrong : planted(now, record, nameOf(record), callback, &stray)) {
        const size_t before = concurrent.failures().size();
        concurrent.checkDump(0, view, view,
                             withLine(oneRecord(now, record, callback), wrong.line, wrong.text),
                             facts);
        EXPECT_EQ(std::vector<std::string>(concurrent.failures().begin() + before,
                                           concurrent.failures().end()),
                  wrong.concurrent)
                << wrong.text;
    }
}

}  // namespace
}  // namespace explorer
