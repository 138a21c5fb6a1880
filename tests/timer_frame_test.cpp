// The timer object, its clocks, its descriptors and their arming.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fault_injection.h"
#include "log_capture.h"
#include "timer_probe.h"

namespace fpt_test {
namespace {

// Copies the text at once, because a later strerror call may overwrite its buffer.
std::string err(int error) { return strerror(error); }

// Milliseconds until the descriptor's expiry, and its period in seconds.
struct Armed {
    int64_t remainingMs;
    time_t intervalSec;
};
Armed readArming(int fd) {
    // A failed read is reported without ending the test, and the zeroed struct then reads as
    // disarmed. With 2 s and 750,000,000 ns left, remainingMs is 2750.
    struct itimerspec value = {};
    EXPECT_EQ(0, timerfd_gettime(fd, &value));
    return {static_cast<int64_t>(value.it_value.tv_sec) * 1000 + value.it_value.tv_nsec / 1000000,
            value.it_interval.tv_sec};
}

// Waits on the event-wait descriptor as the worker does; the number of events.
int waitEvents(int epollFd, int timeoutMs, epoll_event* event) {
    // There is room for one event, so the result is 1 when something is ready, 0 on timeout and -1
    // on error.
    return epoll_wait(epollFd, event, 1, timeoutMs);
}

template <class P>
class FrameTest : public TimerTest {};
// Each TYPED_TEST below runs once for NonAlarmProbe and once for AlarmProbe.
TYPED_TEST_SUITE(FrameTest, Variants);

TEST(Construction, LogsModeAndCreatesOnlyTheEventWaitDescriptor) {
    for (bool single : {true, false}) {
        // Both rounds log "ePoll created", so without this the second could pass on the first
        // one's line.
        logcap::clear();
        NonAlarmProbe timer(single);
        EXPECT_EQ(single, timer.mSingleMode);
        EXPECT_TRUE(
                logcap::contains(I, std::string(": entry singleModem= ") + (single ? "1" : "0")))
                << logcap::dump();
        EXPECT_TRUE(logcap::contains(I, "ePoll created"));
        EXPECT_GE(timer.mEpollFd, 0);
        // Building the timer makes no timer descriptor and starts no worker; the first arming
        // creates the descriptor.
        EXPECT_EQ(-1, timer.mTimerFd);
        EXPECT_FALSE(timer.mThreadRunning);
        EXPECT_EQ(0u, timer.pending());
        EXPECT_TRUE(timer.mName.empty());
    }
}

TEST(Construction, EpollFailureStillBuildsTheTimer) {
    // The constructor itself creates the event-wait descriptor, so the fault has to be armed
    // before the object exists.
    fault::failNext(fault::kEpollCreate, EMFILE);
    logcap::clear();
    NonAlarmProbe timer(true);
    EXPECT_LT(timer.mEpollFd, 0);
    EXPECT_TRUE(logcap::contains(E, "epoll_create(4) failed: " + err(EMFILE))) << logcap::dump();
    EXPECT_FALSE(logcap::contains(I, "ePoll created"));
}

TEST(Clocks, ReadTheirKernelClocksInMilliseconds) {
    struct Case {
        uint64_t (*fn)();
        clockid_t clock;
    } cases[] = {{&Timer::getBootTimeMs, CLOCK_BOOTTIME},
                 {&Timer::getMonotonicTimeMs, CLOCK_MONOTONIC},
                 {&Timer::getRealTimeMs, CLOCK_REALTIME}};
    for (const Case& c : cases) {
        struct timespec before = {}, after = {};
        clock_gettime(c.clock, &before);
        // The reading lies between two direct reads of the same clock, cut to milliseconds in the
        // same way, so the bounds need no tolerance.
        const uint64_t ms = c.fn();
        clock_gettime(c.clock, &after);
        EXPECT_GE(ms, static_cast<uint64_t>(before.tv_sec) * 1000 + before.tv_nsec / 1000000);
        EXPECT_LE(ms, static_cast<uint64_t>(after.tv_sec) * 1000 + after.tv_nsec / 1000000);

        fault::failNext(fault::kClockGettime, EINVAL, 1, c.clock);
        EXPECT_EQ(0u, c.fn()) << "a failed read of clock " << c.clock;
        // Clears the fault before the next clock is read, so that one row cannot affect another.
        fault::reset();
    }
}

TEST(Clocks, VariantsReadTheirOwnClock) {
    NonAlarmProbe monotonic(true);
    AlarmProbe boot(true);
    for (int i = 0; i < 2; ++i) {
        // Each variant is held between two readings of the clock it should use. The brackets tell
        // the clocks apart where boot time has moved ahead of monotonic time, as after a suspend.
        uint64_t before = Timer::getMonotonicTimeMs();
        uint64_t ms = monotonic.getTimeMs();
        EXPECT_LE(before, ms);
        EXPECT_LE(ms, Timer::getMonotonicTimeMs());
        before = Timer::getBootTimeMs();
        ms = boot.getTimeMs();
        EXPECT_LE(before, ms);
        EXPECT_LE(ms, Timer::getBootTimeMs());
    }
}

TYPED_TEST(FrameTest, RefusedZeroTimeoutStillCreatesAndRegistersTheDescriptor) {
    TypeParam timer(true);
    logcap::clear();
    // The zero is refused only after the descriptor has been made and registered, which is why the
    // expected log has two success lines before the error.
    EXPECT_EQ(-1, timer.setTimer(0, 0));
    EXPECT_GE(timer.mTimerFd, 0);
    const std::vector<logcap::Line> lines = logcap::lines();
    std::vector<std::string> texts;
    for (const auto& line : lines) {
        EXPECT_EQ("FingerprintAidlHal:Timer", line.tag);
        texts.push_back(line.text);
    }
    const std::vector<std::string> expected = {"TimerFD created", "epoll_ctl_add successful",
                                               "Unable to set timeout for 0 ms"};
    // Comparing the whole list also checks the order and that nothing else was logged.
    EXPECT_EQ(expected, texts);
    EXPECT_EQ(E, lines.back().priority);
    EXPECT_EQ(fault::lastAddedFd(), timer.mTimerFd);
}

TYPED_TEST(FrameTest, ArmsInWholeSecondsRoundedUp) {
    struct Case {
        uint64_t timeoutMs;
        int intervalSec;
        int64_t expectSec;
    } cases[] = {{1, 0, 1}, {1000, 0, 1}, {1001, 0, 2}, {2500, 0, 3}, {1000, 3, 1}};
    // One timer serves all the rows, so each arming also has to replace the one before. The last
    // row follows a 3 s arming and must show 1 s left with a period of 3 s.
    TypeParam timer(true);
    for (const Case& c : cases) {
        ASSERT_EQ(0, timer.setTimer(c.timeoutMs, c.intervalSec)) << c.timeoutMs;
        const Armed armed = readArming(timer.mTimerFd);
        // The expiry is exactly the arming's clock reading plus whole seconds;
        // the read-back comes a moment later.
        EXPECT_LE(armed.remainingMs, c.expectSec * 1000) << c.timeoutMs;
        // For 1001 ms the expected expiry is 2 s, so the remainder must be above 1750 and at most
        // 2000 ms. Rounding down to 1 s would fall well below that.
        EXPECT_GT(armed.remainingMs, c.expectSec * 1000 - 250) << c.timeoutMs;
        EXPECT_EQ(c.intervalSec, armed.intervalSec) << c.timeoutMs;
    }
}

TYPED_TEST(FrameTest, HugeTimeoutArmsForTheLatestTime) {
    TypeParam timer(true);
    ASSERT_EQ(0, timer.setTimer(UINT64_MAX, 0)) << logcap::dump();
    // Far in the future, not wrapped round into the past (an expiry at once).
    const int64_t tenYearsMs = 10LL * 365 * 24 * 3600 * 1000;
    EXPECT_GT(readArming(timer.mTimerFd).remainingMs, tenYearsMs);
    epoll_event event = {};
    // An expiry already in the past would make the descriptor readable at once, so 50 ms without
    // an event is enough.
    EXPECT_EQ(0, waitEvents(timer.mEpollFd, 50, &event));
}

TYPED_TEST(FrameTest, ExpiresOnTheEventWaitDescriptor) {
    TypeParam timer(true);
    // Read before the arming, so the measured span covers the whole armed second.
    const uint64_t start = timer.getTimeMs();
    ASSERT_EQ(0, timer.setTimer(1, 0));
    epoll_event event = {};
    // Waits up to 3500 ms although the limit checked below is 2500 ms, so a moderately late expiry
    // fails with its measured delay rather than as a missing event.
    ASSERT_EQ(1, waitEvents(timer.mEpollFd, 1000 + kSchedulingSlackMs + 1000, &event));
    const uint64_t woke = timer.getTimeMs();
    EXPECT_EQ(timer.mTimerFd, event.data.fd);
    EXPECT_GE(woke - start, 999u) << "1 ms arms a whole second";
    EXPECT_LE(woke - start, static_cast<uint64_t>(1000 + kSchedulingSlackMs));
}

TYPED_TEST(FrameTest, TriggerExpiresAtOnceAndResetDisarms) {
    TypeParam timer(true);
    ASSERT_EQ(0, timer.setTimer(5000, 0));
    ASSERT_EQ(0, timer.triggrTimerCurrent());
    epoll_event event = {};
    // The arming was for 5 s, so an event within 1 s can only come from the trigger.
    ASSERT_EQ(1, waitEvents(timer.mEpollFd, 1000, &event));
    uint64_t expirations = 0;
    // A timer descriptor yields an eight-byte count of expirations. Reading it leaves the
    // descriptor unreadable until the next expiry.
    EXPECT_EQ(8, read(timer.mTimerFd, &expirations, sizeof(expirations)));

    ASSERT_EQ(0, timer.setTimer(1, 0));
    ASSERT_EQ(0, timer.resetTimer());
    // The 1 ms timeout was armed as a whole second, so the wait has to be longer than 1000 ms for
    // silence to show that the reset worked.
    EXPECT_EQ(0, waitEvents(timer.mEpollFd, 1500, &event)) << "a disarmed descriptor never fires";
    // The empty prefix matches any error text, so this demands that no error was logged at all.
    EXPECT_TRUE(logcap::withPrefix(E, "").empty()) << logcap::dump();
}

TYPED_TEST(FrameTest, NoDescriptorYet) {
    TypeParam timer(true);
    // Without a descriptor the two operations differ: a reset has nothing to disarm and returns 0
    // with an error line, while a trigger passes -1 to the kernel and reports its EBADF.
    EXPECT_EQ(0, timer.resetTimer());
    EXPECT_TRUE(logcap::contains(E, "not init"));
    EXPECT_EQ(-1, timer.triggrTimerCurrent());
    EXPECT_TRUE(logcap::contains(E, "timerfd_settime failed to reset: " + err(EBADF)))
            << logcap::dump();
    EXPECT_EQ(-1, timer.mTimerFd);
}

// Every failure row of the arming operations: its line, its result, and an
// arming left as it was.
TYPED_TEST(FrameTest, ArmingFailures) {
    // The clock the variant asks for first when arming, so that the clock faults below hit that
    // read and no other clock's.
    const clockid_t timerClock =
            std::is_base_of<AlarmTimer, TypeParam>::value ? CLOCK_BOOTTIME_ALARM : CLOCK_MONOTONIC;
    struct Case {
        const char* name;
        fault::Call call;
        int error;
        // A plain function pointer is enough, as the lambdas in the table capture nothing.
        int (*operation)(TypeParam&);
        std::string line;
        int result;
    };
    const Case cases[] = {
            {"setTimer clock", fault::kClockGettime, EPERM,
             [](TypeParam& t) { return t.setTimer(1000, 0); },
             " clock_gettime failed: " + err(EPERM), -1},
            {"setTimer kernel", fault::kTimerfdSettime, ENOMEM,
             [](TypeParam& t) { return t.setTimer(1000, 0); },
             "timerfd_settime failed: " + err(ENOMEM), -1},
            {"trigger clock", fault::kClockGettime, EPERM,
             [](TypeParam& t) { return t.triggrTimerCurrent(); },
             ": clock_gettime failed: " + err(EPERM), -1},
            {"trigger kernel", fault::kTimerfdSettime, ENOMEM,
             [](TypeParam& t) { return t.triggrTimerCurrent(); },
             "timerfd_settime failed to reset: " + err(ENOMEM), -1},
            {"reset kernel", fault::kTimerfdSettime, ENOMEM,
             [](TypeParam& t) { return t.resetTimer(); },
             "timerfd_settime failed to reset: " + err(ENOMEM), -1},
    };
    for (const Case& c : cases) {
        TypeParam timer(true);
        // Gives each row a descriptor and an arming to preserve, so the fault meets the operation
        // under test and not the set-up.
        ASSERT_EQ(0, timer.setTimer(4000, 0));
        const int64_t before = readArming(timer.mTimerFd).remainingMs;
        logcap::clear();
        // The last argument ties the fault to one target: the clock for a failed read, or this
        // timer's descriptor for a failed arming.
        fault::failNext(c.call, c.error, 1,
                        c.call == fault::kClockGettime ? timerClock : timer.mTimerFd);
        EXPECT_EQ(c.result, c.operation(timer)) << c.name;
        // The count must be exactly 1, so a failure reported twice is caught as well as one not
        // reported.
        EXPECT_EQ(1u, logcap::count(E, c.line)) << c.name << "\n" << logcap::dump();
        const int64_t after = readArming(timer.mTimerFd).remainingMs;
        EXPECT_LE(after, before) << c.name;
        // About 4000 ms are left before the call, so more than about 3500 must remain after it.
        // Had the operation taken effect, a new timeout would leave at most 1000 ms, and a trigger
        // or reset 0.
        EXPECT_GT(after, before - 500) << c.name << ": the arming must stay as it was";
        fault::reset();
    }
}

TEST(AlarmClock, UnreadableAlarmClockFallsBackToBootTime) {
    AlarmProbe timer(true);
    // Some kernels refuse to read CLOCK_BOOTTIME_ALARM with EINVAL (this
    // machine's among them); force it where the kernel would read it.
    fault::failNext(fault::kClockGettime, EINVAL, 1, CLOCK_BOOTTIME_ALARM);
    struct timespec ts = {};
    ASSERT_EQ(0, timer.gettime(&ts));
    struct timespec boot = {};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    // ts was read first, so it cannot be later than boot. The next check allows one second more,
    // for a second that turns between the two reads.
    EXPECT_LE(ts.tv_sec, boot.tv_sec);
    EXPECT_GE(ts.tv_sec + 1, boot.tv_sec);
    // The first fault was used up by gettime, so it is armed again to show that setTimer also gets
    // through on the fallback.
    fault::failNext(fault::kClockGettime, EINVAL, 1, CLOCK_BOOTTIME_ALARM);
    EXPECT_EQ(0, timer.setTimer(1000, 0));
    fault::reset();
}

TEST(AlarmClock, OtherClockFailuresAreNotMasked) {
    AlarmProbe timer(true);
    // EPERM, unlike the EINVAL above, must reach the caller; falling back to boot time here would
    // hide a real failure.
    fault::failNext(fault::kClockGettime, EPERM, 1, CLOCK_BOOTTIME_ALARM);
    struct timespec ts = {};
    EXPECT_LT(timer.gettime(&ts), 0);
    fault::reset();
}

TYPED_TEST(FrameTest, DescriptorCreationFailureIsRetriedAtTheNextArming) {
    TypeParam timer(true);
    fault::failNext(fault::kTimerfdCreate, EMFILE);
    EXPECT_EQ(-1, timer.setTimer(1000, 0));
    EXPECT_EQ(-1, timer.mTimerFd);
    const std::vector<std::string> errors = logcap::withPrefix(E, "");
    // Two errors come from one fault: creation leaves mTimerFd at -1, and registering that number
    // then fails with EBADF.
    const std::vector<std::string> expected = {"timerfd_create failed: " + err(EMFILE),
                                               "epoll_ctl_add failed: " + err(EBADF)};
    EXPECT_EQ(expected, errors);

    logcap::clear();
    // The same call now succeeds, because the fault is spent and the -1 left in mTimerFd makes
    // setTimer create the descriptor again.
    EXPECT_EQ(0, timer.setTimer(1000, 0));
    EXPECT_GE(timer.mTimerFd, 0);
    EXPECT_TRUE(logcap::contains(I, "TimerFD created"));
    EXPECT_TRUE(logcap::contains(I, "epoll_ctl_add successful"));
}

TYPED_TEST(FrameTest, UnregisteredDescriptorIsClosedAndRecreated) {
    TypeParam timer(true);
    fault::failNext(fault::kEpollCtl, ENOMEM);
    EXPECT_EQ(-1, timer.setTimer(1000, 0)) << "no worker could wait on it";
    EXPECT_EQ(-1, timer.mTimerFd);
    // mTimerFd is already -1 here, so the number has to come from the record kept by the fault
    // layer.
    EXPECT_FALSE(isOpen(fault::lastCreatedTimerFd())) << "the unregistered descriptor leaked";
    const std::vector<std::string> errors = logcap::withPrefix(E, "");
    // Creation succeeded this time, so only the registration error is expected.
    const std::vector<std::string> expected = {"epoll_ctl_add failed: " + err(ENOMEM)};
    EXPECT_EQ(expected, errors);
    EXPECT_TRUE(logcap::contains(I, "TimerFD created"));

    logcap::clear();
    ASSERT_EQ(0, timer.setTimer(1, 0));
    EXPECT_TRUE(logcap::contains(I, "epoll_ctl_add successful"));
    epoll_event event = {};
    // An event from the new descriptor proves that it was registered and not merely created.
    ASSERT_EQ(1, waitEvents(timer.mEpollFd, 1000 + kSchedulingSlackMs + 1000, &event));
    EXPECT_EQ(timer.mTimerFd, event.data.fd);
}

TEST(Descriptors, RunOnTheVariantsClocksWithTheirMasks) {
    struct Case {
        bool alarm;
        int clockId;
        uint32_t mask;
    } cases[] = {{true, CLOCK_BOOTTIME_ALARM, 0x20000001u}, {false, CLOCK_MONOTONIC, 0x1u}};
    for (const Case& c : cases) {
        // Owns the timer through its base class, while the branches below keep the concrete type
        // that opens up mTimerFd.
        std::unique_ptr<Timer> owner;
        int fd;
        if (c.alarm) {
            auto* timer = new AlarmProbe(true);
            owner.reset(timer);
            // The descriptor does not exist until the first arming, so the timer is armed before
            // its number is read.
            timer->setTimer(1000, 0);
            fd = timer->mTimerFd;
        } else {
            auto* timer = new NonAlarmProbe(true);
            owner.reset(timer);
            timer->setTimer(1000, 0);
            fd = timer->mTimerFd;
        }
        ASSERT_GE(fd, 0);
        // The clock is read back from the kernel's own record of the descriptor, not from anything
        // the timer reports.
        EXPECT_EQ(c.clockId, fdinfoClockId(fd));
        EXPECT_EQ(c.mask, fault::lastAddedEvents());
        EXPECT_EQ(fd, fault::lastAddedFd());
        // Non-blocking: a read after a re-arm must not wait for the next expiry.
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    }
}

TYPED_TEST(FrameTest, DeletingThroughTheBaseClosesBothDescriptors) {
    auto* timer = new TypeParam(false);
    ASSERT_EQ(0, timer->setTimer(1000, 0));
    // The numbers are copied now because the members are gone after the delete.
    const int timerFd = timer->mTimerFd, epollFd = timer->mEpollFd;
    ASSERT_TRUE(isOpen(timerFd));
    ASSERT_TRUE(isOpen(epollFd));
    // Deleting through Timer* depends on its virtual destructor to run the variant's teardown as
    // well.
    delete static_cast<Timer*>(timer);
    EXPECT_FALSE(isOpen(timerFd));
    EXPECT_FALSE(isOpen(epollFd));
    EXPECT_TRUE(logcap::contains(I, "~: entry"));
}

// A service that closed stdin gets 0 for the event-wait descriptor when it
// builds the timer then, or for the timer descriptor when it closed stdin
// later, before the first start.
TEST(Descriptors, DescriptorZeroIsClosedToo) {
    for (bool timerFdGetsZero : {false, true}) {
        // With 0 free, the next descriptor opened gets that number, since the kernel hands out the
        // lowest one available. The destructor puts stdin back at the end of each round.
        const StdinSetAside stdinAside;
        NonAlarmProbe* timer;
        if (timerFdGetsZero) {
            // Hold 0 while the event-wait descriptor is made.
            const int holder = open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(0, holder);
            timer = new NonAlarmProbe(true);
            // Frees 0 again once the event-wait descriptor has taken a higher number, leaving it
            // for the timer descriptor.
            close(holder);
        } else {
            timer = new NonAlarmProbe(true);
        }
        // The first start makes the timer descriptor.
        Hit hit;
        if (timerFdGetsZero) {
            // A minute is far longer than the test takes, so the callback is not due before the
            // timer is deleted.
            ASSERT_GT(timer->startTimer(60000, &Hit::callback, &hit), 0);
        }
        // Confirms that the intended descriptor really got 0; otherwise the check after the delete
        // would say nothing about it.
        ASSERT_EQ(0, timerFdGetsZero ? timer->mTimerFd : timer->mEpollFd) << timerFdGetsZero;
        delete timer;
        EXPECT_FALSE(isOpen(0)) << "a descriptor numbered 0 leaked, timer fd: " << timerFdGetsZero;
    }
}

}  // namespace
}  // namespace fpt_test

namespace fpt_test {
namespace {

// Callers compile against this layout: the fields in declaration order, with
// their widths, and nothing added by the variants.
TEST(Layout, FieldsKeepTheirOrderAndWidths) {
    NonAlarmProbe timer(true);
    const char* at[] = {reinterpret_cast<const char*>(&timer.mTimerFd),
                        reinterpret_cast<const char*>(&timer.mEpollFd),
                        reinterpret_cast<const char*>(&timer.mThread),
                        reinterpret_cast<const char*>(&timer.mLock),
                        reinterpret_cast<const char*>(&timer.mThreadRunning),
                        reinterpret_cast<const char*>(&timer.mTimeouts),
                        reinterpret_cast<const char*>(&timer.mSingleMode),
                        reinterpret_cast<const char*>(&timer.mName)};
    // Each address is compared with the one before it, so two swapped fields fail at the index of
    // the second. Padding between fields is allowed.
    for (size_t i = 1; i < sizeof(at) / sizeof(at[0]); ++i) EXPECT_LT(at[i - 1], at[i]) << i;
    EXPECT_EQ(4u, sizeof(timer.mTimerFd));
    EXPECT_EQ(4u, sizeof(timer.mEpollFd));
    EXPECT_EQ(
            sizeof(void*),
            static_cast<size_t>(at[0] - reinterpret_cast<const char*>(static_cast<Timer*>(&timer))))
            << "the virtual-table pointer comes first";
    // Equal sizes show that neither variant adds a field of its own.
    EXPECT_EQ(sizeof(NonAlarmTimer), sizeof(Timer));
    EXPECT_EQ(sizeof(AlarmTimer), sizeof(Timer));

    TimeoutData record{};
    // timeoutEnd must sit at offset 0, followed by data and then callback.
    EXPECT_EQ(0, reinterpret_cast<char*>(&record.timeoutEnd) - reinterpret_cast<char*>(&record));
    EXPECT_LT(reinterpret_cast<char*>(&record.timeoutEnd), reinterpret_cast<char*>(&record.data));
    EXPECT_LT(reinterpret_cast<char*>(&record.data), reinterpret_cast<char*>(&record.callback));
    EXPECT_EQ(8u, sizeof(record.timeoutEnd));
}

}  // namespace
}  // namespace fpt_test
