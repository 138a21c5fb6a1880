// Callbacks that use their own timer: restart it, stop what is due with them,
// dump it, destroy it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "fault_injection.h"
#include "fingerprint_timer_testing.h"
#include "log_capture.h"
#include "service_view.h"
#include "timer_probe.h"

namespace fpt_test {
namespace {

using std::chrono::milliseconds;

template <class P>
class ReentryTimingTest : public TimerTest {};
TYPED_TEST_SUITE(ReentryTimingTest, Variants);

// The three start forms, as a callback may call them.
enum Form { kStartTimer, kSingleForm, kListForm };
int64_t startBy(Form form, Timer* timer, uint64_t timeoutMs, TimerCallback callback, void* data) {
    switch (form) {
        case kStartTimer: return timer->startTimer(timeoutMs, callback, data);
        case kSingleForm: return timer->startTimerSingle(timeoutMs, callback, data);
        case kListForm: return timer->startTimerList(timeoutMs, callback, data);
    }
    return -1;
}

// Starts its timer once more from its own first call.
struct Restarter {
    Timer* timer = nullptr;
    Form form = kStartTimer;
    uint64_t (*clock)() = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int64_t> deadline[2] = {{-1}, {-1}};
    std::atomic<uint64_t> firedMs[2] = {{0}, {0}};

    static void callback(void* self) {
        auto* r = static_cast<Restarter*>(self);
        const int call = r->calls.load();
        if (call < 2) r->firedMs[call] = r->clock();
        if (call == 0) r->deadline[1] = startBy(r->form, r->timer, 1000, &callback, self);
        r->calls.fetch_add(1);
    }
};

TYPED_TEST(ReentryTimingTest, RestartFromItsOwnCallbackRunsAgainAndLeavesTheTimerUsable) {
    struct Case {
        bool single;
        Form form;
    } cases[] = {{true, kStartTimer},  {false, kStartTimer}, {true, kSingleForm},
                 {false, kSingleForm}, {true, kListForm},    {false, kListForm}};
    std::vector<std::unique_ptr<TypeParam>> timers;
    std::vector<std::unique_ptr<Restarter>> restarters;
    for (const Case& c : cases) {
        timers.emplace_back(new TypeParam(c.single));
        restarters.emplace_back(new Restarter);
        Restarter& r = *restarters.back();
        r.timer = timers.back().get();
        r.form = c.form;
        r.clock = clockOf<TypeParam>();
        r.deadline[0] = r.timer->startTimer(1000, &Restarter::callback, &r);
        ASSERT_GT(r.deadline[0].load(), 0);
    }
    for (size_t i = 0; i < timers.size(); ++i) {
        Restarter& r = *restarters[i];
        ASSERT_TRUE(eventually([&] { return r.calls.load() >= 2; }, within(1000) + within(1000)))
                << "case " << i << " ran " << r.calls.load() << " times\n"
                << logcap::dump();
        ASSERT_GT(r.deadline[1].load(), 0) << "case " << i;
        for (int call = 0; call < 2; ++call) {
            const int64_t fired = static_cast<int64_t>(r.firedMs[call].load());
            EXPECT_GE(fired, r.deadline[call].load())
                    << "case " << i << " call " << call << ": early";
            EXPECT_LE(fired, r.deadline[call].load() + kLatestCallMs) << "case " << i;
        }
    }
    // Other threads still get through: a start and a stop return.
    for (size_t i = 0; i < timers.size(); ++i) {
        Hit hit(clockOf<TypeParam>());
        EXPECT_GT(timers[i]->startTimer(60000, &Hit::callback, &hit), 0) << "case " << i;
        EXPECT_EQ(0, timers[i]->stopTimer(&hit));
        EXPECT_EQ(0u, timers[i]->pending()) << "case " << i;
        EXPECT_EQ(2, restarters[i]->calls.load()) << "case " << i << ": ran a third time";
    }
}

// Records due in one pass, in list order: the first one's callback acts on
// the timer; the others record that they ran.
struct PassRecords {
    static std::mutex mutex;
    static std::vector<char> ran;  // names of the callbacks that ran, in order
    static void note(char name) {
        std::lock_guard<std::mutex> lock(mutex);
        ran.push_back(name);
    }
    static std::vector<char> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return ran;
    }
    static void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        ran.clear();
    }
};
std::mutex PassRecords::mutex;
std::vector<char> PassRecords::ran;

char gB = 'b', gC = 'c', gD = 'd';
void noteRecord(void* name) { PassRecords::note(*static_cast<char*>(name)); }

// Places records already due (in this order) and one far off, holding the lock.
template <class P>
void placeDue(P& timer, const std::vector<std::pair<TimerCallback, void*>>& records) {
    const uint64_t now = timer.getTimeMs();
    pthread_mutex_lock(&timer.mLock);
    uint64_t age = records.size();
    for (const auto& record : records) {
        timer.mTimeouts.push_back(new TimeoutData{now - age--, record.second, record.first});
    }
    timer.mTimeouts.push_back(new TimeoutData{now + 60000, &gD, &noteRecord});
    pthread_mutex_unlock(&timer.mLock);
}

// How a pass is driven: by the worker, or by TimerExpired on another thread.
enum Driver { kWorker, kTimerExpired };

template <class P>
void drive(P& timer, Driver driver) {
    if (driver == kTimerExpired) {
        EXPECT_EQ(0, timer.TimerExpired());
    } else {
        // The worker arms for the overdue records and serves them at once.
        Hit kick(clockOf<P>());
        ASSERT_GT(timer.startTimer(60000, &Hit::callback, &kick), 0);
        ASSERT_TRUE(eventually([&] { return !PassRecords::seen().empty(); })) << logcap::dump();
        timer.stopTimer(&kick);
    }
}

Timer* gStopsOn = nullptr;
void stopB(void*) {
    PassRecords::note('a');
    gStopsOn->stopTimer(&gB);
}

TYPED_TEST(ReentryTimingTest, StopFromACallbackCancelsRecordsDueInTheSamePass) {
    for (Driver driver : {kWorker, kTimerExpired}) {
        TypeParam timer(false);
        PassRecords::reset();
        gStopsOn = &timer;
        placeDue(timer, {{&stopB, nullptr}, {&noteRecord, &gB}, {&noteRecord, &gC}});
        drive(timer, driver);
        ASSERT_TRUE(eventually([] { return PassRecords::seen().size() >= 2; })) << logcap::dump();
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_EQ((std::vector<char>{'a', 'c'}), PassRecords::seen()) << "driver " << driver;
        EXPECT_EQ(1u, timer.pending()) << "the far record stays";
    }
}

// A single-mode start from a callback replaces what the pass had still to call.
Timer* gReplacesOn = nullptr;
Hit* gReplacement = nullptr;
void replaceRest(void*) {
    PassRecords::note('a');
    gReplacesOn->startTimerSingle(1000, &Hit::callback, gReplacement);
}

TYPED_TEST(ReentryTimingTest, SingleStartFromACallbackDropsTheRestOfThePass) {
    TypeParam timer(true);
    Hit replacement(clockOf<TypeParam>());
    PassRecords::reset();
    gReplacesOn = &timer;
    gReplacement = &replacement;
    placeDue(timer, {{&replaceRest, nullptr}, {&noteRecord, &gB}});
    drive(timer, kTimerExpired);
    EXPECT_EQ((std::vector<char>{'a'}), PassRecords::seen());
    EXPECT_EQ(1u, timer.pending()) << "only the replacement is pending";
    // No worker ran: the start from the callback started one.
    EXPECT_TRUE(replacement.waitCalled(within(1000))) << logcap::dump();
    EXPECT_EQ((std::vector<char>{'a'}), PassRecords::seen());
}

// Destroys its timer from its own callback.
std::atomic<Timer*> gDestroys{nullptr};
void destroyOwnTimer(void*) {
    PassRecords::note('a');
    delete gDestroys.exchange(nullptr);
}

TYPED_TEST(ReentryTimingTest, DestroyFromItsOwnCallbackReleasesEverythingAndEndsTheWorker) {
    for (Driver driver : {kWorker, kTimerExpired}) {
        const ResourceBaseline baseline;
        auto* timer = new TypeParam(false);
        PassRecords::reset();
        gDestroys = timer;
        if (driver == kTimerExpired) {
            // A worker waits meanwhile: the destructor must end and join it.
            Hit far(clockOf<TypeParam>());
            ASSERT_GT(timer->startTimer(60000, &Hit::callback, &far), 0);
            waitArmed(*timer);
        }
        placeDue(*timer, {{&destroyOwnTimer, nullptr}, {&noteRecord, &gB}, {&noteRecord, &gC}});
        if (driver == kTimerExpired) {
            EXPECT_EQ(0, timer->TimerExpired());
        } else {
            Hit kick(clockOf<TypeParam>());
            ASSERT_GT(timer->startTimer(60000, &Hit::callback, &kick), 0);
        }
        ASSERT_TRUE(eventually([] { return gDestroys == nullptr; })) << logcap::dump();
        EXPECT_TRUE(logcap::waitFor(I, "Exiting Timer thread")) << logcap::dump();
        baseline.expectNothingLeft();
        EXPECT_EQ((std::vector<char>{'a'}), PassRecords::seen()) << "driver " << driver;
        logcap::clear();
    }
}

// The worker's name, read from a callback that runs on it.
std::mutex gCommMutex;
std::string gWorkerComm;  // guarded by gCommMutex
void readOwnComm(void*) {
    std::lock_guard<std::mutex> lock(gCommMutex);
    gWorkerComm = threadComm(gettid());
}
std::string workerComm() {
    std::lock_guard<std::mutex> lock(gCommMutex);
    return gWorkerComm;
}

TYPED_TEST(ReentryTimingTest, DumpFromACallbackAndTheWorkersName) {
    TypeParam timer(false);
    ASSERT_GT(timer.startTimer(0, &readOwnComm, nullptr), 0);
    ASSERT_TRUE(eventually([] { return !workerComm().empty(); })) << logcap::dump();
    EXPECT_EQ("fp_timer", workerComm());
    EXPECT_NE(threadComm(getpid()), workerComm());

    static DumpCapture* capture;
    static Timer* dumped;
    DumpCapture text;
    capture = &text;
    dumped = &timer;
    int later = 0;
    ASSERT_GT(timer.startTimer(30000, &Hit::callback, &later), 0);
    ASSERT_GT(timer.startTimer(
                      1, [](void*) { capture->of(dumped); }, nullptr),
              0);
    ASSERT_TRUE(eventually([&] { return !text.text().empty(); }, within(1))) << logcap::dump();
    EXPECT_NE(std::string::npos, text.text().find("worker: running")) << text.text();
    EXPECT_NE(std::string::npos, text.text().find("pending: 1 ")) << text.text();
    EXPECT_NE(std::string::npos, text.text().find(pointerText(&later))) << text.text();
    timer.stopTimer(&later);
}

// A callback of one timer that calls another timer whose own callback runs
// on its worker meanwhile: the call takes that timer's lock, so it waits for
// the callback, whose pass holds it.
struct CrossTimerCall {
    enum Call { kStart, kStop, kDump };
    Call call = kStart;
    Timer* other = nullptr;  // B, whose callback waits at the gate
    std::mutex mutex;
    std::condition_variable opened;
    bool gateOpen = false;  // guarded by mutex
    std::atomic<bool> otherEntered{false};
    std::atomic<bool> otherFinished{false};
    std::atomic<bool> callReturned{false};
    std::atomic<bool> returnedWhileOtherRan{false};
    int marker = 0;

    void openGate() {
        std::lock_guard<std::mutex> lock(mutex);
        gateOpen = true;
        opened.notify_all();
    }
    // B's callback: leaves a record on B for the stop to remove, then holds
    // B's pass until the gate opens.
    static void waitAtGate(void* self) {
        auto* c = static_cast<CrossTimerCall*>(self);
        c->other->startTimer(60000, &Hit::callback, &c->marker);
        c->otherEntered = true;
        std::unique_lock<std::mutex> lock(c->mutex);
        c->opened.wait_for(lock, std::chrono::seconds(30), [c] { return c->gateOpen; });
        c->otherFinished = true;
    }
    // A's callback: one call on B.
    static void callOther(void* self) {
        auto* c = static_cast<CrossTimerCall*>(self);
        DumpCapture capture;
        switch (c->call) {
            case kStart: c->other->startTimer(60000, &Hit::callback, &c->marker); break;
            case kStop: c->other->stopTimer(&c->marker); break;
            case kDump: capture.of(c->other); break;
        }
        c->returnedWhileOtherRan = !c->otherFinished;
        c->callReturned = true;
    }
};

TEST(ReentryOtherTimer, CallFromACallbackWaitsForTheOtherTimersRunningCallback) {
    struct Case {
        CrossTimerCall::Call call;
        size_t pendingOnB;  // afterwards: the record B's callback left, and the start's
    } cases[] = {
            {CrossTimerCall::kStart, 2}, {CrossTimerCall::kStop, 0}, {CrossTimerCall::kDump, 1}};
    for (const Case& k : cases) {
        AlarmProbe a(false);
        NonAlarmProbe b(false);
        CrossTimerCall c;
        c.call = k.call;
        c.other = &b;
        ASSERT_GT(b.startTimer(0, &CrossTimerCall::waitAtGate, &c), 0);
        ASSERT_TRUE(eventually([&] { return c.otherEntered.load(); })) << logcap::dump();
        ASSERT_GT(a.startTimer(0, &CrossTimerCall::callOther, &c), 0);
        // A call that took B's lock cannot return before the gate opens; one
        // that skipped it returns at once, and is given time to.
        eventually([&] { return c.callReturned.load(); }, milliseconds(500));
        c.openGate();
        ASSERT_TRUE(eventually([&] { return c.callReturned.load(); })) << logcap::dump();
        EXPECT_FALSE(c.returnedWhileOtherRan)
                << "call " << k.call << " on B ran while B's callback held B's lock";
        EXPECT_EQ(k.pendingOnB, b.pending()) << "call " << k.call;
        b.stopTimer(&c.marker);
    }
}

// A callback of A that runs B's dispatch itself (a subclass may call another
// timer's TimerExpired), so that B's pass runs inside A's, on A's worker. A
// call from B's callbacks on A must find A's pass further out, since the
// thread holds A's lock; one on B must reach B's records only.
struct NestedPasses {
    enum Act { kStopOuter, kStopInner, kSingleStartInner, kDestroyInner };
    Act act = kStopOuter;
    CallLog log;
    NonAlarmProbe* outer = nullptr;
    std::unique_ptr<AlarmProbe> inner;  // null once destroyed
    int shared = 0;                     // the data of a record on each timer
    int stopped = 0;                    // the data of the record on A that kStopOuter stops
    bool succeeded = false;             // whether the act's call did

    static NestedPasses* current;
    static void outerRunsInner(void*) {
        current->log.add(1);
        current->inner->TimerExpired();
    }
    static void outerStopped(void*) { current->log.add(2); }
    static void outerShared(void*) { current->log.add(3); }
    static void innerActs(void*) {
        NestedPasses& n = *current;
        n.log.add(10);
        switch (n.act) {
            case kStopOuter: n.succeeded = n.outer->stopTimer(&n.stopped) == 0; break;
            case kStopInner: n.succeeded = n.inner->stopTimer(&n.shared) == 0; break;
            case kSingleStartInner:
                n.succeeded = n.inner->startTimerSingle(60000, &innerLast, nullptr) != -1;
                break;
            case kDestroyInner:
                n.inner.reset();
                n.succeeded = true;
                break;
        }
    }
    static void innerShared(void*) { current->log.add(11); }
    static void innerLast(void*) { current->log.add(12); }
};
NestedPasses* NestedPasses::current = nullptr;

// On virtual time: all six records are due at one expiry and A's descriptor
// fires first (made first). A callback stuck on a lock makes the kit abort
// after 10 s of real time, so the test needs no bound of its own.
TEST(ReentryOtherTimer, CallsFromANestedPassReachOnlyTheirOwnTimersRecords) {
    struct Case {
        const char* name;
        NestedPasses::Act act;
        std::vector<int> ran;  // A's records are 1 to 3, B's 10 to 12
    } cases[] = {
            // B's rest runs; A's stopped record does not, the rest of A's pass does.
            {"stop on A", NestedPasses::kStopOuter, {1, 10, 11, 12, 3}},
            // B's record with the shared data is stopped, A's is not.
            {"stop on B", NestedPasses::kStopInner, {1, 10, 12, 2, 3}},
            // Replacing or destroying B drops B's pass alone.
            {"single start on B", NestedPasses::kSingleStartInner, {1, 10, 2, 3}},
            {"destroy B", NestedPasses::kDestroyInner, {1, 10, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualTime time;
        NestedPasses n;
        NestedPasses::current = &n;
        n.act = c.act;
        NonAlarmProbe outer(false);
        n.outer = &outer;
        n.inner = std::make_unique<AlarmProbe>(false);
        ASSERT_NE(-1, outer.startTimer(1000, &NestedPasses::outerRunsInner, nullptr));
        ASSERT_NE(-1, outer.startTimer(1000, &NestedPasses::outerStopped, &n.stopped));
        ASSERT_NE(-1, outer.startTimer(1000, &NestedPasses::outerShared, &n.shared));
        ASSERT_NE(-1, n.inner->startTimer(1000, &NestedPasses::innerActs, nullptr));
        ASSERT_NE(-1, n.inner->startTimer(1000, &NestedPasses::innerShared, &n.shared));
        ASSERT_NE(-1, n.inner->startTimer(1000, &NestedPasses::innerLast, nullptr));
        time.advance(1000);
        std::vector<int> ran;
        for (const LoggedCall& call : n.log.take()) ran.push_back(call.tag);
        EXPECT_EQ(c.ran, ran);
        EXPECT_TRUE(n.succeeded);
        EXPECT_EQ(0u, outer.pending());
        if (n.inner != nullptr) {
            EXPECT_EQ(c.act == NestedPasses::kSingleStartInner ? 1u : 0u, n.inner->pending());
        }
    }
}

// A's callback drives B's dispatch, then calls A itself: once B's pass has
// ended the thread still runs A's pass and holds A's lock, so the call must
// go through that pass, as any call from A's callback does, and not take the
// lock again.
struct AfterNestedPass {
    enum Act { kStop, kSingleStart, kListStart, kDump };
    Act act = kStop;
    CallLog log;
    NonAlarmProbe* outer = nullptr;
    AlarmProbe* inner = nullptr;
    int stopped = 0;  // the data of A's second record, which kStop stops
    int64_t result = 0;
    DumpCapture dumped;

    static AfterNestedPass* current;
    static void outerFirst(void*) {
        AfterNestedPass& n = *current;
        n.log.add(1);
        EXPECT_EQ(0, n.inner->TimerExpired());
        switch (n.act) {
            case kStop: n.result = n.outer->stopTimer(&n.stopped); break;
            case kSingleStart: n.result = n.outer->startTimerSingle(60000, &later, nullptr); break;
            case kListStart: n.result = n.outer->startTimerList(1000, &later, nullptr); break;
            case kDump: n.result = n.dumped.of(n.outer).empty() ? -1 : 0; break;
        }
    }
    static void outerSecond(void*) { current->log.add(2); }
    static void outerThird(void*) { current->log.add(3); }
    static void innerRuns(void*) { current->log.add(10); }
    static void later(void*) { current->log.add(4); }
};
AfterNestedPass* AfterNestedPass::current = nullptr;

// On virtual time, as above: a call that took A's lock again would hang A's
// worker, and the kit aborts after 10 s of real time.
TEST(ReentryOtherTimer, TheOuterCallbackStillRunsItsPassAfterANestedOne) {
    struct Case {
        const char* name;
        AfterNestedPass::Act act;
        std::vector<int> ran;  // A's records 1 to 3 (4: a start's), B's 10
        size_t pendingOnA;
    } cases[] = {
            // The stop reaches A's record still to come in this pass.
            {"stop", AfterNestedPass::kStop, {1, 10, 3}, 0},
            // The single start replaces the rest of A's pass.
            {"single start", AfterNestedPass::kSingleStart, {1, 10}, 1},
            // The list start leaves it, and its record runs a second later.
            {"list start", AfterNestedPass::kListStart, {1, 10, 2, 3, 4}, 1},
            {"dump", AfterNestedPass::kDump, {1, 10, 2, 3}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualTime time;
        AfterNestedPass n;
        AfterNestedPass::current = &n;
        n.act = c.act;
        NonAlarmProbe outer(false);
        AlarmProbe inner(false);
        n.outer = &outer;
        n.inner = &inner;
        ASSERT_NE(-1, outer.startTimer(1000, &AfterNestedPass::outerFirst, nullptr));
        ASSERT_NE(-1, outer.startTimer(1000, &AfterNestedPass::outerSecond, &n.stopped));
        ASSERT_NE(-1, outer.startTimer(1000, &AfterNestedPass::outerThird, nullptr));
        ASSERT_NE(-1, inner.startTimer(1000, &AfterNestedPass::innerRuns, nullptr));
        time.advance(1000);
        EXPECT_NE(-1, n.result);
        EXPECT_EQ(c.pendingOnA, outer.pending()) << "once A's pass has ended";
        time.advance(1000);
        std::vector<int> ran;
        for (const LoggedCall& call : n.log.take()) ran.push_back(call.tag);
        EXPECT_EQ(c.ran, ran);
        if (c.act == AfterNestedPass::kDump) {
            EXPECT_NE(std::string::npos, n.dumped.text().find("  worker: running\n"))
                    << n.dumped.text();
        }
    }
}

}  // namespace
}  // namespace fpt_test
