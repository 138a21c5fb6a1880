/*
 * Switches gtest's global death-test style only where canRunItself() holds, else leaves it
 * unchanged.
 */
#include "death_tests.h"

#include <gtest/gtest.h>

#include "../test_program.h"

namespace fpt_test {

void threadSafeDeathTestsWherePossible() {
    if (canRunItself()) GTEST_FLAG_SET(death_test_style, "threadsafe");
}

}  // namespace fpt_test
