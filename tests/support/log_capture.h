// The test executable's own __android_log_print: every line the library logs
// is recorded here instead of going to the platform log.
#ifndef FINGERPRINT_TIMER_TEST_LOG_CAPTURE_H
#define FINGERPRINT_TIMER_TEST_LOG_CAPTURE_H

#include <android/log.h>

#include <chrono>
#include <string>
#include <vector>

namespace logcap {

struct Line {
    int priority;
    std::string tag;
    std::string text;
};

// Every line since the last clear(), in order.
std::vector<Line> lines();
void clear();

// How many lines have exactly this priority and text.
size_t count(int priority, const std::string& text);
bool contains(int priority, const std::string& text);
// Lines of this priority whose text starts with `prefix`.
std::vector<std::string> withPrefix(int priority, const std::string& prefix);
// Waits until count(priority, text) reaches `atLeast`; false on timeout.
bool waitFor(int priority, const std::string& text, size_t atLeast = 1,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The texts in order, for readable failure messages.
std::string dump();

}  // namespace logcap

#endif
