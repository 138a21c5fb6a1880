// What the exploring program's tests share: the seeds they explore, how they
// read an exploration's failures instead of failing, and how a crash reads.
// Header-only: the program links none of the suite's support library, whose
// interposed calls it must not see.
#ifndef FINGERPRINT_TIMER_TESTS_EXPLORING_CHECKS_H
#define FINGERPRINT_TIMER_TESTS_EXPLORING_CHECKS_H

#include <android/log.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdint.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "fingerprint_timer_exploring.h"
#include "test_program.h"

namespace fpt_test {

// Either runtime handles a crash itself (it reports the signal and exits)
// rather than the signal ending the process: how a crashed seed's failure
// says it ended.
constexpr const char* kCrashed =
        kAddressSanitizer || kThreadSanitizer ? "SEGV" : "killed by signal 11";

// The library's progress lines would bury the reports: warnings and errors
// only, for the whole program.
class QuietLog : public ::testing::Environment {
    void SetUp() override { __android_log_set_minimum_priority(ANDROID_LOG_WARN); }
};
inline const ::testing::Environment* const kQuietLog =
        ::testing::AddGlobalTestEnvironment(new QuietLog);

using aidl::vendor::oakra::hardware::biometrics::fingerprint::ExploreOptions;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::ExploreResult;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::VirtualTime;

// Seeds `first` to `first + count - 1`, in a child process as explore() runs
// them by default.
inline ExploreOptions seeds(uint64_t first, uint64_t count) {
    ExploreOptions options;
    options.firstSeed = first;
    options.seeds = count;
    return options;
}

// The same in the test's own process, for the tests that collect what the
// bodies saw (a child's memory is its own) or whose own child is the report.
inline ExploreOptions ownSeeds(uint64_t first, uint64_t count) {
    ExploreOptions options = seeds(first, count);
    options.inProcess = true;
    return options;
}

// What an exploration reported as the test's failures, intercepted so that
// the test checks them rather than fails: every failure's message, and of
// the last (explore()'s own) its line.
struct Reported {
    ExploreResult result;
    std::vector<std::string> failures;
    int lastLine = 0;
    std::string last() const { return failures.empty() ? std::string() : failures.back(); }
};

inline Reported reported(const ExploreOptions& options,
                         const std::function<void(VirtualTime&)>& body) {
    Reported reported;
    ::testing::TestPartResultArray parts;
    {
        const ::testing::ScopedFakeTestPartResultReporter intercept(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &parts);
        reported.result = explore(options, body);
    }
    for (int i = 0; i < parts.size(); ++i) {
        reported.failures.emplace_back(parts.GetTestPartResult(i).message());
        reported.lastLine = parts.GetTestPartResult(i).line_number();
    }
    return reported;
}

// The head of the failure explore() reports for `seed`.
inline std::string seedHead(uint64_t seed) {
    return "exploring: seed " + std::to_string(seed) + " (";
}

// Whether `text` holds each of `pieces`, in that order.
inline ::testing::AssertionResult holdsInOrder(const std::string& text,
                                               std::initializer_list<std::string> pieces) {
    size_t at = 0;
    for (const std::string& piece : pieces) {
        const size_t found = text.find(piece, at);
        if (found == std::string::npos) {
            return ::testing::AssertionFailure()
                   << "no \"" << piece << "\" after offset " << at << " in:\n"
                   << text;
        }
        at = found + piece.size();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace fpt_test

#endif
