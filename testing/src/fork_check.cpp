// A child fork handler marks the fork, so that the check on every call is a
// load rather than a getpid(), which is a system call on glibc and under
// emulation a slow one.
#include "fork_check.h"

#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "kit_abort.h"

namespace fpt_virtual {

namespace {

// The process that made the living VirtualTime, 0 while none lives; written
// by its constructor and destructor, copied into a child by the fork.
std::atomic<pid_t> gOwner{0};
// Set in a child forked while a VirtualTime lived, by the fork handler alone
// (the child has one thread then).
std::atomic<bool> gForked{false};

void onForkInChild() {
    if (gOwner.load(std::memory_order_relaxed) != 0) gForked.store(true, std::memory_order_relaxed);
}

}  // namespace

void ownerMade() {
    // Once per process: handlers cannot be taken back, and one is enough.
    static const int watched = pthread_atfork(nullptr, nullptr, onForkInChild);
    if (watched != 0) fail("forks cannot be watched: pthread_atfork: %s", strerror(watched));
    gOwner = getpid();
}

void ownerGone() { gOwner = 0; }

void notForked(const char* call) {
    if (!gForked.load(std::memory_order_relaxed)) return;
    fail("%s in process %d, a fork of process %d that made the VirtualTime: a forked child has "
         "none of its timers' workers; run death tests in the thread-safe style "
         "(--gtest_death_test_style=threadsafe, or GTEST_FLAG_SET(death_test_style, "
         "\"threadsafe\"))",
         call, static_cast<int>(getpid()), static_cast<int>(gOwner.load()));
}

}  // namespace fpt_virtual
