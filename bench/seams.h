// Seams of the benchmark executable. The executable defines and exports
// __android_log_print, epoll_wait and timerfd_settime, so the library's calls
// bind to these definitions; each forwards to the real call where it has to.
#ifndef FINGERPRINT_TIMER_BENCH_SEAMS_H
#define FINGERPRINT_TIMER_BENCH_SEAMS_H

#include <stdint.h>
#include <stdio.h>

namespace seams {

// What the local __android_log_print does with a line.
enum class LogMode {
    kDrop,     // returns at once: the library's own cost is what is measured
    kForward,  // hands the line to the real liblog (which writes it to stderr)
};
void setLogMode(LogMode mode);
LogMode logMode();
// Lines seen by the local log function since the start, whatever the mode.
uint64_t logLines();

// Calls of epoll_wait on `epollFd` that have begun and that have returned with
// at least one event (the worker's wake-ups).
uint64_t waitsEntered(int epollFd);
uint64_t wakeups(int epollFd);
// When the last epoll_wait on `epollFd` returned, CLOCK_MONOTONIC nanoseconds.
int64_t lastWakeNs(int epollFd);
// True while a thread is blocked in epoll_wait on `epollFd`.
bool waiting(int epollFd);
// Blocks until some thread waits on `epollFd`; false after `timeoutMs`.
bool waitUntilWaiting(int epollFd, int timeoutMs);

// The absolute expiry, in nanoseconds of the descriptor's clock, of the last
// TFD_TIMER_ABSTIME arming of `timerFd`; 0 when disarmed or never armed.
int64_t armedExpiryNs(int timerFd);

// Sends stderr (where the real liblog writes) to `path` until restored.
void redirectStderr(const char* path);
void restoreStderr();

}  // namespace seams

#endif  // FINGERPRINT_TIMER_BENCH_SEAMS_H
