// Every test starts from the same state, whether or not it uses a fixture and
// whether it runs in a process of its own (ctest) or after others in one
// process (the device's harness): no fault armed and an empty captured log.
// A listener rather than a fixture, so that no test can miss it.
#include <gtest/gtest.h>

#include "fault_injection.h"
#include "log_capture.h"

namespace {

class CleanState : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        fault::reset();
        fault::afterNextWait(nullptr, nullptr);
        logcap::clear();
    }
    // A fault left armed must not hit what gtest does between tests.
    void OnTestEnd(const ::testing::TestInfo&) override { fault::reset(); }
};

// Registered before main() runs; gtest owns and deletes the listener.
const bool gRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new CleanState);
    return true;
}();

}  // namespace
