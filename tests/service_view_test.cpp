// What a HAL service sees of a timer: its dump and its descriptors' flags.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "log_capture.h"
#include "service_view.h"
#include "timer_probe.h"

namespace fpt_test {
namespace {

template <class P>
class ServiceView : public TimerTest {};
TYPED_TEST_SUITE(ServiceView, Variants);

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TYPED_TEST(ServiceView, BothDescriptorsCloseOnExec) {
    TypeParam timer(false);
    EXPECT_TRUE(closesOnExec(timer.mEpollFd));
    Hit hit(clockOf<TypeParam>());
    ASSERT_GT(timer.startTimer(60000, &Hit::callback, &hit), 0);
    EXPECT_TRUE(closesOnExec(timer.mTimerFd));
    timer.stopTimer(&hit);
}

TYPED_TEST(ServiceView, DumpShowsTheTimerBeforeAndAfterAStop) {
    const bool alarm = std::is_base_of<AlarmTimer, TypeParam>::value;
    for (bool single : {true, false}) {
        TypeParam timer(single);
        DumpCapture capture;
        const std::string fresh = capture.of(&timer);
        EXPECT_TRUE(
                has(fresh, alarm ? "AlarmTimer: deadlines on CLOCK_BOOTTIME"
                                 : "NonAlarmTimer: deadlines and descriptor on CLOCK_MONOTONIC"))
                << fresh;
        EXPECT_TRUE(has(fresh, single ? "single mode" : "list mode")) << fresh;
        EXPECT_TRUE(has(fresh, "worker: not running")) << fresh;
        EXPECT_TRUE(has(fresh, "descriptor: none")) << fresh;
        EXPECT_TRUE(has(fresh, "pending: 0 ")) << fresh;

        Hit first(clockOf<TypeParam>()), second(clockOf<TypeParam>());
        const int64_t deadline = timer.startTimer(30000, &Hit::callback, &first);
        ASSERT_GT(deadline, 0);
        waitArmed(timer);
        if (!single) {
            ASSERT_GT(timer.startTimer(40000, &Hit::callback, &second), 0);
        }
        const std::string armed = capture.of(&timer);
        EXPECT_TRUE(has(armed, "worker: running")) << armed;
        EXPECT_TRUE(
                has(armed, "descriptor: fd " + std::to_string(timer.mTimerFd) + ", expires in "))
                << armed;
        EXPECT_TRUE(has(armed, "pending: " + std::string(single ? "1" : "2") + " ")) << armed;
        const std::string record = "#0 deadline " + std::to_string(deadline) + " ms, due in ";
        EXPECT_TRUE(has(armed, record)) << armed;
        EXPECT_TRUE(has(armed, "data " + pointerText(&first) + ", callback " +
                                       pointerText(reinterpret_cast<void*>(&Hit::callback))))
                << armed;
        EXPECT_EQ(!single, has(armed, "#1 deadline ")) << armed;
        EXPECT_TRUE(logcap::withPrefix(I, "AlarmTimer").empty() &&
                    logcap::withPrefix(I, "NonAlarmTimer").empty())
                << "the dump went to the log";

        timer.stopTimer(&first);
        timer.stopTimer(&second);
        const std::string stopped = capture.of(&timer);
        EXPECT_TRUE(has(stopped, "pending: 0 ")) << stopped;
        EXPECT_FALSE(has(stopped, "#0 ")) << stopped;
        // The kernel reports a disarmed alarm descriptor's old expiry still.
        if (!alarm) {
            EXPECT_TRUE(has(stopped, ", disarmed")) << stopped;
        }
    }
}

TEST(ServiceViewDump, OverdueRecordsShowNegativeTimeUntilDue) {
    NonAlarmProbe timer(false);
    const uint64_t now = timer.getTimeMs();
    pthread_mutex_lock(&timer.mLock);
    timer.mTimeouts.push_back(new TimeoutData{now - 5000, nullptr, &Hit::callback});
    pthread_mutex_unlock(&timer.mLock);
    DumpCapture capture;
    const std::string text = capture.of(&timer);
    // Overdue by 5 s when made, and by up to the slack more once the dump
    // reads the clock.
    const size_t at = text.find("due in -");
    ASSERT_NE(std::string::npos, at) << text;
    const long long overdueMs = std::stoll(text.substr(at + strlen("due in -")));
    EXPECT_GE(overdueMs, 5000) << text;
    EXPECT_LE(overdueMs, 5000 + kSchedulingSlackMs) << text;
}

bool sigpipePending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

// A dump into a pipe whose reader has gone, with SIGPIPE's default action,
// which ends the process if the write raises it: the dump returns, and the
// calling thread's mask and pending signals are as they were.
TEST(ServiceViewDump, ClosedReaderRaisesNoSigpipe) {
    struct sigaction defaultAction = {}, savedAction = {};
    defaultAction.sa_handler = SIG_DFL;
    ASSERT_EQ(0, sigaction(SIGPIPE, &defaultAction, &savedAction));
    sigset_t sigpipe, savedMask;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, nullptr, &savedMask));
    enum Before { kUnblocked, kBlocked, kBlockedAndPending };
    for (Before before : {kUnblocked, kBlocked, kBlockedAndPending}) {
        ASSERT_EQ(0, pthread_sigmask(before == kUnblocked ? SIG_UNBLOCK : SIG_BLOCK, &sigpipe,
                                     nullptr));
        if (before == kBlockedAndPending) {
            ASSERT_EQ(0, pthread_kill(pthread_self(), SIGPIPE));
        }
        ASSERT_EQ(before == kBlockedAndPending, sigpipePending()) << before;
        sigset_t maskBefore, maskAfter;
        sigemptyset(&maskBefore);
        sigemptyset(&maskAfter);
        ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore));
        int fds[2];
        ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
        close(fds[0]);
        NonAlarmProbe timer(false);
        timer.dump(fds[1]);
        close(fds[1]);
        ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter));
        for (int signal = 1; signal < NSIG; ++signal) {
            EXPECT_EQ(sigismember(&maskBefore, signal), sigismember(&maskAfter, signal))
                    << "signal " << signal << ", case " << before;
        }
        EXPECT_EQ(before == kBlockedAndPending, sigpipePending()) << "case " << before;
        // Take what is left, so that the next case starts clean.
        const struct timespec noWait = {};
        ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr));
        while (sigtimedwait(&sigpipe, nullptr, &noWait) == SIGPIPE) {
        }
    }
    ASSERT_EQ(0, pthread_sigmask(SIG_SETMASK, &savedMask, nullptr));
    ASSERT_EQ(0, sigaction(SIGPIPE, &savedAction, nullptr));
}

// A service's dump thread that blocks a signal it handles elsewhere keeps it
// blocked through the dump: the SIGPIPE guard adds to the caller's mask and
// takes nothing away. The signal, raised at the dumping thread while its write
// waits on a full pipe, stays pending until the dump has returned.
TEST(ServiceViewDump, SignalsTheCallerBlockedStayBlockedWhileItWrites) {
    static std::atomic<bool> sHandled{false};
    static std::atomic<bool> sDumpReturned{false};
    static std::atomic<bool> sHandledBeforeReturn{false};
    sHandled = false;
    sDumpReturned = false;
    sHandledBeforeReturn = false;
    struct sigaction handler = {}, savedAction = {};
    handler.sa_handler = [](int) {
        if (!sDumpReturned.load()) sHandledBeforeReturn = true;
        sHandled = true;
    };
    ASSERT_EQ(0, sigaction(SIGUSR1, &handler, &savedAction));
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC | O_NONBLOCK));
    // Full, so that the dump's write waits until the test reads.
    const char block[512] = {};
    while (write(fds[1], block, sizeof(block)) > 0) {
    }
    ASSERT_EQ(EAGAIN, errno);
    ASSERT_EQ(0, fcntl(fds[1], F_SETFL, 0));

    NonAlarmProbe timer(false);
    std::atomic<bool> dumping{false};
    std::atomic<bool> pendingAfter{false};
    std::thread dumper([&] {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
        dumping = true;
        timer.dump(fds[1]);
        sDumpReturned = true;
        sigset_t pending;
        sigemptyset(&pending);
        pendingAfter = sigpending(&pending) == 0 && sigismember(&pending, SIGUSR1) == 1;
        pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);  // taken here
    });
    EXPECT_TRUE(eventually([&] { return dumping.load(); }));
    // Raised any time before the pipe is read, it finds the dump inside: the
    // dump cannot return until then.
    ASSERT_EQ(0, pthread_kill(dumper.native_handle(), SIGUSR1));
    char drain[4096];
    ssize_t got = 0;
    do {
        got = read(fds[0], drain, sizeof(drain));
    } while (got == static_cast<ssize_t>(sizeof(drain)) || (got < 0 && errno == EINTR));
    dumper.join();
    close(fds[0]);
    close(fds[1]);
    ASSERT_EQ(0, sigaction(SIGUSR1, &savedAction, nullptr));
    EXPECT_FALSE(sHandledBeforeReturn.load()) << "the dump unblocked a signal its caller blocked";
    EXPECT_TRUE(pendingAfter.load()) << "the signal was taken, not left pending";
    EXPECT_TRUE(sHandled.load()) << "the signal was not raised";
}

}  // namespace
}  // namespace fpt_test
