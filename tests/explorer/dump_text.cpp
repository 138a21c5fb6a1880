/*
 * Splits a timer's dump into four heading lines and its records, and compares the fields read with
 * what a model expects. parseDump stores the lines first, reads each into its fields, and gathers
 * complaints last, so one bad line doesn't keep the others from being read. What can't be read
 * keeps its default, which parseDump then takes as the mark of a bad line. The comparisons work on
 * those fields and parse nothing again.
 */
#include "dump_text.h"

#include <stdio.h>

#include <sstream>

namespace explorer {

namespace {

bool endsWith(const std::string& line, const std::string& end) {
    // The size test comes first: without it the unsigned subtraction would wrap for a line shorter
    // than the ending.
    return line.size() >= end.size() &&
           line.compare(line.size() - end.size(), end.size(), end) == 0;
}

void parseHeader(DumpText* dump) {
    const std::string& line = dump->headerLine;
    const size_t colon = line.find(':');
    if (colon != std::string::npos) dump->variant = line.substr(0, colon);
    if (!endsWith(line, " mode")) return;
    const size_t end = line.size() - 5;
    // The search starts two places before " mode", so the separator found ends before it; the last
    // one counts, so commas among the clocks do no harm. For "T: c, list mode" end is 10, comma 4,
    // and the 4 characters from 6 give "list".
    const size_t comma = end >= 2 ? line.rfind(", ", end - 2) : std::string::npos;
    if (comma != std::string::npos) dump->mode = line.substr(comma + 2, end - comma - 2);
}

void parseWorker(DumpText* dump) {
    if (dump->workerLine == "  worker: running") dump->worker = DumpWorker::kRunning;
    if (dump->workerLine == "  worker: not running") dump->worker = DumpWorker::kNotRunning;
}

void parseDescriptor(DumpText* dump) {
    const std::string& line = dump->descriptorLine;
    if (line == "  descriptor: none") {
        dump->descriptor = DumpDescriptor::kNone;
        return;
    }
    int fd = -1;
    int rest = -1;
    // %n adds nothing to the count sscanf returns, so a missing comma shows only in `rest`, still
    // -1.
    if (sscanf(line.c_str(), "  descriptor: fd %d, %n", &fd, &rest) != 1 || rest < 0) return;
    const std::string state = line.substr(static_cast<size_t>(rest));
    long long expires = 0;
    // Stays -1 unless the closing "ms" matches, and must equal the length of `state`: "expires in
    // 5 ms" gives 15 of 15, but with " x" after it 15 of 17, which is refused.
    int end = -1;
    if (state == "unreadable") {
        dump->descriptor = DumpDescriptor::kUnreadable;
    } else if (state == "disarmed") {
        dump->descriptor = DumpDescriptor::kDisarmed;
    } else if (sscanf(state.c_str(), "expires in %lld ms%n", &expires, &end) == 1 &&
               static_cast<size_t>(end) == state.size()) {
        dump->descriptor = DumpDescriptor::kExpires;
        dump->expiresInMs = expires;
    } else {
        return;
    }
    // Only a known state gets here, so a bad one leaves fd at -1 too.
    dump->fd = fd;
}

void parseRecord(DumpRecord* record) {
    record->ok = sscanf(record->line.c_str(),
                        "    #%zu deadline %llu ms, due in %lld ms, data %p, callback %p",
                        &record->index, &record->deadlineMs, &record->dueInMs, &record->data,
                        &record->callback) == 5;
}

}  // namespace

bool parseDump(const std::string& text, DumpText* dump, std::string* why) {
    *dump = DumpText();
    std::istringstream lines(text);
    std::string* const heads[] = {&dump->headerLine, &dump->workerLine, &dump->descriptorLine,
                                  &dump->pendingLine};
    size_t got = 0;
    for (std::string* line : heads) {
        if (!std::getline(lines, *line)) break;
        ++got;
    }
    parseHeader(dump);
    parseWorker(dump);
    parseDescriptor(dump);
    dump->pendingOk = sscanf(dump->pendingLine.c_str(), "  pending: %zu (now %llu ms)",
                             &dump->count, &dump->nowMs) == 2;
    for (std::string line; std::getline(lines, line);) {
        dump->records.emplace_back();
        dump->records.back().line = line;
        parseRecord(&dump->records.back());
    }

    std::string wrong;
    auto lacks = [&](const std::string& line, const char* what) {
        if (wrong.empty()) wrong = "\"" + line + "\" is no " + what + " line";
    };
    // Set before the line checks, and `lacks` keeps the first complaint, so a short text is
    // reported ahead of any bad line in it.
    if (got < 4) wrong = "it ends after " + std::to_string(got) + " lines";
    if (dump->variant.empty() || dump->mode.empty()) lacks(dump->headerLine, "first");
    if (dump->worker == DumpWorker::kBad) lacks(dump->workerLine, "worker");
    if (dump->descriptor == DumpDescriptor::kBad) lacks(dump->descriptorLine, "descriptor");
    if (!dump->pendingOk) lacks(dump->pendingLine, "pending");
    for (const DumpRecord& record : dump->records) {
        if (!record.ok) lacks(record.line, "record");
    }
    if (why != nullptr) *why = wrong;
    return wrong.empty();
}

std::string headerMismatch(const DumpText& dump, bool alarm, bool single) {
    const char* variant = alarm ? "AlarmTimer" : "NonAlarmTimer";
    const char* mode = single ? "single" : "list";
    if (dump.variant == variant && dump.mode == mode) return "";
    return "first line \"" + dump.headerLine + "\", expected " + variant + ": ..., " + mode +
           " mode";
}

std::string workerMismatch(const DumpText& dump, bool running) {
    const DumpWorker expected = running ? DumpWorker::kRunning : DumpWorker::kNotRunning;
    if (dump.worker == expected) return "";
    return "\"" + dump.workerLine +
           "\", expected \"  worker: " + (running ? "running" : "not running") + "\"";
}

bool recordFits(const DumpRecord& record, size_t position, uint64_t nowMs, const void* callback) {
    // The unsigned difference wraps for an overdue record and the cast makes it negative: deadline
    // 900 at 1000 gives -100.
    return record.ok && record.index == position &&
           record.dueInMs == static_cast<long long>(record.deadlineMs - nowMs) &&
           record.callback == callback;
}

}  // namespace explorer
