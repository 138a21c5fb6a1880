#include "sequence.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "contract_model.h"
#include "controlled_scheduler.h"
#include "dump_text.h"
#include "fingerprint_timer.h"
#include "fingerprint_timer_testing.h"
#include "kit_abort.h"

namespace explorer {

using aidl::vendor::oakra::hardware::biometrics::fingerprint::AlarmTimer;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::NonAlarmTimer;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::Timer;

namespace {

constexpr int kSteps = 100;
// Callbacks that start timeouts whose callbacks act again: chains end here.
constexpr int kMaxDepth = 2;
// A timeout due within this has an expiry that advanceToNextExpiry reaches;
// a huge one is armed for the latest time the clock holds, which it never
// reaches.
constexpr uint64_t kReachableMs = 10ULL * 365 * 24 * 3600 * 1000;
constexpr uint64_t kMinuteMs = 60 * 1000;

// A variant as a subclass of the service's may use it: its pending list
// read through the records' accessors, the arming calls made directly with
// the lock held, and a clock of its own that fails when told to.
template <class Variant>
class Subclassed : public Variant {
  public:
    using Variant::Variant;

    // The pending list in its order, as deadline, data and callback. Between
    // steps (every worker idle) or from a callback of this timer.
    std::vector<DumpRecord> listed() {
        std::vector<DumpRecord> records;
        for (auto* timeout : this->mTimeouts) {
            DumpRecord record;
            record.deadlineMs = timeout->getTimeoutEnd();
            record.data = timeout->getData();
            record.callback = reinterpret_cast<void*>(timeout->getCallBack());
            records.push_back(record);
        }
        return records;
    }
    bool hasDescriptor() const { return this->mTimerFd >= 0; }
    // resetTimer, or with the clock refusing every read, setTimer(`ms`) or
    // (`ms` 0) triggrTimerCurrent; the test's thread, between steps.
    int resetLocked() {
        return locked([this] { return this->resetTimer(); });
    }
    int armWithoutClock(uint64_t ms) {
        mClockRefused = true;
        const int result = locked([this, ms] {
            return ms == 0 ? this->triggrTimerCurrent() : this->setTimer(ms, 0);
        });
        mClockRefused = false;
        return result;
    }
    int clockRefusals() const { return mRefusals; }

  protected:
    int gettime(struct timespec* ts) override {
        if (!mClockRefused) return Variant::gettime(ts);
        ++mRefusals;
        errno = EINVAL;
        return -1;
    }

  private:
    template <class Call>
    int locked(Call call) {
        pthread_mutex_lock(&this->mLock);
        const int result = call();
        pthread_mutex_unlock(&this->mLock);
        return result;
    }

    bool mClockRefused = false;
    int mRefusals = 0;
};

// What the explorer needs of either variant.
class Subclass {
  public:
    virtual ~Subclass() = default;
    virtual std::vector<DumpRecord> listed() = 0;
    virtual bool hasDescriptor() const = 0;
    virtual int resetLocked() = 0;
    virtual int armWithoutClock(uint64_t ms) = 0;
    virtual int clockRefusals() const = 0;
};

template <class Variant>
class Made : public Subclassed<Variant>, public Subclass {
  public:
    using Subclassed<Variant>::Subclassed;
    std::vector<DumpRecord> listed() override { return Subclassed<Variant>::listed(); }
    bool hasDescriptor() const override { return Subclassed<Variant>::hasDescriptor(); }
    int resetLocked() override { return Subclassed<Variant>::resetLocked(); }
    int armWithoutClock(uint64_t ms) override { return Subclassed<Variant>::armWithoutClock(ms); }
    int clockRefusals() const override { return Subclassed<Variant>::clockRefusals(); }
};

struct Action {
    Deed deed = Deed::kNothing;
    int depth = 0;  // 0 for a start the test made, +1 for each callback in between
};

// What a step does.
enum class Op {
    kMake,
    kDestroy,
    kStart,
    kStop,
    kDump,
    kAdvanceZero,
    kAdvanceShort,
    kAdvanceLong,
    kAdvanceToNextExpiry,
    kSuspendShort,
    kSuspendLong,
    kSubclass,
};

// Every choice of a sequence, drawn from its seed with the kit's splitmix64:
// the same numbers on every standard library, unlike the distributions of
// <random>.
class Generator : public fpt_controlled::Random {
  public:
    explicit Generator(uint64_t seed) : Random(seed) {}

    Op op() {
        // Weights out of 100: starts most, so that lists grow and passes
        // hold several records; moves next, so that they come due.
        static const struct {
            Op op;
            uint64_t weight;
        } kOps[] = {
                {Op::kMake, 10},         {Op::kDestroy, 4},     {Op::kStart, 34},
                {Op::kStop, 12},         {Op::kDump, 5},        {Op::kAdvanceZero, 3},
                {Op::kAdvanceShort, 14}, {Op::kAdvanceLong, 3}, {Op::kAdvanceToNextExpiry, 6},
                {Op::kSuspendShort, 4},  {Op::kSuspendLong, 3}, {Op::kSubclass, 2},
        };
        uint64_t roll = below(100);
        for (const auto& entry : kOps) {
            if (roll < entry.weight) return entry.op;
            roll -= entry.weight;
        }
        return Op::kAdvanceShort;
    }

    uint64_t shortMs() { return 1 + below(1500); }
    uint64_t longMs() { return kMinuteMs * (1 + below(10)) + below(1000); }

    Form form() {
        static const Form kForms[] = {Form::kStartTimer, Form::kSingle, Form::kList};
        return kForms[below(3)];
    }

    // `nowMs`: the timer's clock, for the timeouts right at the latest deadline.
    uint64_t timeout(uint64_t nowMs) {
        switch (below(16)) {
            case 0:
            case 1: return 0;
            case 2: return 1;
            case 3:
            case 4:
            case 5:
            case 6: return 1000 * (1 + below(3)) + below(3) - 1;  // 999 .. 3001
            case 7:
            case 8:
            case 9:
            case 10:
            case 11: return 2 + below(2999);
            case 12: return kMinuteMs * (1 + below(180));  // minutes to hours
            case 13: {
                static const uint64_t kHuge[] = {UINT64_MAX, INT64_MAX, INT64_MAX - 1,
                                                 UINT64_MAX / 2 + 1, 1ULL << 62};
                return kHuge[below(sizeof(kHuge) / sizeof(kHuge[0]))];
            }
            case 14:
                // INT64_MAX - 1, INT64_MAX and one past it, held at INT64_MAX.
                return INT64_MAX - nowMs + below(3) - 1;
            default: return 1 + below(999);  // within the first whole second
        }
    }

    Action action(int depth) {
        Action action;
        action.depth = depth;
        if (depth >= kMaxDepth) return action;
        // Half of the callbacks only run.
        static const Deed kDeeds[] = {Deed::kStartOwn,   Deed::kStartOwn,   Deed::kStartOwn,
                                      Deed::kStopOwn,    Deed::kStopOwn,    Deed::kDumpOwn,
                                      Deed::kDumpOwn,    Deed::kDestroyOwn, Deed::kStartOther,
                                      Deed::kStartOther, Deed::kStopOther,  Deed::kStopOther};
        constexpr uint64_t kCount = sizeof(kDeeds) / sizeof(kDeeds[0]);
        const uint64_t roll = below(2 * kCount);
        if (roll < kCount) action.deed = kDeeds[roll];
        return action;
    }
};

// The test's thread is taken for hung when no step of its sequence has ended
// for this much real time: the kit's own bound, twice over, so that where the
// kit sees the hang itself (a callback that does not return, a call in flight
// while time moves) its abort, which names the cause, comes first. What only
// this sees: the test's thread blocked in a call of the library, a join or a
// lock that waits for a thread which waits for it in turn.
constexpr auto kStepHungAfter = 2 * fpt_virtual::kHungAfter;

// Watches that the steps of the sequence under way keep ending. On a hang it
// prints the report the sequence gives and aborts, as the kit does, so that
// the shard fails at once, naming the sequence, rather than sit at no CPU
// until its time-out. One thread for the process, not one a sequence: they
// would cost as much as the sequences.
class HangWatch {
  public:
    static HangWatch& get() {
        static HangWatch watch;
        return watch;
    }
    // A sequence begins; `describe` reports it if it hangs. The test's thread.
    void watch(std::function<std::string()> describe) {
        std::lock_guard<std::mutex> lock(mMutex);
        mDescribe = std::move(describe);
        ++mSteps;
    }
    // A step, or the sequence, has ended. The test's thread.
    void stepEnded() {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mSteps;
    }
    void unwatch() {
        std::lock_guard<std::mutex> lock(mMutex);
        mDescribe = nullptr;
        ++mSteps;
    }

    HangWatch(const HangWatch&) = delete;
    HangWatch& operator=(const HangWatch&) = delete;

  private:
    HangWatch() : mThread([this] { run(); }) {}
    ~HangWatch() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mDone = true;
        }
        mChanged.notify_all();
        mThread.join();
    }

    // Looks once every kStepHungAfter: a look that finds the same count of
    // ended steps as the one before, with a sequence under way, is a hang.
    void run() {
        std::unique_lock<std::mutex> lock(mMutex);
        while (!mDone) {
            const uint64_t steps = mSteps;
            if (mChanged.wait_for(lock, kStepHungAfter, [&] { return mDone || mSteps != steps; }) ||
                mDescribe == nullptr) {
                continue;
            }
            const std::function<std::string()> describe = mDescribe;
            lock.unlock();
            static_cast<void>(fprintf(stderr, "%s", describe().c_str()));
            static_cast<void>(fflush(stderr));
            abort();
        }
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::function<std::string()> mDescribe;  // null between sequences; guarded by mMutex
    uint64_t mSteps = 0;                     // guarded by mMutex
    bool mDone = false;                      // guarded by mMutex
    std::thread mThread;                     // last: it uses the members above
};

// The watch over one sequence, for as long as it lives.
class HangWatched {
  public:
    explicit HangWatched(std::function<std::string()> describe) {
        HangWatch::get().watch(std::move(describe));
    }
    ~HangWatched() { HangWatch::get().unwatch(); }
    HangWatched(const HangWatched&) = delete;
    HangWatched& operator=(const HangWatched&) = delete;
};

class Runner;
// The runner of the sequence under way: VirtualTime allows one at a time.
Runner* gRunner = nullptr;

class Runner {
  public:
    explicit Runner(uint64_t seed)
        : mWatched([this] { return hangReport(); }),
          mModel(&mTime, reinterpret_cast<const void*>(&onTimeout)),
          mGen(seed),
          mSeed(seed) {
        if (pipe2(mPipe, O_NONBLOCK | O_CLOEXEC) != 0) mModel.fail("pipe2 failed");
        gRunner = this;
    }
    ~Runner() {
        for (Timer*& timer : mTimers) delete timer;
        close(mPipe[0]);
        close(mPipe[1]);
        gRunner = nullptr;
    }

    std::string run() {
        for (int step = 0; step < kSteps && mModel.failures().empty(); ++step) {
            this->step(step);
            mModel.checkStep();
            HangWatch::get().stepEnded();
        }
        // The timers' teardown, in the destructor, is watched as one more step.
        if (mModel.failures().empty()) return "";
        std::string report = header();
        for (const std::string& failure : mModel.failures()) report += "FAILED: " + failure + "\n";
        return report + kSequenceHeading + trace();
    }

    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

  private:
    static constexpr char kSequenceHeading[] =
            "the sequence (every start and stop of the test's own is followed by advance(0), "
            "which lets the workers settle):\n";

    static void onTimeout(void* data) { gRunner->callback(data); }

    std::string header() const {
        return "seed " + std::to_string(mSeed) +
               " (replay: FPT_EXPLORE_SEED=" + std::to_string(mSeed) + ")\n";
    }

    // From the hang watch's thread, while the test's thread is stuck.
    std::string hangReport() {
        return header() + "HUNG: the step under way (the sequence's last line, or the teardown " +
               "after it) has not ended for " + std::to_string(kStepHungAfter.count()) +
               " s of real time or more: the test's thread waits in a call of the library for a "
               "thread " +
               "that waits for it in turn\n" + kSequenceHeading + trace();
    }

    std::string trace() {
        std::lock_guard<std::mutex> lock(mTraceMutex);
        return mTrace;
    }

    void step(int index) {
        mIndent = "";
        trace("#%d [boot %" PRIu64 ", monotonic %" PRIu64 "] ", index, mTime.bootTimeMs(),
              mTime.monotonicTimeMs());
        const int slot = pickAlive();
        const Op op = slot < 0 ? Op::kMake : mGen.op();
        switch (op) {
            case Op::kMake: make(); break;
            case Op::kDestroy: destroy(slot); break;
            case Op::kStart: start(slot, Caller::kTest, 0); break;
            case Op::kStop: stop(slot, Caller::kTest); break;
            case Op::kDump: dump(slot, Caller::kTest); break;
            case Op::kAdvanceZero: advance(0); break;
            case Op::kAdvanceShort: advance(mGen.shortMs()); break;
            case Op::kAdvanceLong: advance(mGen.longMs()); break;
            case Op::kAdvanceToNextExpiry:
                trace("advanceToNextExpiry()\n");
                if (!mTime.advanceToNextExpiry() && mModel.pendingWithin(kReachableMs)) {
                    mModel.fail("advanceToNextExpiry found nothing armed with a timeout pending");
                }
                break;
            case Op::kSuspendShort: suspend(mGen.shortMs()); break;
            case Op::kSuspendLong: suspend(mGen.longMs()); break;
            case Op::kSubclass: subclassCall(slot); break;
        }
        checkRealClock();
    }

    // Awake time and suspend move the real clock as they move the boot clock,
    // and it reads a wall clock's time, years past the boot clock's.
    void checkRealClock() {
        const uint64_t real = Timer::getRealTimeMs();
        const uint64_t boot = Timer::getBootTimeMs();
        if (real <= boot) {
            mModel.fail("getRealTimeMs read " + std::to_string(real) + ", the boot clock " +
                        std::to_string(boot));
            return;
        }
        if (mRealAhead == 0) mRealAhead = real - boot;
        if (real - boot != mRealAhead) {
            mModel.fail("getRealTimeMs read " + std::to_string(real) + ", " +
                        std::to_string(real - boot) + " ms past the boot clock instead of " +
                        std::to_string(mRealAhead));
        }
    }

    // What a subclass may call with the lock held: resetTimer on a timer that
    // has no descriptor yet, which leaves it without one; on one that has,
    // an arming (setTimer, or triggrTimerCurrent) while its clock refuses to
    // be read, which fails and changes nothing (every later check holds).
    void subclassCall(int slot) {
        Subclass* timer = mSubclassed[slot];
        if (!timer->hasDescriptor()) {
            trace("slot %d resetTimer(), no descriptor yet\n", slot);
            const int result = timer->resetLocked();
            if (result != 0 || timer->hasDescriptor()) {
                mModel.fail("resetTimer on a timer without a descriptor returned " +
                            std::to_string(result) +
                            (timer->hasDescriptor() ? ", and made one" : ""));
            }
            return;
        }
        const uint64_t ms = mGen.below(2) == 0 ? 0 : 1 + mGen.below(3000);
        if (ms == 0) {
            trace("slot %d triggrTimerCurrent(), its clock unreadable\n", slot);
        } else {
            trace("slot %d setTimer(%" PRIu64 ", 0), its clock unreadable\n", slot, ms);
        }
        const int refusals = timer->clockRefusals();
        const int result = timer->armWithoutClock(ms);
        if (result != -1 || timer->clockRefusals() != refusals + 1) {
            mModel.fail("an arming with the clock unreadable returned " + std::to_string(result) +
                        " after " + std::to_string(timer->clockRefusals() - refusals) +
                        " reads of it, expected -1 after one");
        }
        mTime.advance(0);
    }

    void advance(uint64_t ms) {
        trace("advance(%" PRIu64 ")\n", ms);
        mTime.advance(ms);
    }

    void suspend(uint64_t ms) {
        trace("suspend(%" PRIu64 ")\n", ms);
        mTime.suspend(ms);
    }

    // A random live slot (-1 if none): also the callers' choice of a timer.
    int pickAlive(int above = -1) {
        int alive[kSlots];
        int count = 0;
        for (int slot = above + 1; slot < kSlots; ++slot) {
            if (mTimers[slot] != nullptr) alive[count++] = slot;
        }
        return count == 0 ? -1 : alive[mGen.below(count)];
    }

    void make() {
        int slot = 0;
        while (slot < kSlots && mTimers[slot] != nullptr) ++slot;
        if (slot == kSlots) {
            destroy(static_cast<int>(mGen.below(kSlots)));
            return;
        }
        const bool alarm = mGen.below(2) == 0;
        const bool single = mGen.below(2) == 0;
        trace("slot %d = new %s(%s)\n", slot, alarm ? "AlarmTimer" : "NonAlarmTimer",
              single ? "single" : "list");
        if (alarm) {
            auto* made = new Made<AlarmTimer>(single);
            mTimers[slot] = made;
            mSubclassed[slot] = made;
        } else {
            auto* made = new Made<NonAlarmTimer>(single);
            mTimers[slot] = made;
            mSubclassed[slot] = made;
        }
        mModel.timerMade(slot, alarm, single);
    }

    void destroy(int slot) {
        trace("delete slot %d\n", slot);
        delete mTimers[slot];
        mTimers[slot] = nullptr;
        mSubclassed[slot] = nullptr;
        mModel.timerDestroyed(slot);
    }

    // The start's line goes to the trace before the call, and from the test's
    // thread the result is checked only once the workers have settled: the
    // call may start a worker that calls a 0 ms timeout at once.
    void start(int slot, Caller caller, int depth) {
        const Form form = mGen.form();
        const uint64_t timeoutMs = mGen.timeout(mModel.clockMs(mModel.alarm(slot)));
        Start* start = mModel.startCalled(slot, form, timeoutMs, caller);
        if (start == nullptr) {
            trace("(no start: %zu made)\n", kMaxStarts);
            return;
        }
        const Action action = mGen.action(depth);
        mActions[start->id] = action;
        const std::string deadline = std::to_string(start->deadline);
        trace("slot %d %s(%" PRIu64 ", %s)%s, expects %s\n", slot, formName(form), timeoutMs,
              nameOf(start).c_str(), deedName(action.deed),
              start->expected == Outcome::kFails    ? "-1"
              : start->expected == Outcome::kEither ? (deadline + " or -1").c_str()
                                                    : deadline.c_str());
        Timer* timer = mTimers[slot];
        const int64_t result =
                form == Form::kStartTimer ? timer->startTimer(timeoutMs, onTimeout, start)
                : form == Form::kSingle   ? timer->startTimerSingle(timeoutMs, onTimeout, start)
                                          : timer->startTimerList(timeoutMs, onTimeout, start);
        if (caller == Caller::kTest) mTime.advance(0);
        if (start->expected == Outcome::kEither) trace("  returned %" PRId64 "\n", result);
        mModel.startReturned(start, result);
    }

    // Traced and applied to the model before the call and, from the test's
    // thread, checked once the workers have settled, like a start: a stop of
    // the front record fires the timer at once.
    void stop(int slot, Caller caller) {
        const std::vector<Start*>& ours = mModel.pending(slot);
        std::vector<const Start*> others;
        for (int other = 0; other < kSlots; ++other) {
            if (other == slot) continue;
            others.insert(others.end(), mModel.pending(other).begin(), mModel.pending(other).end());
        }
        const std::vector<Start*>& finished = mModel.finished();
        const void* data = &mUnknown;
        const char* kind = "unknown";
        const uint64_t roll = mGen.below(10);
        if (roll < 6 && !ours.empty()) {
            data = ours[mGen.below(ours.size())];
            kind = "pending";
        } else if (roll < 8 && !finished.empty()) {
            data = finished[mGen.below(finished.size())];
            kind = "finished";
        } else if (roll < 9 && !others.empty()) {
            data = others[mGen.below(others.size())];
            kind = "another timer's";
        }
        trace("slot %d stopTimer(%s %s)\n", slot, kind,
              data == &mUnknown ? "data" : nameOf(static_cast<const Start*>(data)).c_str());
        mModel.stopCalled(slot, data);
        const int result = mTimers[slot]->stopTimer(const_cast<void*>(data));
        if (caller == Caller::kTest) mTime.advance(0);
        mModel.stopReturned(result);
    }

    void dump(int slot, Caller caller) {
        mTimers[slot]->dump(mPipe[1]);
        std::string text;
        char buffer[4096];
        for (ssize_t got; (got = read(mPipe[0], buffer, sizeof(buffer))) > 0;) {
            text.append(buffer, static_cast<size_t>(got));
        }
        trace("slot %d dump\n", slot);
        mModel.checkDump(slot, text, caller);
        checkListed(slot, text);
    }

    // The dump lists the pending list as it is, record by record: as a
    // subclass reads it through the records' accessors. Nothing changes it
    // in between: the test's thread calls between steps, every worker idle,
    // and a callback of the timer holds its lock.
    void checkListed(int slot, const std::string& text) {
        DumpText dump;
        parseDump(text, &dump, nullptr);  // the model checks the text itself
        const std::vector<DumpRecord> listed = mSubclassed[slot]->listed();
        const std::string where = "dump of slot " + std::to_string(slot) + ": ";
        if (dump.records.size() != listed.size()) {
            mModel.fail(where + std::to_string(dump.records.size()) + " records, the list holds " +
                        std::to_string(listed.size()));
            return;
        }
        for (size_t i = 0; i < listed.size(); ++i) {
            const DumpRecord& shown = dump.records[i];
            if (shown.deadlineMs != listed[i].deadlineMs || shown.data != listed[i].data ||
                shown.callback != listed[i].callback) {
                mModel.fail(where + "\"" + shown.line + "\" where the list holds deadline " +
                            std::to_string(listed[i].deadlineMs) + " of data " +
                            std::to_string(reinterpret_cast<uintptr_t>(listed[i].data)));
            }
        }
    }

    // A callback: checked by the model, then its deed. It may call another
    // timer only in a later slot: a callback holds its own timer's lock, so
    // calls that only ever go from lower slots to higher ones can never wait
    // for each other in a circle.
    void callback(void* data) {
        const std::string outer = mIndent;
        mIndent = outer + "  ";
        Start* start = mModel.callbackRan(data);
        trace("callback %s at %" PRIu64 "\n", start != nullptr ? nameOf(start).c_str() : "?",
              start != nullptr ? mModel.clockMs(start->alarm) : 0);
        mIndent = outer + "    ";
        const Action action = start != nullptr ? mActions[start->id] : Action();
        const int slot = start != nullptr ? start->slot : 0;
        const bool toOther = action.deed == Deed::kStartOther || action.deed == Deed::kStopOther;
        const int other = toOther ? pickAlive(slot) : -1;
        switch (action.deed) {
            case Deed::kNothing: break;
            case Deed::kStartOwn: this->start(slot, Caller::kOwnCallback, action.depth + 1); break;
            case Deed::kStopOwn: stop(slot, Caller::kOwnCallback); break;
            case Deed::kDumpOwn: dump(slot, Caller::kOwnCallback); break;
            case Deed::kDestroyOwn: destroy(slot); break;
            case Deed::kStartOther:
                if (other >= 0) this->start(other, Caller::kOtherCallback, action.depth + 1);
                break;
            case Deed::kStopOther:
                if (other >= 0) stop(other, Caller::kOtherCallback);
                break;
            case Deed::kDriveOther:  // not among this explorer's deeds
            case Deed::kDestroyOther:
            case Deed::kDumpOther: break;
        }
        mIndent = outer;
    }

    __attribute__((format(printf, 2, 3))) void trace(const char* format, ...) {
        char line[256];
        va_list args;
        va_start(args, format);
        vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        std::lock_guard<std::mutex> lock(mTraceMutex);
        if (!mTrace.empty() && mTrace.back() == '\n') mTrace += mIndent;
        mTrace += line;
    }

    HangWatched mWatched;  // first: the teardown of everything after it is watched too
    VirtualTime mTime;     // before the timers, gone after them
    ContractModel mModel;
    Generator mGen;
    const uint64_t mSeed;
    Timer* mTimers[kSlots] = {};
    Subclass* mSubclassed[kSlots] = {};  // the same timers
    uint64_t mRealAhead = 0;             // the real clock past the boot clock, once read
    Action mActions[kMaxStarts];
    int mPipe[2] = {-1, -1};
    char mUnknown = 0;  // data no start passes
    std::mutex mTraceMutex;
    std::string mTrace;   // guarded by mTraceMutex: the hang watch reads it
    std::string mIndent;  // callbacks are traced under the step that ran them
};

}  // namespace

uint64_t sequenceSeed(uint64_t base, uint64_t index) {
    return Generator(base ^ (index * 0xd1342543de82ef95ULL)).next();
}

std::string runSequence(uint64_t seed) { return Runner(seed).run(); }

}  // namespace explorer
