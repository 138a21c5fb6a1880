/*
 * Takes the place of the platform's log call: a message is formatted into a fixed buffer, appended
 * to one process-wide vector under gMutex, and announced on a condition variable. The query
 * functions lock the same mutex, so tests can look while worker threads log. waitFor sleeps on the
 * condition variable and recounts the whole store when woken, so a clear() during a wait starts
 * its count again from zero.
 */
#include "log_capture.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>

namespace logcap {
namespace {

std::mutex gMutex;
// Never destroyed: a detached worker may still log while the process exits.
std::condition_variable& changed() {
    static auto* condition = new std::condition_variable();
    return *condition;
}
std::vector<Line>& store() {
    static auto* lines = new std::vector<Line>();  // outlives static destructors
    return *lines;
}
// FPT_TEST_LOG=1 echoes the lines to stderr while debugging a test.
const bool gEcho = getenv("FPT_TEST_LOG") != nullptr;

}  // namespace

std::vector<Line> lines() {
    // The copy is made under the lock, so the caller can walk it while other threads log.
    std::lock_guard<std::mutex> lock(gMutex);
    return store();
}

void clear() {
    std::lock_guard<std::mutex> lock(gMutex);
    store().clear();
}

size_t count(int priority, const std::string& text) {
    std::lock_guard<std::mutex> lock(gMutex);
    size_t n = 0;
    for (const Line& line : store()) n += line.priority == priority && line.text == text;
    return n;
}

bool contains(int priority, const std::string& text) { return count(priority, text) > 0; }

std::vector<std::string> withPrefix(int priority, const std::string& prefix) {
    std::lock_guard<std::mutex> lock(gMutex);
    std::vector<std::string> found;
    for (const Line& line : store()) {
        // Only the first prefix.size() characters are compared, so an empty prefix matches every
        // line of the priority.
        if (line.priority == priority && line.text.compare(0, prefix.size(), prefix) == 0) {
            found.push_back(line.text);
        }
    }
    return found;
}

bool waitFor(int priority, const std::string& text, size_t atLeast,
             std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(gMutex);
    // The condition is tested before the first sleep, so lines already stored count.
    return changed().wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const Line& line : store()) n += line.priority == priority && line.text == text;
        return n >= atLeast;
    });
}

std::string dump() {
    std::lock_guard<std::mutex> lock(gMutex);
    std::string out;
    for (const Line& line : store()) {
        out += std::to_string(line.priority) + " " + line.tag + ": " + line.text + "\n";
    }
    return out;
}

}  // namespace logcap

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    // A message over 1023 characters is cut to fit, and the cut text is what tests see.
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    if (logcap::gEcho) fprintf(stderr, "[%d] %s: %s\n", prio, tag, text);
    {
        std::lock_guard<std::mutex> lock(logcap::gMutex);
        logcap::store().push_back({prio, tag ? tag : "", text});
    }
    logcap::changed().notify_all();
    return 1;
}
