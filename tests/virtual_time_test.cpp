// The testing kit: the library's timers on virtual time. Exact times are
// right here: nothing but the test moves the clocks.
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "death_tests.h"
#include "fault_injection.h"
#include "fingerprint_timer_testing.h"
#include "log_capture.h"
#include "service_view.h"
#include "timer_probe.h"
// The kit's replacements of the library's imports, for a timer of the test's
// own whose descriptor calls the kit must see.
#include "library_hooks.h"

namespace fpt_test {
namespace {

// The virtual clock of a variant's deadlines, read through the library.
template <class Variant>
uint64_t virtualNow() {
    return clockOf<Variant>()();
}

// The time left on a timer's descriptor as its dump shows it (the library
// reads it, so on virtual time), or -1 when it shows none.
long long expiresInMs(Timer* timer) {
    const std::string text = DumpCapture().of(timer);
    const size_t at = text.find("expires in ");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + strlen("expires in ")));
}

template <class P>
class VirtualTimeTest : public TimerTest {};
TYPED_TEST_SUITE(VirtualTimeTest, Variants);

// Each timeout runs when its clock reads exactly the start plus the timeout
// rounded up to whole seconds, not a millisecond before; advanceToNextExpiry
// lands on that moment.
TYPED_TEST(VirtualTimeTest, ExpiriesFireExactlyAtTheirMoment) {
    struct Case {
        uint64_t timeoutMs;
        uint64_t runsAfterMs;
    };
    const Case cases[] = {{1, 1000},    {999, 1000},    {1000, 1000},      {1001, 2000},
                          {2500, 3000}, {59999, 60000}, {3600001, 3601000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeoutMs);
        VirtualTime time;
        CallLog log;
        Tagged data{&log, 1};
        TypeParam timer(true);
        const uint64_t start = virtualNow<TypeParam>();
        ASSERT_EQ(static_cast<int64_t>(start + c.timeoutMs),
                  timer.startTimer(c.timeoutMs, Tagged::callback, &data));
        time.advance(c.runsAfterMs - 1);
        EXPECT_TRUE(log.take().empty());
        time.advance(1);
        const auto calls = log.take();
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ(start + c.runsAfterMs, calls[0].on<TypeParam>());

        // The same moment again, reached by asking for the next expiry.
        ASSERT_NE(-1, timer.startTimer(c.timeoutMs, Tagged::callback, &data));
        EXPECT_TRUE(time.advanceToNextExpiry());
        const auto again = log.take();
        ASSERT_EQ(1u, again.size());
        EXPECT_EQ(start + 2 * c.runsAfterMs, again[0].on<TypeParam>());
        EXPECT_FALSE(time.advanceToNextExpiry()) << "nothing is armed any more";
        EXPECT_EQ(start + 2 * c.runsAfterMs, virtualNow<TypeParam>());
    }
}

TEST(VirtualTime, ClocksStartLikeALongRunningDeviceAndMoveOnlyWhenTold) {
    VirtualTime time;
    const uint64_t boot = Timer::getBootTimeMs();
    const uint64_t monotonic = Timer::getMonotonicTimeMs();
    EXPECT_EQ(boot, time.bootTimeMs());
    EXPECT_EQ(monotonic, time.monotonicTimeMs());
    EXPECT_GT(boot - monotonic, 24u * 3600 * 1000) << "boot time days ahead";
    EXPECT_NE(0u, boot % 1000);
    EXPECT_NE(0u, monotonic % 1000);
    EXPECT_NE(0u, Timer::getRealTimeMs() % 1000);

    // The test's own clock stays real: an hour of virtual time passes in no
    // real time, and real time passing moves no virtual clock.
    struct timespec before = {};
    clock_gettime(CLOCK_MONOTONIC, &before);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(monotonic, Timer::getMonotonicTimeMs());
    const uint64_t real = Timer::getRealTimeMs();
    time.advance(3600 * 1000);
    struct timespec after = {};
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_LT(after.tv_sec - before.tv_sec, 3000);
    EXPECT_EQ(monotonic + 3600 * 1000, Timer::getMonotonicTimeMs());
    EXPECT_EQ(boot + 3600 * 1000, Timer::getBootTimeMs());
    EXPECT_EQ(real + 3600 * 1000, Timer::getRealTimeMs());

    time.suspend(5000);
    EXPECT_EQ(monotonic + 3600 * 1000, time.monotonicTimeMs()) << "stands still asleep";
    EXPECT_EQ(boot + 3600 * 1000 + 5000, time.bootTimeMs());
    EXPECT_EQ(real + 3600 * 1000 + 5000, Timer::getRealTimeMs());
}

// The kit's replacement of `name`, one of the calls the library imports.
template <class Call>
Call kitReplacement(const char* name) {
    void* hook = fpt_virtual::hookOf(name);
    if (hook != nullptr) return reinterpret_cast<Call>(hook);
    fprintf(stderr, "the kit replaces no %s\n", name);
    abort();
}

// A subclass on plain CLOCK_BOOTTIME, a clock neither variant uses: deadlines
// on boot time, but no alarm. The kit takes only the library's own calls onto
// virtual time, and this class's calls are the test's, so it makes them
// through the kit's replacements.
class BootClockTimer : public Timer {
  public:
    using Timer::Timer;
    ~BootClockTimer() override { shutdownWorker(); }

  protected:
    void createTimerFD() override {
        static const auto create = kitReplacement<int (*)(int, int)>("timerfd_create");
        static const auto add =
                kitReplacement<int (*)(int, int, int, struct epoll_event*)>("epoll_ctl");
        mTimerFd = create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        struct epoll_event event = {};
        event.events = EPOLLIN;
        event.data.fd = mTimerFd;
        if (mTimerFd >= 0) add(mEpollFd, EPOLL_CTL_ADD, mTimerFd, &event);
    }
    int gettime(struct timespec* ts) override {
        static const auto readClock =
                kitReplacement<int (*)(clockid_t, struct timespec*)>("clock_gettime");
        return readClock(CLOCK_BOOTTIME, ts);
    }
    uint64_t getTimeMs() override { return getBootTimeMs(); }
};

// Asleep, an alarm wakes the device at its moment; a timeout on plain boot
// time, no alarm, expires in the sleep but runs only at resume; a monotonic
// timeout is as far from due afterwards as before.
TEST(VirtualTime, SuspendWakesOnlyForAlarms) {
    VirtualTime time;
    CallLog alarmLog;
    CallLog monotonicLog;
    CallLog bootClockLog;
    Tagged alarmCall{&alarmLog, 1};
    Tagged monotonicCall{&monotonicLog, 2};
    Tagged bootClockCall{&bootClockLog, 3};
    AlarmProbe alarm(true);
    NonAlarmProbe monotonic(true);
    BootClockTimer bootClock(true);
    const uint64_t boot = time.bootTimeMs();
    const uint64_t mono = time.monotonicTimeMs();
    ASSERT_NE(-1, alarm.startTimer(4000, Tagged::callback, &alarmCall));
    ASSERT_NE(-1, monotonic.startTimer(4000, Tagged::callback, &monotonicCall));
    ASSERT_NE(-1, bootClock.startTimer(4000, Tagged::callback, &bootClockCall));
    time.advance(1000);
    time.suspend(60000);
    // Woken at its moment, 3 s into the sleep; monotonic time stood still.
    const std::vector<LoggedCall> alarmCalls = {{1, boot + 4000, mono + 1000}};
    EXPECT_EQ(alarmCalls, alarmLog.calls());
    // Expired 3 s into the sleep too, but run at resume.
    const std::vector<LoggedCall> bootClockCalls = {{3, boot + 61000, mono + 1000}};
    EXPECT_EQ(bootClockCalls, bootClockLog.calls());
    EXPECT_TRUE(monotonicLog.calls().empty());
    EXPECT_EQ(3000, expiresInMs(&monotonic)) << "as far from due as before the sleep";
    time.advance(2999);
    EXPECT_TRUE(monotonicLog.calls().empty());
    time.advance(1);
    const std::vector<LoggedCall> monotonicCalls = {{2, boot + 64000, mono + 4000}};
    EXPECT_EQ(monotonicCalls, monotonicLog.calls());
}

// A callback that starts its timer again is served at each of its expiries
// within one advance, stepped, not once at the end.
TYPED_TEST(VirtualTimeTest, SelfRestartingCallbackIsSteppedThroughEachExpiry) {
    VirtualTime time;
    struct Restarting {
        TypeParam* timer;
        std::vector<uint64_t> at;
        static void callback(void* self) {
            auto* restarting = static_cast<Restarting*>(self);
            restarting->at.push_back(virtualNow<TypeParam>());
            if (restarting->at.size() < 5) {
                restarting->timer->startTimer(1500, callback, self);
            }
        }
    };
    for (bool single : {true, false}) {
        TypeParam timer(single);
        Restarting restarting{&timer, {}};
        const uint64_t start = virtualNow<TypeParam>();
        ASSERT_NE(-1, timer.startTimer(1500, Restarting::callback, &restarting));
        time.advance(60000);
        // Each restart is armed from its callback's moment: 2 s rounded up.
        const std::vector<uint64_t> expected = {start + 2000, start + 4000, start + 6000,
                                                start + 8000, start + 10000};
        EXPECT_EQ(expected, restarting.at) << "single mode " << single;
    }
}

// Due at the same instant, descriptors fire one at a time in the order they
// were made, whatever the order of the starts; callbacks never overlap.
TEST(VirtualTime, TiesFireInTheOrderTheDescriptorsWereMade) {
    VirtualTime time;
    CallLog log;
    static std::atomic<int> sInside{0};
    static std::atomic<bool> sOverlapped{false};
    struct Exclusive {
        Tagged tagged;
        static void callback(void* self) {
            if (sInside.fetch_add(1) != 0) sOverlapped = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            Tagged::callback(&static_cast<Exclusive*>(self)->tagged);
            sInside.fetch_sub(1);
        }
    };
    std::vector<std::unique_ptr<NonAlarmProbe>> timers;
    std::vector<Exclusive> data;
    for (int i = 0; i < 4; ++i) data.push_back({{&log, i}});
    for (int i = 0; i < 4; ++i) {
        timers.push_back(std::make_unique<NonAlarmProbe>(i % 2 == 0));
        // The first start makes the descriptor: made in this order.
        ASSERT_NE(-1, timers[i]->startTimer(10000, Exclusive::callback, &data[i]));
    }
    // Started again in reverse: the starts' order does not count.
    for (int i = 3; i >= 0; --i) {
        ASSERT_NE(-1, timers[i]->startTimerSingle(2000, Exclusive::callback, &data[i]));
    }
    time.advance(2000);
    const auto calls = log.take();
    ASSERT_EQ(4u, calls.size());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(i, calls[i].tag);
    EXPECT_FALSE(sOverlapped.load());
}

// The order of making holds once descriptor numbers are reused: a timer
// destroyed frees its numbers, and a timer made after it takes them, lower
// than those of a timer made in between, yet fires after that one.
TEST(VirtualTime, TiesGoByMakingWhenANewDescriptorTakesALowerNumber) {
    VirtualTime time;
    CallLog log;
    Tagged earlier{&log, 1};
    Tagged later{&log, 2};
    auto gone = std::make_unique<NonAlarmProbe>(true);
    ASSERT_NE(-1, gone->startTimer(60000, Tagged::callback, &earlier));
    NonAlarmProbe made(true);
    ASSERT_NE(-1, made.startTimer(60000, Tagged::callback, &earlier));
    gone.reset();
    NonAlarmProbe remade(true);
    // Started first, and due at the same instant as the one made before it.
    ASSERT_NE(-1, remade.startTimer(2000, Tagged::callback, &later));
    ASSERT_LT(remade.mTimerFd, made.mTimerFd) << "the new timer took the freed numbers";
    ASSERT_NE(-1, made.startTimer(2000, Tagged::callback, &earlier));
    time.advance(2000);
    const auto calls = log.take();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(1, calls[0].tag) << "the descriptor made first fires first";
    EXPECT_EQ(2, calls[1].tag);
}

// A callback that stops another timer's front record, while that timer has
// more due, wakes it only once the callback has returned.
TEST(VirtualTime, AnAtOnceArmingFromACallbackWaitsForItToReturn) {
    VirtualTime time;
    static std::atomic<int> sInside{0};
    static std::atomic<bool> sOverlapped{false};
    static std::atomic<int> sCalls{0};
    static NonAlarmProbe* sOther;
    static int sFront;
    struct Guarded {
        static void enter() {
            if (sInside.fetch_add(1) != 0) sOverlapped = true;
        }
        static void stopsTheOther(void*) {
            enter();
            sOther->stopTimer(&sFront);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sInside.fetch_sub(1);
        }
        static void other(void*) {
            enter();
            ++sCalls;
            sInside.fetch_sub(1);
        }
    };
    NonAlarmProbe first(false);  // made first: fires first at a tie
    NonAlarmProbe other(false);
    sOther = &other;
    int rest = 0;
    // All three due at the 2 s expiries.
    ASSERT_NE(-1, first.startTimer(1700, Guarded::stopsTheOther, nullptr));
    ASSERT_NE(-1, other.startTimer(1500, Guarded::other, &sFront));
    ASSERT_NE(-1, other.startTimer(1600, Guarded::other, &rest));
    time.advance(2000);
    EXPECT_EQ(1, sCalls.load()) << "the other timer's record left ran";
    EXPECT_FALSE(sOverlapped.load());
}

template <class T>
class VirtualTimeOtherThreadTest : public TimerTest {};
// The plain classes: their calls reach the library through the program's
// import slots and, for a Timer&, through the library's own vtables.
using PlainVariants = ::testing::Types<NonAlarmTimer, AlarmTimer>;
TYPED_TEST_SUITE(VirtualTimeOtherThreadTest, PlainVariants);

// A second thread makes, starts, stops, dumps and destroys a timer while the
// test's thread keeps advancing in small steps: each of its calls happens at
// one virtual instant, so each timeout runs exactly at its start plus the
// whole seconds it was armed for, the first start (which makes the worker)
// too, and a stopped one never runs. Many runs, each from a fresh worker.
TYPED_TEST(VirtualTimeOtherThreadTest, EachCallHappensAtOneInstant) {
    constexpr int kRuns = 25;
    constexpr int kStarts = 6;
    constexpr uint64_t kTimeoutMs = 1500;
    constexpr uint64_t kArmedMs = 2000;  // rounded up to whole seconds
    const auto now = clockOf<TypeParam>();
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        VirtualTime time;
        std::vector<std::unique_ptr<Hit>> hits;
        for (int i = 0; i < kStarts; ++i) hits.push_back(std::make_unique<Hit>(now));
        std::vector<int64_t> deadlines(kStarts, -1);
        std::vector<int> callsAtStop(kStarts, -1);
        std::atomic<bool> done{false};
        std::thread other([&] {
            Timer* timer = new TypeParam(true);
            for (int i = 0; i < kStarts; ++i) {
                deadlines[i] = timer->startTimer(kTimeoutMs, &Hit::callback, hits[i].get());
                if (deadlines[i] < 0) break;
                const uint64_t due = static_cast<uint64_t>(deadlines[i]) - kTimeoutMs + kArmedMs;
                if (i % 3 == 2) {
                    timer->stopTimer(hits[i].get());
                    callsAtStop[i] = hits[i]->calls.load();
                    // Past its moment: a stop that did not hold would show.
                    if (!eventually([&] { return now() > due; })) break;
                } else if (!hits[i]->waitCalled(std::chrono::seconds(10))) {
                    break;
                }
            }
            DumpCapture().of(timer);
            delete timer;
            done = true;
        });
        // Small steps, and a yield between them so that the other thread gets
        // the kit's lock under valgrind's one-thread-at-a-time scheduling too.
        while (!done.load()) {
            time.advance(7);
            std::this_thread::yield();
        }
        other.join();
        for (int i = 0; i < kStarts; ++i) {
            SCOPED_TRACE(i);
            ASSERT_GT(deadlines[i], 0);
            const uint64_t due = static_cast<uint64_t>(deadlines[i]) - kTimeoutMs + kArmedMs;
            if (i % 3 == 2) {
                // Stopped: it ran before the stop, at its moment, or never.
                EXPECT_EQ(callsAtStop[i], hits[i]->calls.load());
                if (callsAtStop[i] == 1) {
                    EXPECT_EQ(due, hits[i]->firedMs.load());
                }
            } else {
                EXPECT_EQ(1, hits[i]->calls.load());
                EXPECT_EQ(due, hits[i]->firedMs.load())
                        << "late by " << static_cast<int64_t>(hits[i]->firedMs.load() - due);
            }
        }
    }
}

// A huge timeout is armed for the latest time the clock holds, which no step
// reaches: it stays pending, and there is no next expiry to move to.
TYPED_TEST(VirtualTimeTest, AHugeTimeoutNeverComes) {
    VirtualTime time;
    TypeParam timer(false);
    std::atomic<int> calls{0};
    ASSERT_NE(-1, timer.startTimer(
                          UINT64_MAX, [](void* data) { ++*static_cast<std::atomic<int>*>(data); },
                          &calls));
    EXPECT_FALSE(time.advanceToNextExpiry());
    time.advance(UINT64_MAX);
    EXPECT_EQ(0, calls.load());
    EXPECT_NE(std::string::npos, DumpCapture().of(&timer).find("pending: 1"));
}

// The library's at-once armings need no virtual time: a stop of the front
// record wakes the worker to re-arm, and destruction ends a waiting worker,
// also when the descriptor cannot be armed and an eventfd wakes it instead.
TYPED_TEST(VirtualTimeTest, StopsAndTeardownNeverWaitForVirtualTime) {
    VirtualTime time;
    CallLog log;
    Tagged first{&log, 1};
    Tagged second{&log, 2};
    {
        TypeParam timer(false);
        const uint64_t start = virtualNow<TypeParam>();
        ASSERT_NE(-1, timer.startTimer(1000, Tagged::callback, &first));
        ASSERT_NE(-1, timer.startTimer(5000, Tagged::callback, &second));
        time.advance(500);
        EXPECT_EQ(0, timer.stopTimer(&first));
        time.advance(0);
        // Re-armed at once for the record left, in whole seconds from then.
        EXPECT_EQ(5000, expiresInMs(&timer));
        time.advance(5000);
        const auto calls = log.take();
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ(2, calls[0].tag);
        EXPECT_EQ(start + 5500, calls[0].on<TypeParam>());
        ASSERT_NE(-1, timer.startTimer(60000, Tagged::callback, &first));
        time.advance(0);
    }  // destroyed with its worker waiting, a minute from the expiry
    {
        TypeParam timer(true);
        ASSERT_NE(-1, timer.startTimer(60000, Tagged::callback, &first));
        time.advance(0);
        fault::failNext(fault::kTimerfdSettime, EIO, 1, timer.mTimerFd);
    }  // the wake-up arming fails: an eventfd wakes the worker
    EXPECT_TRUE(logcap::contains(
            E, "timerfd_settime failed to wake the worker: " + std::string(strerror(EIO))))
            << logcap::dump();
    EXPECT_TRUE(log.take().empty());
}

TYPED_TEST(VirtualTimeTest, DumpShowsVirtualTimeLeft) {
    VirtualTime time;
    TypeParam timer(false);
    ASSERT_NE(-1, timer.startTimer(
                          5000, [](void*) {}, nullptr));
    time.advance(1200);
    const std::string text = DumpCapture().of(&timer);
    EXPECT_NE(std::string::npos, text.find("expires in 3800 ms")) << text;
    EXPECT_NE(std::string::npos, text.find("due in 3800 ms")) << text;
}

// What a dump of a timer of variant V begins with, and its one record line.
template <class V>
std::string dumpHead(const char* mode) {
    return std::string(std::is_base_of<AlarmTimer, V>::value
                               ? "AlarmTimer: deadlines on CLOCK_BOOTTIME, descriptor on "
                                 "CLOCK_BOOTTIME_ALARM"
                               : "NonAlarmTimer: deadlines and descriptor on CLOCK_MONOTONIC") +
           ", " + mode + " mode\n  worker: running\n";
}
std::string recordLine(int64_t deadline, long long dueInMs, const void* data,
                       TimerCallback callback) {
    char line[160];
    snprintf(line, sizeof(line), "    #0 deadline %llu ms, due in %lld ms, data %p, callback %p\n",
             static_cast<unsigned long long>(deadline), dueInMs, data,
             reinterpret_cast<void*>(callback));
    return line;
}
void doNothing(void*) {}

// A first start returns once its worker has armed and waits: the dump right
// after it shows the descriptor armed, every run. Twenty fresh timers, since
// the worker would otherwise arm on its own thread, sometimes after the dump.
TYPED_TEST(VirtualTimeTest, FirstStartReturnsSettled) {
    VirtualTime time;
    int data = 0;
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        TypeParam timer(false);
        const int64_t deadline = timer.startTimer(2500, doNothing, &data);
        ASSERT_NE(-1, deadline);
        // Armed for whole seconds, the sub-second part kept: 3000 ms exactly.
        EXPECT_EQ(dumpHead<TypeParam>("list") + "  descriptor: fd " +
                          std::to_string(timer.mTimerFd) +
                          ", expires in 3000 ms\n  pending: 1 (now " +
                          std::to_string(virtualNow<TypeParam>()) + " ms)\n" +
                          recordLine(deadline, 2500, &data, doNothing),
                  DumpCapture().of(&timer));
    }
}

// A stop of the front record leaves the descriptor due at the instant that
// stands (fired by the next moving call, after the callbacks running then):
// the dump shows it spent, the worker not yet re-armed; advance(0) re-arms it
// for what is left.
TYPED_TEST(VirtualTimeTest, StopOfTheFrontRecordReturnsSettled) {
    VirtualTime time;
    int first = 0, second = 0;
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        TypeParam timer(false);
        ASSERT_NE(-1, timer.startTimer(1000, doNothing, &first));
        const int64_t deadline = timer.startTimer(5000, doNothing, &second);
        ASSERT_NE(-1, deadline);
        ASSERT_EQ(0, timer.stopTimer(&first));
        const std::string head =
                dumpHead<TypeParam>("list") + "  descriptor: fd " + std::to_string(timer.mTimerFd);
        const std::string pending = "\n  pending: 1 (now " +
                                    std::to_string(virtualNow<TypeParam>()) + " ms)\n" +
                                    recordLine(deadline, 5000, &second, doNothing);
        EXPECT_EQ(head + ", disarmed" + pending, DumpCapture().of(&timer));
        time.advance(0);
        EXPECT_EQ(head + ", expires in 5000 ms" + pending, DumpCapture().of(&timer));
    }
}

// Once the VirtualTime is gone the library's timers run on real time again in
// the same process: their workers are no longer refused.
TEST(VirtualTime, RealTimeWorkersRunAgainOnceItIsGone) {
    {
        VirtualTime time;
        NonAlarmTimer timer(true);
        ASSERT_NE(-1, timer.startTimer(1000, doNothing, nullptr));
        time.advance(1000);
    }
    NonAlarmTimer timer(true);
    Hit hit;
    ASSERT_NE(-1, timer.startTimer(100, Hit::callback, &hit));
    EXPECT_TRUE(hit.waitCalled(std::chrono::milliseconds(1000 + kLatestCallMs)));
}

// Kernel failures injected by the suite reach the library through the kit.
TEST(VirtualTime, ComposesWithInjectedFailures) {
    VirtualTime time;
    NonAlarmProbe timer(true);
    fault::failNext(fault::kTimerfdCreate, EMFILE);
    EXPECT_EQ(-1, timer.startTimer(
                          1000, [](void*) {}, nullptr));
    EXPECT_TRUE(logcap::contains(E, "timerfd_create failed: " + std::string(strerror(EMFILE))));
    EXPECT_NE(-1, timer.startTimer(
                          1000, [](void*) {}, nullptr));
}

// A failure of pthread_create aimed at the library's own calls reaches a
// worker's creation through the kit on virtual time as on real time, and
// spares the test's own thread made meanwhile: the kit marks its forward.
// Real time first: the creation failed there leaves no worker behind for the
// VirtualTime made next to wait for, or to refuse.
TEST(VirtualTime, LibraryOnlyThreadFailuresReachTheWorkerOnEitherTime) {
    const std::string line = "pthread_create failed: " + std::string(strerror(EAGAIN));
    for (bool onVirtualTime : {false, true}) {
        SCOPED_TRACE(onVirtualTime ? "virtual time" : "real time");
        std::unique_ptr<VirtualTime> time;
        if (onVirtualTime) time = std::make_unique<VirtualTime>();
        NonAlarmTimer timer(true);
        logcap::clear();
        fault::failRandomly(fault::kPthreadCreate, EAGAIN, 1000, fault::kAnyArg,
                            fault::kLibraryCaller);
        pthread_t own;
        const int ownError = pthread_create(
                &own, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
        if (ownError == 0) pthread_join(own, nullptr);
        EXPECT_EQ(0, ownError);
        EXPECT_EQ(-1, timer.startTimer(1000, doNothing, nullptr));
        EXPECT_EQ(1u, logcap::count(E, line)) << logcap::dump();
        fault::reset();
        EXPECT_NE(-1, timer.startTimer(1000, doNothing, nullptr));
    }
}

// CAP_WAKE_ALARM dropped from the calling thread's sets.
bool dropWakeAlarm() {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const unsigned bit = CAP_WAKE_ALARM % 32;
    data[CAP_WAKE_ALARM / 32].effective &= ~(1u << bit);
    data[CAP_WAKE_ALARM / 32].permitted &= ~(1u << bit);
    data[CAP_WAKE_ALARM / 32].inheritable &= ~(1u << bit);
    return syscall(SYS_capset, &header, data) == 0;
}

// Without CAP_WAKE_ALARM an alarm timer cannot start on real time; on
// virtual time it runs. In a child process, which drops the capability.
TEST(VirtualTimeDeathTest, AlarmTimerNeedsNoWakeAlarmCapability) {
    EXPECT_EXIT(
            {
                if (!dropWakeAlarm()) _exit(2);
                {
                    AlarmTimer real(true);
                    if (real.startTimer(
                                1000, [](void*) {}, nullptr) != -1)
                        _exit(3);
                }
                static std::atomic<int> sCalls{0};
                {
                    VirtualTime time;
                    AlarmTimer timer(true);
                    if (timer.startTimer(
                                1000, [](void*) { ++sCalls; }, nullptr) == -1)
                        _exit(4);
                    time.advance(1000);
                }
                _exit(sCalls.load() == 1 ? 0 : 5);
            },
            ::testing::ExitedWithCode(0), "");
}

// A death test's child that has not died by then is killed by SIGALRM, which
// no expected message matches: a kit that waits instead of aborting fails
// the test rather than hanging it. Generous for qemu and valgrind; every kit
// abort below comes in well under a second.
constexpr unsigned kDeathBoundSeconds = 5;

// How the kit names a timer: by the test's name or where it was made, then
// "(NonAlarmTimer, single mode)".
std::string timerPattern(const char* variant, const char* mode) {
    return std::string("[^\n]*\\(") + variant + ", " + mode + " mode\\)";
}

// Made right after a real-time start, before the worker has named itself or
// reached its wait (most often before it has run at all), and with the timer
// never used again: refused by the constructor itself, every time.
TEST(VirtualTimeDeathTest, RealTimeWorkerIsRefusedEveryTimeAtOnce) {
    threadSafeDeathTestsWherePossible();
    for (int run = 0; run < 40; ++run) {
        SCOPED_TRACE(run);
        const bool single = run % 2 == 0;
        EXPECT_DEATH(
                {
                    alarm(kDeathBoundSeconds);
                    NonAlarmTimer timer(single);
                    timer.startTimer(
                            60000, [](void*) {}, nullptr);
                    VirtualTime time;
                    // Not refused at once: the worker would only abort later.
                    _exit(1);
                },
                "^VirtualTime: made while the worker \\(fp_timer, thread [0-9]+\\) of " +
                        timerPattern("NonAlarmTimer", single ? "single" : "list") +
                        " runs on real time");
    }
}

// A timer started on another thread while the VirtualTime is being made,
// after it looked for workers on real time and before time is virtual: the
// worker's creation itself aborts, rather than leave a worker on real time
// under the VirtualTime. The start runs as the constructor rebinds the
// library's first import slot, and the constructor waits for it.
TEST(VirtualTimeDeathTest, WorkerCreatedOnRealTimeAsItIsMadeIsRefused) {
    threadSafeDeathTestsWherePossible();
    EXPECT_DEATH(
            {
                alarm(kDeathBoundSeconds);
                NonAlarmTimer timer(true);
                fault::beforeNextWritablePage(
                        [](void* arg) {
                            auto* started = static_cast<NonAlarmTimer*>(arg);
                            std::thread([started] {
                                started->startTimer(60000, doNothing, nullptr);
                            }).join();
                        },
                        &timer);
                VirtualTime time;
                // Not refused: a worker runs on real time under the VirtualTime.
                _exit(1);
            },
            "^VirtualTime: the worker of " + timerPattern("NonAlarmTimer", "single") +
                    " is being created on real time while a VirtualTime lives");
}

// A VirtualTime made before a fork and used in the child aborts there at
// once, saying which death-test style works, whatever the parent asked of it
// before forking; the thread-safe style itself keeps the kit's aborts (the
// other death tests here run in it).
TEST(VirtualTimeDeathTest, ForkedChildIsToldToUseTheThreadSafeStyle) {
    threadSafeDeathTestsWherePossible();
    const struct {
        const char* before;  // what the parent did before forking
        void (*call)(VirtualTime& time);
    } cases[] = {
            {"nothing", [](VirtualTime&) {}},
            {"advance", [](VirtualTime& time) { time.advance(500); }},
            {"advanceToNextExpiry", [](VirtualTime& time) { time.advanceToNextExpiry(); }},
            {"suspend", [](VirtualTime& time) { time.suspend(0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        EXPECT_EXIT(
                {
                    alarm(kDeathBoundSeconds);
                    VirtualTime time;
                    NonAlarmTimer timer(true);
                    timer.startTimer(
                            1000, [](void*) {}, nullptr);
                    c.call(time);
                    const pid_t child = fork();
                    if (child == 0) {
                        alarm(kDeathBoundSeconds);  // not inherited
                        time.advance(1000);
                        _exit(1);
                    }
                    int status = 0;
                    if (waitpid(child, &status, 0) != child) _exit(2);
                    _exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT ? 0 : 3);
                },
                ::testing::ExitedWithCode(0),
                "^VirtualTime: advance\\(\\) in process [0-9]+, a fork of process [0-9]+ that made "
                "the VirtualTime: .*--gtest_death_test_style=threadsafe");
    }
}

// A death test in the default style forks the test with its VirtualTime and
// timers: the child's first call of the library aborts at once, naming the
// call and the fork, not later, for workers the child does not have.
TEST(VirtualTimeDeathTest, ForkedChildsLibraryCallNamesTheFork) {
    GTEST_FLAG_SET(death_test_style, "fast");
    VirtualTime time;
    NonAlarmTimer timer(true);
    ASSERT_NE(-1, timer.startTimer(1000, doNothing, nullptr));
    EXPECT_DEATH(timer.startTimer(2000, doNothing, nullptr),
                 "^VirtualTime: startTimer\\(\\) in process [0-9]+, a fork of process [0-9]+ "
                 "that made the VirtualTime: .*--gtest_death_test_style=threadsafe");
}

// Where the library's slots cannot be bound as the program loads, the check
// of workers on real time is off: the VirtualTime refuses to start, saying
// why. The child runs the program afresh with no page made writable.
TEST(VirtualTimeDeathTest, UnboundRealWorkerCheckIsNamed) {
    threadSafeDeathTestsWherePossible();
    if (std::string(GTEST_FLAG_GET(death_test_style)) != "threadsafe") {
        GTEST_SKIP() << "the child cannot run the program afresh here";
    }
    setenv(fault::kNoWritablePagesVariable, "1", 1);
    EXPECT_DEATH(
            {
                fault::reset();  // writable again: only the binding at load failed
                VirtualTime time;
            },
            "^VirtualTime: cannot tell whether a timer's worker runs on real time: the "
            "pages of libfingerprint_timer.so's import slots cannot be made writable");
    unsetenv(fault::kNoWritablePagesVariable);
}

TEST(VirtualTimeDeathTest, LifetimeRulesAbortSayingWhich) {
    EXPECT_DEATH(
            {
                VirtualTime first;
                VirtualTime second;
            },
            "^VirtualTime: a second VirtualTime while one lives");
    EXPECT_DEATH(
            {
                auto* time = new VirtualTime;
                NonAlarmTimer timer(true);
                delete time;
            },
            "^VirtualTime: destroyed while 1 timer\\(s\\) made under it still exist");
    EXPECT_DEATH(
            {
                NonAlarmTimer timer(true);
                timer.startTimer(
                        60000, [](void*) {}, nullptr);
                // Named as it starts, before its first wait.
                eventually([] { return fault::waiting() > 0; });
                VirtualTime time;
            },
            "^VirtualTime: made while the worker \\(fp_timer, thread [0-9]+\\) of " +
                    timerPattern("NonAlarmTimer", "single") + " runs on real time");
    EXPECT_DEATH(
            {
                NonAlarmTimer timer(true);
                VirtualTime time;
                timer.startTimer(
                        1000, [](void*) {}, nullptr);
                time.advance(1000);
            },
            "^VirtualTime: epoll_ctl on event-wait descriptor [0-9]+, which was not made on "
            "virtual time: a timer built before the VirtualTime is used under it, or one whose "
            "own code made it \\(in startTimer\\(\\) on " +
                    timerPattern("NonAlarmTimer", "single") + ", called at [^\n]*\\)");
    // Time moved from a callback: the timer whose callback it was is named.
    EXPECT_DEATH(
            {
                VirtualTime time;
                static VirtualTime* sTime = &time;
                NonAlarmTimer timer(false);
                timer.startTimer(
                        1000, [](void*) { sTime->advance(1); }, nullptr);
                time.advance(1000);
            },
            "^VirtualTime: advance\\(\\) from a callback of " +
                    timerPattern("NonAlarmTimer", "list") +
                    ": time moves only from the test's own thread");
}

// A timer whose descriptor is armed from a clock the kit does not see: an
// hour behind the virtual one, as a HAL's subclass reading the wrong clock
// would be. Each arming lands in the virtual past.
class ArmsFromABehindClock : public NonAlarmTimer {
  public:
    using NonAlarmTimer::NonAlarmTimer;
    ~ArmsFromABehindClock() override { shutdownWorker(); }

  protected:
    int gettime(struct timespec* ts) override {
        const uint64_t ms = getMonotonicTimeMs() - 3600 * 1000;
        ts->tv_sec = static_cast<time_t>(ms / 1000);
        ts->tv_nsec = static_cast<long>(ms % 1000) * 1000000;
        return 0;
    }
};

// The expiry armed in the past fires at once, the worker finds nothing due
// and arms in the past again: the advance aborts, saying so, instead of
// spinning until the test's timeout.
TEST(VirtualTimeDeathTest, LivelockIsNamed) {
    threadSafeDeathTestsWherePossible();
    EXPECT_DEATH(
            {
                // The kit's watch gives it 10 s.
                alarm(10 + kDeathBoundSeconds);
                VirtualTime time;
                ArmsFromABehindClock timer(true);
                timer.startTimer(
                        1000, [](void*) {}, nullptr);
                time.advance(1000);
            },
            "^VirtualTime: descriptor [0-9]+ \\(CLOCK_MONOTONIC\\) of " +
                    timerPattern("NonAlarmTimer", "single") +
                    " keeps firing at virtual time [0-9]+ ms on its clock, the clocks not moving "
                    "for 10 s of real time: last armed at [0-9]+ ms for the absolute time [0-9]+ "
                    "ms \\(-3599[0-9]{3} ms from then\\); an arming in the past fires at once");
}

// Arms an hour behind, as above, and each time stops the front record of
// `other` (list mode, two records far ahead) and starts one more behind it:
// `other` becomes due at the instant that stands, fires, arms ahead for what
// is left, and this one fires again. Two descriptors fire in turn.
class BehindAndStopsAnothersFront : public ArmsFromABehindClock {
  public:
    explicit BehindAndStopsAnothersFront(Timer* other)
        : ArmsFromABehindClock(true),
          mOther(other) {}
    ~BehindAndStopsAnothersFront() override { shutdownWorker(); }
    std::atomic<bool> mActive{false};
    uintptr_t mOldest = 1, mNewest = 2;  // the data of other's records; its worker's only

  protected:
    int gettime(struct timespec* ts) override {
        if (mActive) {
            mOther->startTimer(
                    100000, [](void*) {}, reinterpret_cast<void*>(++mNewest));
            mOther->stopTimer(reinterpret_cast<void*>(mOldest++));
        }
        return ArmsFromABehindClock::gettime(ts);
    }

  private:
    Timer* mOther;
};

TEST(VirtualTimeDeathTest, LivelockOfDescriptorsFiringInTurnIsNamed) {
    threadSafeDeathTestsWherePossible();
    EXPECT_DEATH(
            {
                alarm(10 + kDeathBoundSeconds);
                VirtualTime time;
                NonAlarmTimer other(false);
                other.startTimer(
                        100000, [](void*) {}, reinterpret_cast<void*>(1));
                other.startTimer(
                        100000, [](void*) {}, reinterpret_cast<void*>(2));
                BehindAndStopsAnothersFront timer(&other);
                timer.startTimer(
                        1000, [](void*) {}, nullptr);
                timer.mActive = true;
                time.advance(1000);
            },
            "^VirtualTime: descriptor [0-9]+ \\(CLOCK_MONOTONIC\\) of the NonAlarmTimer made at "
            "[^\n]* \\(NonAlarmTimer, (single|list) mode\\) keeps firing at virtual time [0-9]+ ms "
            "on its clock, the "
            "clocks not moving for 10 s of real time");
}

// A thread blocked for ever inside the library (a dump into a pipe nobody
// reads) keeps time from moving; the advance aborts, naming that thread,
// after the same real time as a hung callback.
TEST(VirtualTimeDeathTest, CallThatNeverReturnsIsNamed) {
    threadSafeDeathTestsWherePossible();
    EXPECT_DEATH(
            {
                alarm(10 + kDeathBoundSeconds);
                VirtualTime time;
                NonAlarmTimer timer(true);
                int fds[2];
                if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) _exit(2);
                const char block[512] = {};
                while (write(fds[1], block, sizeof(block)) > 0) {
                }
                fcntl(fds[1], F_SETFL, 0);
                std::thread([&] {
                    pthread_setname_np(pthread_self(), "stuck_dumper");
                    timer.dump(fds[1]);
                }).detach();
                // Once the dump is inside, the next step waits for it. The
                // pause lets the dumping thread take the kit's lock.
                for (;;) {
                    time.advance(1000);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            },
            "^VirtualTime: thread stuck_dumper \\([0-9]+\\) has not returned from dump\\(\\) on " +
                    timerPattern("NonAlarmTimer", "single") +
                    ", called at [^\n]* within 10 s of real time");
}

TEST(VirtualTimeDeathTest, HungCallbackIsNamed) {
    EXPECT_DEATH(
            {
                VirtualTime time;
                NonAlarmTimer timer(true);
                timer.startTimer(
                        1000,
                        [](void*) {
                            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
                        },
                        nullptr);
                time.advance(1000);
            },
            "^VirtualTime: thread \"worker of [^\n]*\" \\([0-9]+\\), the worker of " +
                    timerPattern("NonAlarmTimer", "single") +
                    ", has not come back to its wait within 10 s of real time");
}

}  // namespace
}  // namespace fpt_test
