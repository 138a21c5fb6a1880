// Callbacks of different timers that call each other. A callback holds its
// own timer's lock, so when A's callback calls B while B's callback calls A
// (or a longer ring), one of the calls would close a cycle of waits: that one
// fails at once, the others wait and go through. Calls that close no cycle
// wait as before.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "log_capture.h"
#include "service_view.h"
#include "timer_probe.h"

namespace fpt_test {
namespace {

using std::chrono::milliseconds;

// A deadlock never lets `done` hold, and the timers could then not be
// destroyed either: the test fails and the process ends, rather than wait for
// the harness's time-out.
template <class Pred>
void awaitOrEnd(Pred done, const char* what) {
    if (eventually(done, std::chrono::seconds(30))) return;
    ADD_FAILURE() << what << ": nothing after 30 s, the callbacks are deadlocked\n"
                  << logcap::dump();
    static_cast<void>(fflush(stdout));
    _exit(1);
}

enum Call { kStart, kStop, kDump };
const char* nameOf(Call call) {
    switch (call) {
        case kStart: return "startTimerList";
        case kStop: return "stopTimer";
        case kDump: return "dump";
    }
    return "?";
}

constexpr char kNotDumped[] =
        "not dumped: the timer is held by a callback waiting for this thread\n";

struct Ring;

// One timer of a ring and what its callback does to the next timer.
struct Member {
    Ring* ring = nullptr;
    Timer* next = nullptr;
    Call call = kStart;
    char marker = 0;      // data of a long record on `next`, for the stop
    Hit started;          // what the start on `next` runs
    bool failed = false;  // the call's result was a failure
    std::string dumped;
    std::atomic<bool> returned{false};

    static void callback(void* self);
};

// Timers whose callbacks each call the next timer once every callback of the
// ring has started, so that all the calls meet.
struct Ring {
    std::vector<std::unique_ptr<Timer>> timers;
    std::vector<std::unique_ptr<Member>> members;
    std::atomic<size_t> entered{0};
};

void Member::callback(void* self) {
    auto* m = static_cast<Member*>(self);
    m->ring->entered.fetch_add(1);
    // Bounded, so that a ring whose other callbacks never start fails the
    // test instead of holding this timer for ever.
    eventually([m] { return m->ring->entered.load() == m->ring->members.size(); });
    switch (m->call) {
        case kStart: m->failed = m->next->startTimer(1, &Hit::callback, &m->started) == -1; break;
        case kStop: m->failed = m->next->stopTimer(&m->marker) == -1; break;
        case kDump: {
            DumpCapture capture;
            m->dumped = capture.of(m->next);
            m->failed = m->dumped == kNotDumped;
            break;
        }
    }
    m->returned = true;
}

// Builds a ring of the calls, alternating the variants, each timer with a
// long record for a stop to remove, then starts the meeting callbacks.
void startRing(Ring* ring, const std::vector<Call>& calls) {
    for (size_t i = 0; i < calls.size(); ++i) {
        if (i % 2 == 0) {
            ring->timers.emplace_back(new NonAlarmProbe(false));
        } else {
            ring->timers.emplace_back(new AlarmProbe(false));
        }
        ring->members.emplace_back(new Member);
    }
    for (size_t i = 0; i < calls.size(); ++i) {
        Member& m = *ring->members[i];
        m.ring = ring;
        m.next = ring->timers[(i + 1) % calls.size()].get();
        m.call = calls[i];
        m.started.clock = i % 2 == 0 ? &Timer::getBootTimeMs : &Timer::getMonotonicTimeMs;
        ASSERT_GT(m.next->startTimer(60000, &Hit::callback, &m.marker), 0);
    }
    for (size_t i = 0; i < calls.size(); ++i) {
        ASSERT_GT(ring->timers[i]->startTimer(1, &Member::callback, ring->members[i].get()), 0);
    }
}

// Whether a record with `data` is pending on `timer`.
bool pendingOn(Timer* timer, void* data) {
    DumpCapture capture;
    return capture.of(timer).find("data " + pointerText(data) + ",") != std::string::npos;
}

class CrossTimerCycleTiming : public TimerTest,
                              public ::testing::WithParamInterface<std::vector<Call>> {};

TEST_P(CrossTimerCycleTiming, TheCallThatClosesTheCycleFailsAndTheOthersGoThrough) {
    Ring ring;
    startRing(&ring, GetParam());
    if (HasFatalFailure()) return;
    awaitOrEnd(
            [&] {
                for (auto& m : ring.members)
                    if (!m->returned.load()) return false;
                return true;
            },
            "the ring's calls");
    size_t failures = 0;
    for (size_t i = 0; i < ring.members.size(); ++i) {
        Member& m = *ring.members[i];
        failures += m.failed ? 1 : 0;
        // What the call did, or, failed, left alone on the next timer.
        switch (m.call) {
            case kStart:
                if (!m.failed) {
                    EXPECT_TRUE(m.started.waitCalled(within(1))) << "member " << i;
                }
                break;
            case kStop: EXPECT_EQ(m.failed, pendingOn(m.next, &m.marker)) << "member " << i; break;
            case kDump:
                if (!m.failed) {
                    EXPECT_NE(std::string::npos, m.dumped.find("  worker: running\n"))
                            << "member " << i << ":\n"
                            << m.dumped;
                }
                break;
        }
        const std::vector<std::string> logged =
                logcap::withPrefix(E, std::string(nameOf(m.call)) + ": not waiting for timer ");
        if (m.failed) {
            const std::string expected = std::string(nameOf(m.call)) + ": not waiting for timer " +
                                         pointerText(m.next) +
                                         ", held by a callback waiting for this thread";
            EXPECT_EQ(1, std::count(logged.begin(), logged.end(), expected))
                    << "member " << i << "\n"
                    << logcap::dump();
        }
    }
    EXPECT_EQ(1u, failures) << "one call closes the cycle; the others wait\n" << logcap::dump();
    EXPECT_EQ(1u, logcap::withPrefix(E, "startTimerList: not waiting").size() +
                          logcap::withPrefix(E, "stopTimer: not waiting").size() +
                          logcap::withPrefix(E, "dump: not waiting").size())
            << logcap::dump();
    // A failed start ran nothing: its callback had the others' time to come.
    for (auto& m : ring.members) {
        if (m->call == kStart && m->failed) {
            EXPECT_EQ(0, m->started.calls.load());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
        , CrossTimerCycleTiming,
        ::testing::Values(std::vector<Call>{kStart, kStart}, std::vector<Call>{kStop, kStop},
                          std::vector<Call>{kDump, kDump}, std::vector<Call>{kStart, kStop},
                          std::vector<Call>{kStop, kDump}, std::vector<Call>{kDump, kStart},
                          std::vector<Call>{kStop, kStart, kDump}),
        [](const ::testing::TestParamInfo<std::vector<Call>>& info) {
            std::string name = info.param.size() == 2 ? "Pair" : "Ring";
            for (Call call : info.param)
                name += call == kStart ? "Start" : call == kStop ? "Stop" : "Dump";
            return name;
        });

// A's callback stops a record on B while B's lock is held by a thread that
// waits for no lock of A's: no cycle, so the stop waits, then goes through.
struct StopOnB {
    Timer* b = nullptr;
    char marker = 0;
    std::atomic<bool> returned{false};
    std::atomic<int> result{1};
    static void callback(void* self) {
        auto* s = static_cast<StopOnB*>(self);
        s->result = s->b->stopTimer(&s->marker);
        s->returned = true;
    }
};

// B's callback stops a record on C, whose lock the test holds.
struct StopOnC {
    Timer* c = nullptr;
    char marker = 0;
    std::atomic<bool> entered{false};
    static void callback(void* self) {
        auto* s = static_cast<StopOnC*>(self);
        s->entered = true;
        s->c->stopTimer(&s->marker);
    }
};

// Holds a timer's lock on a thread of its own, as a long call of another
// thread's would, until released. A thread of its own, so that no thread
// takes a timer lock while holding it: ThreadSanitizer would report the test's
// lock order, not the library's.
class LockHolder {
  public:
    explicit LockHolder(pthread_mutex_t* lock)
        : mThread([this, lock] {
              pthread_mutex_lock(lock);
              mHeld = true;
              std::unique_lock<std::mutex> guard(mMutex);
              mChanged.wait(guard, [this] { return mReleased; });
              pthread_mutex_unlock(lock);
          }) {
        awaitOrEnd([this] { return mHeld.load(); }, "the lock holder");
    }
    ~LockHolder() { release(); }
    void release() {
        if (!mThread.joinable()) return;
        {
            std::lock_guard<std::mutex> guard(mMutex);
            mReleased = true;
        }
        mChanged.notify_all();
        mThread.join();
    }

  private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mReleased = false;  // guarded by mMutex
    std::atomic<bool> mHeld{false};
    std::thread mThread;  // last: it uses the members above
};

TEST(CrossTimerNoCycleTiming, ACallWaitsWhileTheHolderWaitsForNoLockOfTheCaller) {
    enum Holder { kOrdinaryThread, kCallbackWaitingForAThirdTimer };
    for (Holder holder : {kOrdinaryThread, kCallbackWaitingForAThirdTimer}) {
        SCOPED_TRACE(holder == kOrdinaryThread ? "B held by an ordinary thread"
                                               : "B held by its callback, waiting for C");
        logcap::clear();
        NonAlarmProbe a(false), c(false);
        AlarmProbe b(false);
        StopOnB onB;
        onB.b = &b;
        StopOnC onC;
        onC.c = &c;
        ASSERT_GT(b.startTimer(60000, &Hit::callback, &onB.marker), 0);
        ASSERT_GT(c.startTimer(60000, &Hit::callback, &onC.marker), 0);
        std::unique_ptr<LockHolder> held;
        if (holder == kOrdinaryThread) {
            held = std::make_unique<LockHolder>(&b.mLock);
        } else {
            held = std::make_unique<LockHolder>(&c.mLock);
            ASSERT_GT(b.startTimer(1, &StopOnC::callback, &onC), 0);
            awaitOrEnd([&] { return onC.entered.load(); }, "B's callback");
        }
        ASSERT_GT(a.startTimer(1, &StopOnB::callback, &onB), 0);
        std::this_thread::sleep_for(milliseconds(1500));
        EXPECT_FALSE(onB.returned.load()) << "the stop did not wait for B's lock";
        held->release();
        awaitOrEnd([&] { return onB.returned.load(); }, "A's callback");
        EXPECT_EQ(0, onB.result.load());
        EXPECT_FALSE(pendingOn(&b, &onB.marker));
        EXPECT_TRUE(logcap::withPrefix(E, "").empty()) << logcap::dump();
    }
}

// A cycle through a pass further out: A's callback drives B's dispatch
// (TimerExpired), and B's callback stops a record on C while C's callback
// stops one on A. The thread running B's callback holds A's lock through the
// outer pass, so the two calls close a cycle whichever waits first: one
// fails, the other waits for it and goes through.
struct OuterPassCycle {
    NonAlarmProbe* a = nullptr;
    NonAlarmProbe* c = nullptr;
    AlarmProbe* b = nullptr;
    char onA = 0, onC = 0;  // data of the long records the calls stop
    std::atomic<bool> innerEntered{false}, cEntered{false};
    std::atomic<bool> innerGo{false}, cGo{false};
    std::atomic<bool> innerReturned{false}, cReturned{false};
    std::atomic<int> innerResult{1}, cResult{1};

    static void outerRunsB(void* self) {
        auto* o = static_cast<OuterPassCycle*>(self);
        EXPECT_EQ(0, o->b->TimerExpired());
    }
    // B's callback, inside A's pass.
    static void innerStopsOnC(void* self) {
        auto* o = static_cast<OuterPassCycle*>(self);
        o->innerEntered = true;
        eventually([o] { return o->innerGo.load(); });
        o->innerResult = o->c->stopTimer(&o->onC);
        o->innerReturned = true;
    }
    static void cStopsOnA(void* self) {
        auto* o = static_cast<OuterPassCycle*>(self);
        o->cEntered = true;
        eventually([o] { return o->cGo.load(); });
        o->cResult = o->a->stopTimer(&o->onA);
        o->cReturned = true;
    }
};

TEST(CrossTimerOuterPassCycleTiming, ACycleThroughAnOuterPassFailsOneCallWhicheverWaitsFirst) {
    for (bool innerFirst : {true, false}) {
        SCOPED_TRACE(innerFirst ? "B's callback waits first" : "C's callback waits first");
        logcap::clear();
        NonAlarmProbe a(false), c(false);
        AlarmProbe b(false);
        OuterPassCycle o;
        o.a = &a;
        o.b = &b;
        o.c = &c;
        ASSERT_GT(a.startTimer(60000, &Hit::callback, &o.onA), 0);
        ASSERT_GT(c.startTimer(60000, &Hit::callback, &o.onC), 0);
        // B's record is due already and B has no worker: only A's callback
        // dispatches it.
        pthread_mutex_lock(&b.mLock);
        b.mTimeouts.push_back(
                new TimeoutData{b.getTimeMs() - 1, &o, &OuterPassCycle::innerStopsOnC});
        pthread_mutex_unlock(&b.mLock);
        ASSERT_GT(a.startTimer(1, &OuterPassCycle::outerRunsB, &o), 0);
        ASSERT_GT(c.startTimer(1, &OuterPassCycle::cStopsOnA, &o), 0);
        awaitOrEnd([&] { return o.innerEntered.load() && o.cEntered.load(); }, "the callbacks");
        // The first call is given time to reach its wait before the second
        // comes; if it has not, the other order is tested, with the same results.
        (innerFirst ? o.innerGo : o.cGo) = true;
        std::this_thread::sleep_for(milliseconds(500));
        (innerFirst ? o.cGo : o.innerGo) = true;
        awaitOrEnd([&] { return o.innerReturned.load() && o.cReturned.load(); }, "the calls");
        const bool innerFailed = o.innerResult == -1;
        const bool cFailed = o.cResult == -1;
        EXPECT_NE(innerFailed, cFailed) << "one call closes the cycle; the other waits\n"
                                        << logcap::dump();
        EXPECT_EQ(innerFailed ? -1 : 0, o.innerResult.load());
        EXPECT_EQ(cFailed ? -1 : 0, o.cResult.load());
        // The failed stop left its record; the other removed its own.
        EXPECT_EQ(innerFailed, pendingOn(&c, &o.onC));
        EXPECT_EQ(cFailed, pendingOn(&a, &o.onA));
        const std::vector<std::string> logged = logcap::withPrefix(E, "stopTimer: not waiting");
        ASSERT_EQ(1u, logged.size()) << logcap::dump();
        EXPECT_EQ("stopTimer: not waiting for timer " + pointerText(innerFailed ? o.c : o.a) +
                          ", held by a callback waiting for this thread",
                  logged[0]);
    }
}

// --- Rings through a destructor ----------------------------------------------
//
// A destructor from a callback waits for the other timer's lock and then for
// its worker, and cannot fail. Where its wait closes a ring, a call already
// waiting in the ring gives up instead; where a call closes it, that call
// fails as any would. Either way exactly one call fails, and the destructor
// returns. Each member's callback makes its move only when the test says so,
// and the test goes on only once the member waits in the library (its thread
// asleep in the kernel: nothing else of the test or of the library sleeps
// then), so every order of arrival below is the one it names.

// Whether thread `tid` of this process sleeps in the kernel.
bool asleep(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) return false;
    char text[512] = {};
    const size_t length = fread(text, 1, sizeof(text) - 1, file);
    fclose(file);
    // The state follows the command name's closing parenthesis.
    const char* close = strrchr(text, ')');
    return length > 0 && close != nullptr && close[1] == ' ' && close[2] == 'S';
}

// A timer whose worker a caller may end while the timer stays, and whose due
// records another thread may dispatch: a subclass's use of the library.
struct JoinSubject : NonAlarmProbe {
    using NonAlarmProbe::NonAlarmProbe;
    using Timer::shutdownWorker;
};

enum Move { kStartNext, kDestroyNext, kHoldUntilReleased, kEndWorkerOfNext, kDispatchNext };

struct RingMember {
    Move move = kStartNext;
    Timer* next = nullptr;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> entered{false};  // its callback runs, its timer's lock held
    std::atomic<bool> go{false};       // the test's word to make its move
    std::atomic<bool> moving{false};   // it is about to call the library
    std::atomic<bool> returned{false};
    std::atomic<bool> failed{false};
    Hit started;  // what its start on `next` runs

    static void callback(void* self) {
        auto* m = static_cast<RingMember*>(self);
        m->tid = static_cast<pid_t>(syscall(SYS_gettid));
        m->entered = true;
        awaitOrEnd([m] { return m->go.load(); }, "the test's word");
        m->moving = true;
        switch (m->move) {
            case kStartNext:
                m->failed = m->next->startTimer(60000, &Hit::callback, &m->started) == -1;
                break;
            case kDestroyNext: delete m->next; break;
            case kHoldUntilReleased: break;
            case kEndWorkerOfNext: static_cast<JoinSubject*>(m->next)->shutdownWorker(); break;
            case kDispatchNext:
                m->failed = static_cast<JoinSubject*>(m->next)->TimerExpired() == -1;
                break;
        }
        m->returned = true;
    }
};

// Timers whose callbacks each make `moves[i]` on the next timer, in the order
// `arrivals`; member i's timer is timers[i], its move acts on timers[i + 1].
class DestroyRing {
  public:
    explicit DestroyRing(const std::vector<Move>& moves) : mMembers(moves.size()) {
        for (size_t i = 0; i < moves.size(); ++i) {
            mTimers.push_back(i % 2 == 0 ? static_cast<Timer*>(new NonAlarmTimer(false))
                                         : static_cast<Timer*>(new AlarmTimer(false)));
        }
        for (size_t i = 0; i < moves.size(); ++i) {
            mMembers[i].move = moves[i];
            mMembers[i].next = mTimers[(i + 1) % moves.size()];
            mMembers[i].started.clock =
                    i % 2 == 0 ? &Timer::getBootTimeMs : &Timer::getMonotonicTimeMs;
        }
    }
    ~DestroyRing() {
        for (size_t i = 0; i < mTimers.size(); ++i) {
            if (!destroyed(i)) delete mTimers[i];
        }
    }

    // Every callback runs, each holding its timer's lock.
    void enter() {
        for (size_t i = 0; i < mMembers.size(); ++i) {
            ASSERT_GT(mTimers[i]->startTimer(1, &RingMember::callback, &mMembers[i]), 0);
        }
        for (RingMember& m : mMembers) awaitOrEnd([&m] { return m.entered.load(); }, "callbacks");
    }
    // Member i makes its move; `waits`: it is to wait in the library, and the
    // test goes on once it does.
    void arrive(size_t i, bool waits) {
        RingMember& m = mMembers[i];
        m.go = true;
        awaitOrEnd([&m] { return m.moving.load(); }, "a member's move");
        if (waits) awaitOrEnd([&m] { return !m.returned && asleep(m.tid); }, "a member's wait");
    }
    void awaitAll() {
        for (RingMember& m : mMembers) awaitOrEnd([&m] { return m.returned.load(); }, "the ring");
    }
    // Whether timer `timer` is gone: the member before it destroyed it.
    bool destroyed(size_t timer) const {
        const RingMember& before = mMembers[(timer + mMembers.size() - 1) % mMembers.size()];
        return before.move == kDestroyNext && before.returned;
    }
    RingMember& member(size_t i) { return mMembers[i]; }
    Timer* timer(size_t i) { return mTimers[i]; }
    size_t size() const { return mMembers.size(); }

  private:
    std::vector<Timer*> mTimers;
    std::vector<RingMember> mMembers;
};

struct RingCase {
    const char* name;
    std::vector<Move> moves;
    std::vector<size_t> arrivals;  // members in the order they make their moves
    size_t fails;                  // the member whose call fails
};

void PrintTo(const RingCase& c, std::ostream* out) { *out << c.name; }

class CrossTimerDestroyRingTiming : public TimerTest,
                                    public ::testing::WithParamInterface<RingCase> {};

TEST_P(CrossTimerDestroyRingTiming, OneCallFailsAndTheDestructorReturns) {
    const RingCase& c = GetParam();
    DestroyRing ring(c.moves);
    ring.enter();
    if (HasFatalFailure()) return;
    for (size_t k = 0; k < c.arrivals.size(); ++k) {
        // All but the last wait; the last closes the ring and it unwinds.
        ring.arrive(c.arrivals[k], k + 1 < c.arrivals.size());
    }
    ring.awaitAll();
    size_t failures = 0;
    for (size_t i = 0; i < ring.size(); ++i) {
        RingMember& m = ring.member(i);
        if (m.move != kStartNext) continue;
        failures += m.failed ? 1 : 0;
        EXPECT_EQ(i == c.fails, m.failed.load()) << "member " << i << "\n" << logcap::dump();
        if (!m.failed) {
            EXPECT_TRUE(pendingOn(m.next, &m.started)) << "member " << i << ": its start is lost";
        }
    }
    EXPECT_EQ(1u, failures) << logcap::dump();
    const std::string expected = "startTimerList: not waiting for timer " +
                                 pointerText(ring.member(c.fails).next) +
                                 ", held by a callback waiting for this thread";
    EXPECT_EQ(std::vector<std::string>{expected}, logcap::withPrefix(E, ""));
}

// Member 0 destroys timer 1; the others start on the next timer, the last
// on timer 0.
INSTANTIATE_TEST_SUITE_P(
        , CrossTimerDestroyRingTiming,
        ::testing::Values(
                // B's callback calls A while A's destroys B.
                RingCase{"DirectDestructorFirst", {kDestroyNext, kStartNext}, {0, 1}, 1},
                RingCase{"DirectDestructorLast", {kDestroyNext, kStartNext}, {1, 0}, 1},
                // A's callback destroys B; B's calls C; C's calls A.
                RingCase{"ThroughAThirdDestructorFirst",
                         {kDestroyNext, kStartNext, kStartNext},
                         {0, 1, 2},
                         2},
                RingCase{"ThroughAThirdDestructorMiddle",
                         {kDestroyNext, kStartNext, kStartNext},
                         {1, 0, 2},
                         2},
                RingCase{"ThroughAThirdDestructorLast",
                         {kDestroyNext, kStartNext, kStartNext},
                         {1, 2, 0},
                         1},
                RingCase{"ThroughAThirdDestructorLastOtherOrder",
                         {kDestroyNext, kStartNext, kStartNext},
                         {2, 1, 0},
                         1}),
        [](const ::testing::TestParamInfo<RingCase>& info) { return info.param.name; });

// A wall-clock step while a call of such a ring waits: the network sets a
// device's clock, forward or back, at any moment. The call looks at whether
// to give up between slices of 10 ms, and a step must neither stretch a slice
// (back: the ring would stand for as long as the step) nor shrink it to
// nothing (forward: the call would spin instead of sleeping). The library
// reads the real-time clock `ns` off the kernel's, as a reading taken just
// before the kernel's clock was stepped by -ns.
struct ClockStep {
    const char* name;
    int64_t ns;
};

void PrintTo(const ClockStep& c, std::ostream* out) { *out << c.name; }

class CrossTimerClockStepTiming : public TimerTest,
                                  public ::testing::WithParamInterface<ClockStep> {};

TEST_P(CrossTimerClockStepTiming, AWaitingCallSleepsInSlicesAndGivesUpWhenTheRingCloses) {
    constexpr int64_t kSliceMs = 10;
    fault::stepRealTimeForLibrary(GetParam().ns);
    // Member 1's callback starts timer 0, whose lock member 0's callback holds.
    DestroyRing ring({kDestroyNext, kStartNext});
    ring.enter();
    if (HasFatalFailure()) return;
    RingMember& caller = ring.member(1);
    caller.go = true;
    awaitOrEnd([&caller] { return caller.moving.load(); }, "the call");
    std::this_thread::sleep_for(milliseconds(3 * kSliceMs));

    // Meanwhile only the waiting call reads the library's clocks, once a
    // slice, and a slice lasts at least its length: a bound that load only
    // makes easier to keep (the counts are read inside the span measured;
    // the slack is for a slice begun before it and a count held up).
    const auto from = std::chrono::steady_clock::now();
    const uint64_t readsBefore = fault::libraryClockReads();
    std::this_thread::sleep_for(milliseconds(300));
    const uint64_t reads = fault::libraryClockReads() - readsBefore;
    const int64_t watchedMs =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - from)
                    .count();
    EXPECT_FALSE(caller.returned.load()) << "the call did not wait";
    EXPECT_LE(reads, static_cast<uint64_t>(watchedMs / kSliceMs + 3))
            << "the waiting call read the clock " << reads << " times in " << watchedMs
            << " ms: its slices are shorter than " << kSliceMs << " ms";

    // Member 0's callback destroys timer 1, which closes the ring: the call
    // gives up at the end of its slice and the ring unwinds.
    ring.member(0).go = true;
    if (!eventually([&] { return ring.member(0).returned && caller.returned; },
                    milliseconds(kSliceMs + kSchedulingSlackMs))) {
        ADD_FAILURE() << "the ring still stands " << kSliceMs + kSchedulingSlackMs
                      << " ms after it closed: the waiting call's slice outlasts it\n"
                      << logcap::dump();
        static_cast<void>(fflush(stdout));
        _exit(1);
    }
    EXPECT_TRUE(caller.failed.load()) << logcap::dump();
    const std::string expected = "startTimerList: not waiting for timer " +
                                 pointerText(ring.timer(0)) +
                                 ", held by a callback waiting for this thread";
    EXPECT_EQ(std::vector<std::string>{expected}, logcap::withPrefix(E, ""));
}

INSTANTIATE_TEST_SUITE_P(
        , CrossTimerClockStepTiming,
        ::testing::Values(ClockStep{"SteppedBackAnHour", 3600LL * 1000 * 1000 * 1000},
                          ClockStep{"SteppedForwardAnHour", -3600LL * 1000 * 1000 * 1000}),
        [](const ::testing::TestParamInfo<ClockStep>& info) { return info.param.name; });

// A ring through a teardown's join. A's callback ends B's worker, which needs
// B's lock to end; meanwhile C's callback dispatches B's due record on C's
// worker (a subclass's TimerExpired), which holds B's lock for the record's
// callback, and that callback starts A, whose lock A's callback holds. The
// join waits for whoever holds B's lock, as a lock would: so whichever of the
// join and the start comes last sees the ring, and the start fails. The
// worker is held once woken until the dispatch holds B's lock, and the due
// record is placed (not armed) once B's worker is told to end, so that only
// the dispatch can call it.
struct JoinRingCase {
    const char* name;
    bool callWaitsFirst;  // the start waits before the join begins
};

void PrintTo(const JoinRingCase& c, std::ostream* out) { *out << c.name; }

class CrossTimerJoinRingTiming : public TimerTest,
                                 public ::testing::WithParamInterface<JoinRingCase> {};

TEST_P(CrossTimerJoinRingTiming, TheStartFailsWhicheverWaitsFirstAndTheJoinReturns) {
    NonAlarmProbe a(false);
    JoinSubject b(false);
    AlarmProbe c(false);
    RingMember ending, dispatching, starting;  // A's callback, C's, B's record
    ending.move = kEndWorkerOfNext;
    ending.next = &b;
    dispatching.move = kDispatchNext;
    dispatching.next = &b;
    starting.move = kStartNext;
    starting.next = &a;
    starting.go = true;
    char marker = 0;
    ASSERT_GT(b.startTimer(
                      60000, [](void*) {}, &marker),
              0);
    awaitOrEnd([] { return fault::waiting() > 0; }, "B's worker's wait");
    ASSERT_GT(a.startTimer(1, &RingMember::callback, &ending), 0);
    ASSERT_GT(c.startTimer(1, &RingMember::callback, &dispatching), 0);
    awaitOrEnd([&] { return ending.entered && dispatching.entered; }, "callbacks");

    struct Gap {
        JoinSubject* b;
        RingMember* dispatching;
        RingMember* starting;
        bool callWaitsFirst;
        std::atomic<bool> passed{false};  // the teardown goes on to its join
    } gap{&b, &dispatching, &starting, GetParam().callWaitsFirst};
    fault::afterNextWait(
            [](void* arg) {
                auto* starting = static_cast<RingMember*>(arg);
                awaitOrEnd([starting] { return starting->entered.load(); }, "the dispatch");
            },
            &starting);
    // Right after the teardown lets go of B's lock, before its join.
    fault::afterNextUnlock(
            &b.mLock,
            [](void* arg) {
                auto* g = static_cast<Gap*>(arg);
                pthread_mutex_lock(&g->b->mLock);
                g->b->InsertTimeout(
                        new TimeoutData{g->b->getTimeMs(), g->starting, &RingMember::callback});
                pthread_mutex_unlock(&g->b->mLock);
                if (g->callWaitsFirst) {
                    RingMember* starting = g->starting;
                    g->dispatching->go = true;
                    awaitOrEnd([starting] { return starting->moving && asleep(starting->tid); },
                               "the start's wait");
                }
                g->passed = true;
            },
            &gap);
    ending.go = true;
    if (!GetParam().callWaitsFirst) {
        awaitOrEnd([&] { return gap.passed && asleep(ending.tid); }, "the join");
        dispatching.go = true;
    }
    for (RingMember* m : {&starting, &dispatching, &ending}) {
        awaitOrEnd([m] { return m->returned.load(); }, "the ring");
    }
    EXPECT_TRUE(starting.failed.load()) << logcap::dump();
    EXPECT_FALSE(pendingOn(&a, &starting.started));
    EXPECT_FALSE(dispatching.failed.load());
    EXPECT_TRUE(pendingOn(&b, &marker)) << "ending the worker keeps what is pending";
    const std::string expected = "startTimerList: not waiting for timer " + pointerText(&a) +
                                 ", held by a callback waiting for this thread";
    EXPECT_EQ(std::vector<std::string>{expected}, logcap::withPrefix(E, ""));
}

INSTANTIATE_TEST_SUITE_P(, CrossTimerJoinRingTiming,
                         ::testing::Values(JoinRingCase{"StartWaitsFirst", true},
                                           JoinRingCase{"JoinWaitsFirst", false}),
                         [](const ::testing::TestParamInfo<JoinRingCase>& info) {
                             return info.param.name;
                         });

// No ring: A's callback destroys B while B's callback calls C, whose callback
// waits for nothing of theirs. Every wait is seen and none closes a ring, so
// nothing fails, however long they wait; once C's callback returns, B's call
// goes through and so does the destructor.
TEST(CrossTimerDestroyChainTiming, AnOpenChainFailsNothing) {
    for (bool destructorFirst : {true, false}) {
        SCOPED_TRACE(destructorFirst ? "the destructor waits first" : "B's call waits first");
        logcap::clear();
        DestroyRing ring({kDestroyNext, kStartNext, kHoldUntilReleased});
        ring.enter();
        if (HasFatalFailure()) return;
        ring.arrive(destructorFirst ? 0 : 1, true);
        ring.arrive(destructorFirst ? 1 : 0, true);
        // Long enough for many of the waiting call's looks at giving up.
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_FALSE(ring.member(0).returned.load());
        EXPECT_FALSE(ring.member(1).returned.load());
        ring.arrive(2, false);
        ring.awaitAll();
        EXPECT_FALSE(ring.member(1).failed.load());
        EXPECT_TRUE(logcap::withPrefix(E, "").empty()) << logcap::dump();
        EXPECT_TRUE(pendingOn(ring.timer(2), &ring.member(1).started));
    }
}

// The one ring that cannot unwind: destructors alone, with no call to fail.
// Its last destructor says so in the log, then waits for ever, as the header
// states; the child process ends once the line is there.
TEST(CrossTimerDestructorRingTimingDeathTest, ARingOfDestructorsAloneIsLogged) {
    EXPECT_EXIT(
            {
                // A child that never logs fails on SIGALRM, not at the harness's time-out.
                alarm(60);
                auto* ring = new DestroyRing({kDestroyNext, kDestroyNext});
                ring->enter();
                ring->arrive(0, true);
                ring->member(1).go = true;
                awaitOrEnd(
                        [] { return !logcap::withPrefix(E, "~Timer: waiting for timer ").empty(); },
                        "the ring's line");
                const std::vector<std::string> lines = logcap::withPrefix(E, "");
                const std::string expected = "~Timer: waiting for timer " +
                                             pointerText(ring->timer(0)) +
                                             " in a ring of destructors, which never ends";
                _exit(lines == std::vector<std::string>{expected} ? 3 : 4);
            },
            ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace fpt_test
