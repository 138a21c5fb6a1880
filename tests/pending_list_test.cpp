// Timeout records and their ordered placement in the pending list.
#include <errno.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "fault_injection.h"
#include "log_capture.h"
#include "timer_probe.h"

namespace fpt_test {
namespace {

void noop(void*) {}

TEST(TimeoutRecord, AccessorsReturnTheFields) {
    int token = 0;
    TimeoutData record{1234, &token, &noop};
    EXPECT_EQ(1234u, record.getTimeoutEnd());
    EXPECT_EQ(&token, record.getData());
    EXPECT_EQ(&noop, record.getCallBack());
}

TEST(InsertTimeout, PlacesBehindEveryDeadlineThatIsNotLater) {
    struct Case {
        std::vector<uint64_t> list;
        uint64_t inserted;
        int position;
    } cases[] = {
            {{}, 300, 0},               // empty list
            {{100, 300, 500}, 300, 2},  // equal deadlines keep their arrival order
            {{100, 300, 500}, 50, 0},   // earliest goes to the front
            {{100, 300, 500}, 900, 3},  // latest goes to the back
            {{1000, 500}, 700, 2},      // unordered: behind the last one not later
            {{500, 1000}, 700, 1},
    };
    for (const Case& c : cases) {
        NonAlarmProbe timer(false);
        int marker = 0;
        pthread_mutex_lock(&timer.mLock);
        for (uint64_t end : c.list) timer.mTimeouts.push_back(new TimeoutData{end, nullptr, &noop});
        logcap::clear();
        timer.InsertTimeout(new TimeoutData{c.inserted, &marker, &noop});
        pthread_mutex_unlock(&timer.mLock);

        ASSERT_EQ(c.list.size() + 1, timer.mTimeouts.size());
        EXPECT_EQ(&marker, timer.mTimeouts[c.position]->getData()) << "inserting " << c.inserted;
        std::vector<uint64_t> expected = c.list;
        expected.insert(expected.begin() + c.position, c.inserted);
        EXPECT_EQ(expected, timer.deadlines());
        const std::vector<logcap::Line> lines = logcap::lines();
        ASSERT_EQ(2u, lines.size());
        EXPECT_EQ(ANDROID_LOG_INFO, lines[0].priority);
        EXPECT_EQ("new_timeout end = " + std::to_string(c.inserted), lines[0].text);
        EXPECT_EQ(ANDROID_LOG_DEBUG, lines[1].priority);
        EXPECT_EQ("Inserted timeout at position " + std::to_string(c.position), lines[1].text);
    }
}

// The data pointers of the pending list, in list order.
template <class P>
std::vector<void*> listed(P& timer) {
    pthread_mutex_lock(&timer.mLock);
    std::vector<void*> data;
    for (TimeoutData* timeout : timer.mTimeouts) data.push_back(timeout->getData());
    pthread_mutex_unlock(&timer.mLock);
    return data;
}

// The order callbacks ran in: each records the name its data points to.
struct CallOrder {
    static std::mutex mutex;
    static std::string names;  // guarded by mutex
    static void note(void* name) {
        std::lock_guard<std::mutex> lock(mutex);
        names += *static_cast<char*>(name);
    }
    static std::string seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return names;
    }
    static void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        names.clear();
    }
};
std::mutex CallOrder::mutex;
std::string CallOrder::names;
char gA = 'a', gB = 'b', gC = 'c';

template <class P>
class PendingOrderTiming : public TimerTest {};
TYPED_TEST_SUITE(PendingOrderTiming, Variants);

// The list as read right after a start. A pass cannot have come in between
// unless a callback has run (a pass holds the lock from taking its records out
// until its callbacks have returned), so it is checked only if none has.
template <class P>
void expectListedUnlessServed(P& timer, const std::vector<void*>& expected) {
    const std::vector<void*> list = listed(timer);
    if (CallOrder::seen().empty()) {
        EXPECT_EQ(expected, list) << "the list right after the start\n" << logcap::dump();
    }
}

// A start that re-arms sooner goes behind a record due before it: A (1001 ms)
// arms 2 s ahead; 400 ms later B (900 ms) re-arms for 1 s, and the expiry
// 1.4 s after A's start serves both, A first.
TYPED_TEST(PendingOrderTiming, StartThatReArmsSoonerGoesBehindEarlierDeadlines) {
    // A thread kept from a core for 1.6 s can miss A's own expiry; try again then.
    std::unique_ptr<TypeParam> owner;
    int64_t a = -1;
    for (int attempt = 0; attempt < 3 && a < 0; ++attempt) {
        owner.reset(new TypeParam(false));
        CallOrder::reset();
        a = owner->startTimer(1001, &CallOrder::note, &gA);
        ASSERT_GT(a, 0);
        waitArmed(*owner);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        logcap::clear();
        if (!CallOrder::seen().empty()) a = -1;
    }
    ASSERT_GT(a, 0) << "A ran before B's start in every attempt";
    TypeParam& timer = *owner;
    const int64_t b = timer.startTimer(900, &CallOrder::note, &gB);
    expectListedUnlessServed(timer, {&gA, &gB});
    EXPECT_LT(a, b);
    EXPECT_TRUE(logcap::contains(I, "new_timeout end = " + std::to_string(b))) << logcap::dump();
    EXPECT_TRUE(logcap::contains(D, "Inserted timeout at position 1")) << logcap::dump();
    EXPECT_FALSE(logcap::contains(D, "Inserted timeout at front")) << logcap::dump();
    // B's 1 s arming, or less left of A's 2 s where B's start came late.
    EXPECT_LE(timer.remainingMs(), 1000);
    ASSERT_TRUE(eventually([] { return CallOrder::seen().size() == 2; }, within(900)))
            << logcap::dump();
    EXPECT_EQ("ab", CallOrder::seen());
}

// A start that starts the worker goes in front of records due after it: A
// (1500 ms) is left behind by a worker that ended on a failed wait; C
// (1200 ms) starts a new one, whose expiry 2 s after C serves both, C first.
TYPED_TEST(PendingOrderTiming, StartThatStartsTheWorkerGoesInFrontOfLaterDeadlines) {
    TypeParam timer(false);
    CallOrder::reset();
    fault::failNext(fault::kEpollWait, EBADF, 1, timer.mEpollFd);
    const int64_t a = timer.startTimer(1500, &CallOrder::note, &gA);
    ASSERT_GT(a, 0);
    ASSERT_TRUE(logcap::waitFor(I, "Exiting Timer thread")) << logcap::dump();
    ASSERT_TRUE(eventually([&] { return !timer.mThreadRunning; }));
    logcap::clear();
    const int64_t c = timer.startTimer(1200, &CallOrder::note, &gC);
    ASSERT_GT(c, 0);
    // Unless the failed worker took 300 ms to end.
    const bool cFirst = c < a;
    expectListedUnlessServed(timer,
                             cFirst ? std::vector<void*>{&gC, &gA} : std::vector<void*>{&gA, &gC});
    if (cFirst) {
        EXPECT_TRUE(logcap::contains(I, "new_timeout end = " + std::to_string(c)))
                << logcap::dump();
        EXPECT_TRUE(logcap::contains(D, "Inserted timeout at position 0")) << logcap::dump();
        EXPECT_FALSE(logcap::contains(D, "Inserted timeout at back")) << logcap::dump();
    } else {
        EXPECT_TRUE(logcap::contains(D, "Inserted timeout at back")) << logcap::dump();
    }
    ASSERT_TRUE(eventually([] { return CallOrder::seen().size() == 2; }, within(1500)))
            << logcap::dump();
    EXPECT_EQ(cFirst ? "ca" : "ac", CallOrder::seen());
}

// Deadlines on a clock the test sets, so that two starts can have the same
// one; the descriptor keeps running on the real clock.
struct SteeredClockProbe : NonAlarmProbe {
    using NonAlarmProbe::NonAlarmProbe;
    ~SteeredClockProbe() override { shutdownWorker(); }
    uint64_t getTimeMs() override { return nowMs.load(); }
    std::atomic<uint64_t> nowMs{1000000};
};

void neverDue(void*) {}

// Equal deadlines keep their order of arrival on every path a start takes.
TEST(PendingOrder, EqualDeadlinesKeepTheirOrderOfArrival) {
    struct Case {
        const char* path;
        uint64_t firstMs;
        uint64_t clockStepMs;  // how far the deadline clock moves before the second start
        bool workerEnds;       // the first start's worker ends on a failed wait
        const char* line;
    } cases[] = {
            {"ordered insertion", 1000, 0, false, "Inserted timeout at position 1"},
            {"re-arming sooner", 10000, 9000, false, "Inserted timeout at position 1"},
            {"starting the worker", 1000, 0, true, "Inserted timeout at back"},
    };
    for (const Case& c : cases) {
        SteeredClockProbe timer(false);
        int first = 0, second = 0;
        if (c.workerEnds) fault::failNext(fault::kEpollWait, EBADF, 1, timer.mEpollFd);
        const int64_t firstDeadline = timer.startTimer(c.firstMs, &neverDue, &first);
        ASSERT_GT(firstDeadline, 0) << c.path;
        if (c.workerEnds) {
            ASSERT_TRUE(logcap::waitFor(I, "Exiting Timer thread")) << logcap::dump();
            ASSERT_TRUE(eventually([&] { return !timer.mThreadRunning; })) << c.path;
        } else {
            waitArmed(timer);
        }
        timer.nowMs += c.clockStepMs;
        logcap::clear();
        const int64_t secondDeadline =
                timer.startTimer(c.firstMs - c.clockStepMs, &neverDue, &second);
        ASSERT_EQ(firstDeadline, secondDeadline) << c.path;
        EXPECT_EQ((std::vector<void*>{&first, &second}), listed(timer)) << c.path;
        EXPECT_TRUE(logcap::contains(D, c.line)) << c.path << "\n" << logcap::dump();
        EXPECT_FALSE(logcap::contains(D, "Inserted timeout at front")) << c.path;
        if (!c.workerEnds) {
            EXPECT_LE(timer.remainingMs(), 1000) << c.path << ": armed for the second start";
        }
    }
}

}  // namespace
}  // namespace fpt_test
