// A readable snapshot of a timer, for a HAL service's dump(). Calls TimerLock
// and the variant's clock; writes to the caller's descriptor, never to the log.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "arming.h"
#include "callback_context.h"
#include "fingerprint_timer.h"

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

namespace {

// Variadic and printf-like, so that the compiler checks every line's arguments
// against its format, as it does for the log lines.
// NOLINTNEXTLINE(cert-dcl50-cpp)
__attribute__((format(printf, 2, 3))) void appendf(std::string* out, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // A longer line is cut at the buffer's end.
    if (length > 0) out->append(line, std::min(static_cast<size_t>(length), sizeof(line) - 1));
}

// Writes all of `text`, through short writes and interruptions. 0, or the
// errno of the write that failed (-1 for one that wrote nothing).
int writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        if (written == 0) return -1;
        done += static_cast<size_t>(written);
    }
    return 0;
}

// writeAll without SIGPIPE. A reader that went away (dumpsys giving up, a
// pipe into head) makes write raise SIGPIPE in the calling thread, and its
// default action, which most services keep, ends the process. send's
// MSG_NOSIGNAL would cover sockets only, so the signal is blocked for the
// writes and the one they raised is taken before the mask is restored.
void writeAllWithoutSigpipe(int fd, const std::string& text) {
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    sigset_t callerMask;
    if (pthread_sigmask(SIG_BLOCK, &sigpipe, &callerMask) != 0) return;
    // One the caller already had pending (blocked) is not ours to take: a
    // standard signal pends once, so the write's merges with it.
    sigset_t pending;
    sigemptyset(&pending);
    const bool pendingBefore = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    if (writeAll(fd, text) == EPIPE && !pendingBefore) {
        const struct timespec noWait = {};
        while (sigtimedwait(&sigpipe, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
}

// Milliseconds from `now` until `deadline`; negative when overdue.
long long msUntil(uint64_t deadline, uint64_t now) {
    return deadline >= now ? static_cast<long long>(deadline - now)
                           : -static_cast<long long>(now - deadline);
}

}  // namespace

void Timer::dump(int fd) {
    std::string text;
    {
        // Built under the lock, written after it: a slow reader must not hold
        // up the timer.
        TimerLock lock(this, &mLock, "dump");
        if (lock.failed()) {
            writeAllWithoutSigpipe(
                    fd, "not dumped: the timer is held by a callback waiting for this thread\n");
            return;
        }
        // Told apart without a virtual function of their own.
        if (dynamic_cast<const AlarmTimer*>(this) != nullptr) {
            text = "AlarmTimer: deadlines on CLOCK_BOOTTIME, descriptor on CLOCK_BOOTTIME_ALARM";
        } else if (dynamic_cast<const NonAlarmTimer*>(this) != nullptr) {
            text = "NonAlarmTimer: deadlines and descriptor on CLOCK_MONOTONIC";
        } else {
            text = "Timer: a subclass's own clock";
        }
        appendf(&text, ", %s mode\n", mSingleMode ? "single" : "list");
        appendf(&text, "  worker: %s\n", mThreadRunning ? "running" : "not running");
        if (mTimerFd < 0) {
            text += "  descriptor: none\n";
        } else {
            // As the kernel reports it: a disarmed alarm descriptor may still
            // show the expiry it had.
            struct itimerspec armed = {};
            if (timerfd_gettime(mTimerFd, &armed) < 0) {
                appendf(&text, "  descriptor: fd %d, unreadable\n", static_cast<int>(mTimerFd));
            } else if (armed.it_value.tv_sec == 0 && armed.it_value.tv_nsec == 0) {
                appendf(&text, "  descriptor: fd %d, disarmed\n", static_cast<int>(mTimerFd));
            } else {
                appendf(&text, "  descriptor: fd %d, expires in %lld ms\n",
                        static_cast<int>(mTimerFd), static_cast<long long>(msOf(armed.it_value)));
            }
        }
        const uint64_t now = getTimeMs();
        appendf(&text, "  pending: %zu (now %llu ms)\n", mTimeouts.size(),
                static_cast<unsigned long long>(now));
        for (size_t i = 0; i < mTimeouts.size(); ++i) {
            const TimeoutData* timeout = mTimeouts[i];
            appendf(&text, "    #%zu deadline %llu ms, due in %lld ms, data %p, callback %p\n", i,
                    static_cast<unsigned long long>(timeout->timeoutEnd),
                    msUntil(timeout->timeoutEnd, now), timeout->data,
                    reinterpret_cast<void*>(timeout->callback));
        }
    }
    writeAllWithoutSigpipe(fd, text);
}

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint
