/*
 * Forks a child once per process to try executing the test program afresh, and picks the
 * thread-safe death test style only if that succeeds.
 */
#include "death_tests.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fpt_test {

void threadSafeDeathTestsWherePossible() {
    static const bool canExecute = [] {
        const pid_t child = fork();
        if (child == 0) {
            execl("/proc/self/exe", "fingerprint_timer_tests", "--gtest_list_tests",
                  "--gtest_filter=-*", static_cast<char*>(nullptr));
            // Reached only when execl fails; 127 then makes the probe false.
            _exit(127);
        }
        int status = 0;
        return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }();
    if (canExecute) GTEST_FLAG_SET(death_test_style, "threadsafe");
}

}  // namespace fpt_test
