// Placeholder: the contract explorer is being written.
#include <gtest/gtest.h>

#include "fingerprint_timer.h"
#include "fingerprint_timer_testing.h"

using namespace aidl::vendor::oakra::hardware::biometrics::fingerprint;

TEST(ContractExplorer, Builds) {
    VirtualTime time;
    NonAlarmTimer timer(true);
    EXPECT_GT(timer.startTimer(
                      1, [](void*) {}, nullptr),
              0);
    time.advance(1000);
}
