// The text Timer::dump writes, taken apart, for both explorers' models to
// check against what they expect. A line without its shape keeps its text
// (for the model's message) and leaves its fields as far as they were read,
// so that a model can still check all the rest.
#ifndef FINGERPRINT_TIMER_EXPLORER_DUMP_TEXT_H
#define FINGERPRINT_TIMER_EXPLORER_DUMP_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace explorer {

enum class DumpWorker { kRunning, kNotRunning, kBad };
enum class DumpDescriptor { kNone, kUnreadable, kDisarmed, kExpires, kBad };

// "    #<index> deadline <ms> ms, due in <ms> ms, data <p>, callback <p>"
struct DumpRecord {
    std::string line;
    bool ok = false;
    size_t index = 0;
    unsigned long long deadlineMs = 0;
    long long dueInMs = 0;
    void* data = nullptr;
    void* callback = nullptr;
};

struct DumpText {
    // "<variant>: <clocks>, <mode> mode"
    std::string headerLine;
    std::string variant;  // "AlarmTimer", "NonAlarmTimer", "Timer"; empty without a ':'
    std::string mode;     // "single", "list"; empty without ", <mode> mode" at the end
    // "  worker: running" or "  worker: not running"
    std::string workerLine;
    DumpWorker worker = DumpWorker::kBad;
    // "  descriptor: none", or "  descriptor: fd <n>, " and "unreadable",
    // "disarmed" or "expires in <ms> ms"
    std::string descriptorLine;
    DumpDescriptor descriptor = DumpDescriptor::kBad;
    int fd = -1;
    long long expiresInMs = 0;
    // "  pending: <count> (now <ms> ms)"
    std::string pendingLine;
    bool pendingOk = false;
    size_t count = 0;
    unsigned long long nowMs = 0;
    // Every line after the pending count, one record each.
    std::vector<DumpRecord> records;
};

// Takes `text` apart into `dump`, every line of it: false, with the first
// line that lacks its shape in `why`, if any does or a line is missing (then
// an empty one).
bool parseDump(const std::string& text, DumpText* dump, std::string* why);

// Empty when the first line names the variant and the mode, else what is
// wrong: `first line "...", expected AlarmTimer: ..., list mode`.
std::string headerMismatch(const DumpText& dump, bool alarm, bool single);

// Empty when the worker line says `running` as given, else
// `"<line>", expected "  worker: ..."`.
std::string workerMismatch(const DumpText& dump, bool running);

// Whether a record has its shape, the place `position` in the list, its time
// until due reckoned from `nowMs`, and `callback`.
bool recordFits(const DumpRecord& record, size_t position, uint64_t nowMs, const void* callback);

}  // namespace explorer

#endif  // FINGERPRINT_TIMER_EXPLORER_DUMP_TEXT_H
