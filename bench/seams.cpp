/*
 * Interposes the log, epoll_wait and timerfd_settime calls so that a benchmark can observe a
 * worker thread from outside. Each wrapper updates atomics, in tables indexed by descriptor number
 * for the two descriptor calls, and passes the call on to the next definition found by dlsym; log
 * lines are passed on only in forward mode. The query functions read those atomics from other
 * threads without a lock. Counts are not reset when a descriptor closes, so a reused number
 * carries on from the old values and callers should compare two readings.
 */
#include "seams.h"

#include <android/log.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace seams {
namespace {

// Calls on descriptors from 4096 up are still forwarded but leave no record, and queries for them
// give 0 or false.
constexpr int kMaxFd = 4096;

std::atomic<LogMode> gLogMode{LogMode::kDrop};
std::atomic<uint64_t> gLogLines{0};

struct EpollCounters {
    std::atomic<uint64_t> entered{0};
    std::atomic<uint64_t> returned{0};  // all returns
    std::atomic<uint64_t> woken{0};     // returns with at least one event
    // Set on every return, timeouts and errors included, not just on those counted in woken.
    std::atomic<int64_t> lastReturnNs{0};
};
EpollCounters gEpoll[kMaxFd];
std::atomic<int64_t> gArmedNs[kMaxFd];

int gSavedStderr = -1;

template <typename Fn>
Fn* next(const char* name) {
    // RTLD_NEXT skips this object's own definition; finding that one would make the wrapper call
    // itself without end.
    return reinterpret_cast<Fn*>(dlsym(RTLD_NEXT, name));
}

bool tracked(int fd) { return fd >= 0 && fd < kMaxFd; }

}  // namespace

void setLogMode(LogMode mode) { gLogMode.store(mode); }
LogMode logMode() { return gLogMode.load(); }
uint64_t logLines() { return gLogLines.load(); }

uint64_t waitsEntered(int epollFd) { return tracked(epollFd) ? gEpoll[epollFd].entered.load() : 0; }
uint64_t wakeups(int epollFd) { return tracked(epollFd) ? gEpoll[epollFd].woken.load() : 0; }
int64_t lastWakeNs(int epollFd) {
    return tracked(epollFd) ? gEpoll[epollFd].lastReturnNs.load() : 0;
}
bool waiting(int epollFd) {
    // With several threads on one descriptor, 2 entered and 1 returned still means one is inside.
    return tracked(epollFd) && gEpoll[epollFd].entered.load() > gEpoll[epollFd].returned.load();
}
bool waitUntilWaiting(int epollFd, int timeoutMs) {
    // Polls every 100 microseconds, ten times per millisecond: 1000 ms gives 10000 polls, and
    // longer in real time as usleep may oversleep. A timeout of 0 returns false without looking.
    for (int waited = 0; waited < timeoutMs * 10; ++waited) {
        if (waiting(epollFd)) return true;
        usleep(100);
    }
    return false;
}

int64_t armedExpiryNs(int timerFd) { return tracked(timerFd) ? gArmedNs[timerFd].load() : 0; }

void redirectStderr(const char* path) {
    fflush(stderr);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // Saved once, so a second redirect before a restore does not replace the original stderr with
    // the first file.
    if (gSavedStderr < 0) gSavedStderr = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

void restoreStderr() {
    if (gSavedStderr < 0) return;
    fflush(stderr);
    dup2(gSavedStderr, STDERR_FILENO);
    close(gSavedStderr);
    gSavedStderr = -1;
}

}  // namespace seams

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    seams::gLogLines.fetch_add(1, std::memory_order_relaxed);
    if (seams::gLogMode.load(std::memory_order_relaxed) == seams::LogMode::kDrop) return 1;
    // Forward through __android_log_vprint: a variadic call cannot be passed on.
    static auto* const real =
            seams::next<int(int, const char*, const char*, va_list)>("__android_log_vprint");
    if (real == nullptr) return -1;
    va_list args;
    va_start(args, fmt);
    const int result = real(prio, tag, fmt, args);
    va_end(args);
    return result;
}

extern "C" int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout) {
    static auto* const real = seams::next<int(int, struct epoll_event*, int, int)>("epoll_wait");
    const bool counted = seams::tracked(epfd);
    if (counted) seams::gEpoll[epfd].entered.fetch_add(1);
    const int result = real(epfd, events, maxevents, timeout);
    if (counted) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        seams::gEpoll[epfd].lastReturnNs.store(static_cast<int64_t>(now.tv_sec) * 1000000000 +
                                               now.tv_nsec);
        if (result > 0) seams::gEpoll[epfd].woken.fetch_add(1);
        // Comes last, so whoever sees this return counted also sees its time and wake-up.
        seams::gEpoll[epfd].returned.fetch_add(1);
    }
    return result;
}

extern "C" int timerfd_settime(int fd, int flags, const struct itimerspec* new_value,
                               struct itimerspec* old_value) __THROW {
    static auto* const real =
            seams::next<int(int, int, const struct itimerspec*, struct itimerspec*)>(
                    "timerfd_settime");
    const int result = real(fd, flags, new_value, old_value);
    // A failed call leaves the previous arming in force, so the record stays too. An absolute 5 s
    // and 250 ns is stored as 5000000250, and an absolute zero, which disarms, as 0.
    if (result == 0 && seams::tracked(fd) && new_value != nullptr) {
        const struct timespec& v = new_value->it_value;
        const int64_t ns = static_cast<int64_t>(v.tv_sec) * 1000000000 + v.tv_nsec;
        // Only absolute armings are what the library makes; a relative one is
        // recorded as unknown.
        seams::gArmedNs[fd].store((flags & TFD_TIMER_ABSTIME) != 0 ? ns : -1,
                                  std::memory_order_relaxed);
    }
    return result;
}
