// Facts about the test program every test program here asks: which
// sanitizer it was built with, and whether it can run itself afresh.
// Header-only, so that programs that link none of the suite's support (the
// exploring program, the explorer) share it too.
#ifndef FINGERPRINT_TIMER_TESTS_TEST_PROGRAM_H
#define FINGERPRINT_TIMER_TESTS_TEST_PROGRAM_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fpt_test {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Whether this program can run itself afresh (a thread-safe death test, a
// subject run with other flags): not under user-mode emulation, where an ARM
// program cannot be executed from inside. Asked once; any thread.
inline bool canRunItself() {
    static const bool can = [] {
        const pid_t child = fork();
        if (child == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            execl("/proc/self/exe", "test_program", "--gtest_list_tests", "--gtest_filter=-*",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }();
    return can;
}

}  // namespace fpt_test

#endif
