#include "concurrent_sequence.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "../test_program.h"
#include "concurrent_model.h"
#include "contract_model.h"
#include "controlled_scheduler.h"
#include "fingerprint_timer.h"
#include "fingerprint_timer_testing.h"
#include "kernel_refusals.h"
#include "sync_events.h"

namespace explorer {

using aidl::vendor::oakra::hardware::biometrics::fingerprint::AlarmTimer;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::NonAlarmTimer;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::Timer;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::TimerCallback;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::VirtualTime;
using fpt_virtual::Refusable;

namespace {

// Of the kSlots timers, slots 0 and 1 are what callbacks call across; slot 2
// is destroyed by its own callbacks and by those of the other two, so no
// callback ever calls it. Its callbacks call the other two: a callback of
// slot 0 destroying it while its callback calls slot 0, or calls slot 1 whose
// callback calls slot 0, closes a ring through a destructor.
constexpr int kSelfDestroying = 2;
// Callbacks that start timeouts whose callbacks act again: chains end here.
constexpr int kMaxDepth = 2;
// The last move of time, after which every timeout of a few seconds that
// must run has run.
constexpr uint64_t kServedMs = 5000;

// Half the sequences let the kernel refuse calls of the library: each kind
// of call with a chance of one in three, each call of a chosen kind one time
// in kRefusalOdds.
constexpr uint64_t kRefusalOdds = 8;

constexpr bool kParkDestroyed = !fpt_test::kAddressSanitizer;

// The storage of the timers destroyed in a sequence, freed once its workers
// have ended: a fault that lets the library go on with a timer after its
// destructor returned then shows as a failed check of the model rather than
// as a crash. Under AddressSanitizer it is freed at once, and reported.
std::vector<void*> gParked;

void freeParked() {
    for (void* storage : gParked) ::operator delete(storage);
    gParked.clear();
}

// A variant whose lock the scheduler's reports can name.
template <class Variant>
class Named : public Variant {
  public:
    using Variant::Variant;
    const void* lock() const { return &this->mLock; }
    static void* operator new(size_t size) { return ::operator new(size); }
    static void operator delete(void* storage) {
        if (kParkDestroyed) {
            gParked.push_back(storage);
        } else {
            ::operator delete(storage);
        }
    }
};

// What the explorer reaches of any timer beyond the public calls: its
// descriptors, to tell whose worker the kernel refuses, and its dispatch,
// which callbacks and caller threads drive as a subclass may.
class Opened : public Timer {
  public:
    static int timerFd(const Timer* timer) { return timer->*(&Opened::mTimerFd); }
    static int epollFd(const Timer* timer) { return timer->*(&Opened::mEpollFd); }
    static int dispatch(Timer* timer) { return (timer->*(&Opened::TimerExpired))(); }
    static int arm(Timer* timer) { return (timer->*(&Opened::setEarliestExpiringTimer))(); }
};

// kArm: setEarliestExpiringTimer, as a subclass may call it.
enum class Call { kStart, kStop, kDump, kDestroy, kDrive, kArm };

// One call the explorer is making on the calling thread, innermost first:
// what the kernel refused in it is that call's.
struct Frame {
    Call call;
    int slot;
    Frame* outer;
    bool refusedArming = false;  // a refusal a start or an arming must fail on
    bool unreadable = false;     // a dump's or a start's read of the armed time refused
};
thread_local Frame* tFrame = nullptr;

class FrameScope {
  public:
    FrameScope(Call call, int slot) : mFrame{call, slot, tFrame} { tFrame = &mFrame; }
    ~FrameScope() { tFrame = mFrame.outer; }
    Frame& frame() { return mFrame; }
    FrameScope(const FrameScope&) = delete;
    FrameScope& operator=(const FrameScope&) = delete;

  private:
    Frame mFrame;
};

const char* refusableName(Refusable call) {
    switch (call) {
        case Refusable::kTimerfdCreate: return "timerfd_create";
        case Refusable::kTimerfdSettime: return "timerfd_settime";
        case Refusable::kTimerfdGettime: return "timerfd_gettime";
        case Refusable::kEpollCtl: return "epoll_ctl";
        case Refusable::kEpollWait: return "epoll_wait";
        case Refusable::kEventfd: return "eventfd";
        case Refusable::kRead: return "read";
        case Refusable::kPthreadCreate: return "pthread_create";
    }
    return "?";
}
constexpr int kRefusables = 8;

// A thread's part in the waits between timer locks: the slots whose
// callbacks it runs (their locks held) and the slot it calls meanwhile.
struct Role {
    pthread_t thread;
    std::vector<int> holding;
    int calling;  // -1 when none
};

struct Planned {
    Call call;
    int slot;
};

// Every choice of a concurrent sequence that is not the scheduler's.
class Draw : public fpt_controlled::Random {
  public:
    explicit Draw(uint64_t seed) : Random(seed) {}

    // Few distinct timeouts, so that starts made at one instant often come
    // due together, and their workers' callbacks run side by side.
    uint64_t timeout() {
        static const uint64_t kTimeouts[] = {0,    1,    500,  999,  1000,      1000,
                                             1001, 1500, 2000, 2500, UINT64_MAX};
        return kTimeouts[below(sizeof(kTimeouts) / sizeof(kTimeouts[0]))];
    }
    Form form() {
        static const Form kForms[] = {Form::kStartTimer, Form::kSingle, Form::kList, Form::kList};
        return kForms[below(4)];
    }
};

class Runner;
Runner* gRunner = nullptr;  // VirtualTime allows one at a time
// The report of the sequence whose session is ending: a worker it finds still
// alive (one a fault left running) ends the process before the test sees it.
std::string gLastWords;
thread_local const char* tWho = "worker";  // callers and callbacks name themselves
// The caller thread that destroys a timer in this step, if this is it.
thread_local bool tDestroyer = false;

bool usesPct(uint64_t seed, const ConcurrentOptions& options) {
    return options.strategy < 0 ? (seed & 1) != 0 : options.strategy == 1;
}

fpt_controlled::Options sessionOptions(uint64_t seed, const ConcurrentOptions& options) {
    fpt_controlled::Options session;
    // The odd seeds under PCT, the even ones uniformly at random.
    session.strategy = usesPct(seed, options) ? fpt_controlled::Strategy::kPct
                                              : fpt_controlled::Strategy::kRandom;
    session.seed = seed ^ 0x5c4ed01e5c4ed01eULL;
    session.depth = options.depth;
    return session;
}

class Runner {
  public:
    Runner(uint64_t seed, const ConcurrentOptions& options)
        : mOptions(options),
          mDraw(seed),
          mSeed(seed),
          mSession(sessionOptions(seed, options), &onSchedulerFailure),
          mRefusals(seed ^ 0x7265667573616c73ULL) {
        mModel.onFirstFailure([this]() { mTraceAtFailure = mSession.trace(); });
        if (mRefusals.below(2) == 0) {
            for (int kind = 0; kind < kRefusables; ++kind) {
                if (mRefusals.below(3) == 0) mRefusedKinds |= 1u << kind;
            }
        }
        gRunner = this;
        fpt_virtual::setRefusalPolicy(&onRefusable);
    }
    ~Runner() {
        fpt_virtual::setRefusalPolicy(nullptr);
        gLastWords = mModel.failures().empty() ? header() + mLog : report();
        gRunner = nullptr;
    }

    std::string run() {
        if (mRefusedKinds != 0) {
            log("the kernel refuses, one call in %d:", static_cast<int>(kRefusalOdds));
            for (int kind = 0; kind < kRefusables; ++kind) {
                if ((mRefusedKinds & (1u << kind)) != 0) {
                    log(" %s", refusableName(static_cast<Refusable>(kind)));
                }
            }
            log("\n");
        }
        for (int step = 0; step < mOptions.steps && mModel.failures().empty(); ++step) {
            makeMissing();
            log("#%d [boot %" PRIu64 ", monotonic %" PRIu64 "] ", step, mTime.bootTimeMs(),
                mTime.monotonicTimeMs());
            if (mDraw.below(10) < 6) {
                callersStep();
            } else {
                moveTime();
            }
        }
        // Long enough for every timeout of a few seconds to come due and be
        // served, armed in whole seconds.
        if (mModel.failures().empty()) {
            advance(kServedMs);
            mModel.checkServed([](int slot) { return gRunner->clockMs(slot); });
        }
        // Every timer goes, each on a thread of its own.
        std::vector<std::vector<Planned>> plans;
        for (int slot = 0; slot < kSlots; ++slot) {
            if (mTimers[slot] != nullptr) plans.push_back({{Call::kDestroy, slot}});
        }
        log("teardown\n");
        runPlans(plans);
        if (mModel.failures().empty()) return "";
        return report();
    }

    std::string ran() const {
        return mLog + std::to_string(mSession.steps()) + " steps, ending:\n" + mSession.trace();
    }

    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

  private:
    static void onTimeout(void* data) { gRunner->callback(data); }
    static int onRefusable(Refusable call, int fd) { return gRunner->refusal(call, fd); }

    // The errno the kernel gives where it refuses such a call.
    int errnoFor(Refusable call) {
        switch (call) {
            case Refusable::kTimerfdCreate: return EMFILE;
            case Refusable::kTimerfdSettime: return EINVAL;
            case Refusable::kTimerfdGettime: return EINVAL;
            case Refusable::kEpollCtl: return ENOSPC;
            // Mostly a signal, which the wait takes in its stride.
            case Refusable::kEpollWait: return mRefusals.below(2) == 0 ? EINTR : EINVAL;
            case Refusable::kEventfd: return EMFILE;
            case Refusable::kRead: return EINTR;
            case Refusable::kPthreadCreate: return EAGAIN;
        }
        return EINVAL;
    }

    // The policy the kernel asks, on the thread making the call: refuses
    // the kinds this sequence chose, one call in kRefusalOdds, and tells the
    // model what the refusal must lead to.
    int refusal(Refusable call, int fd) {
        Frame* frame = tFrame;
        const bool chosen = (mRefusedKinds & (1u << static_cast<unsigned>(call))) != 0;
        if (!chosen || mRefusals.below(kRefusalOdds) != 0) {
            if (call == Refusable::kPthreadCreate && frame != nullptr) {
                mModel.workerMade(frame->slot);
            }
            return 0;
        }
        const int error = errnoFor(call);
        log("%s:     the kernel refuses %s: %s\n", tWho, refusableName(call), strerror(error));
        if (frame != nullptr) {
            if ((frame->call == Call::kStart || frame->call == Call::kArm) &&
                call != Refusable::kTimerfdGettime) {
                // Creating, registering or arming the descriptor, or creating
                // the worker: the start or the arming fails. Reading the armed
                // time is not examined: the record waits for the armed expiry.
                frame->refusedArming = true;
            }
            if (call == Refusable::kTimerfdGettime) {
                frame->unreadable = true;
            }
            return error;
        }
        // The worker's own: its arming holds its lock and clears the mark in
        // the same hold; its wait takes the lock again first. A signal
        // restarts the wait, and a read that fails is only logged.
        if (call == Refusable::kTimerfdSettime) {
            const int slot = slotOf(fd, &Opened::timerFd);
            if (slot >= 0) mModel.workerLost(slot, true);
        } else if (call == Refusable::kEpollWait && error != EINTR) {
            const int slot = slotOf(fd, &Opened::epollFd);
            if (slot >= 0) mModel.workerLost(slot, false);
        }
        return error;
    }

    // The live timer whose descriptor `fd` is, or -1.
    int slotOf(int fd, int (*descriptor)(const Timer*)) {
        for (int slot = 0; slot < kSlots; ++slot) {
            if (mTimers[slot] != nullptr && descriptor(mTimers[slot]) == fd) return slot;
        }
        return -1;
    }

    // The scheduler prints its report (every thread's wait, the schedule)
    // after this, and ends the process.
    static void onSchedulerFailure(const std::string& /*report*/) {
        const std::string ours =
                gRunner == nullptr ? gLastWords : gRunner->header() + gRunner->mLog;
        static_cast<void>(fprintf(stderr, "%s", ours.c_str()));
    }

    std::string header() const {
        const std::string seed = std::to_string(mSeed);
        return "concurrent sequence of seed " + seed + ", " +
               (usesPct(mSeed, mOptions) ? "PCT depth " + std::to_string(mOptions.depth)
                                         : std::string("uniform random")) +
               " (replay: FPT_EXPLORE_SEED=" + seed + " --gtest_filter='ConcurrentExplorer*')\n";
    }

    std::string report() {
        std::string text = header();
        for (const std::string& failure : mModel.failures()) text += "FAILED: " + failure + "\n";
        return text + "each step, then each thread's calls in the order they ran:\n" + mLog +
               "the schedule up to the first failure (latest last):\n" + mTraceAtFailure;
    }

    uint64_t clockMs(int slot) {
        return mAlarm[slot] ? mTime.bootTimeMs() : mTime.monotonicTimeMs();
    }

    void makeMissing() {
        for (int slot = 0; slot < kSlots; ++slot) {
            if (mTimers[slot] != nullptr) continue;
            const bool alarm = mDraw.below(2) == 0;
            const bool single = mDraw.below(3) == 0;
            Timer* timer;
            const void* lock;
            if (alarm) {
                auto* made = new Named<AlarmTimer>(single);
                timer = made;
                lock = made->lock();
            } else {
                auto* made = new Named<NonAlarmTimer>(single);
                timer = made;
                lock = made->lock();
            }
            mTimers[slot] = timer;
            mAlarm[slot] = alarm;
            mSingle[slot] = single;
            mModel.timerMade(slot);
            mSession.nameMutex(lock, "slot " + std::to_string(slot) + "'s lock");
            log("slot %d = new %s(%s)\n", slot, alarm ? "AlarmTimer" : "NonAlarmTimer",
                single ? "single" : "list");
        }
    }

    void moveTime() {
        switch (mDraw.below(5)) {
            case 0: advance(0); break;
            case 1: advance(1000); break;
            case 2: advance(2000); break;
            case 3: advance(1 + mDraw.below(3000)); break;
            default:
                log("advanceToNextExpiry()\n");
                mTime.advanceToNextExpiry();
                break;
        }
    }

    void advance(uint64_t ms) {
        log("advance(%" PRIu64 ")\n", ms);
        mTime.advance(ms);
    }

    // Two or three threads, each a few calls. A timer one thread destroys
    // is that thread's alone in the step, and the destruction its last call.
    void callersStep() {
        const int threads = 2 + static_cast<int>(mDraw.below(mOptions.threads - 1));
        const int destroyer = mDraw.below(4) == 0 ? static_cast<int>(mDraw.below(threads)) : -1;
        int doomed = destroyer >= 0 ? static_cast<int>(mDraw.below(kSlots)) : -1;
        // Half the destroyers drive the doomed timer's dispatch first, and its
        // callbacks in that pass destroy their own timer: a pass on a thread
        // other than its worker, which meanwhile waits for the expiry or for
        // the lock the pass holds. A timer with something due and not yet run
        // is doomed where there is one, so that the pass calls a callback.
        const bool destroyInPass = destroyer >= 0 && mDraw.below(2) == 0;
        if (destroyInPass) doomed = withDue(doomed);
        std::vector<std::vector<Planned>> plans(threads);
        for (int thread = 0; thread < threads; ++thread) {
            const int calls = 1 + static_cast<int>(mDraw.below(mOptions.callsPerThread));
            for (int i = 0; i < calls; ++i) {
                int slot = static_cast<int>(mDraw.below(kSlots));
                if (slot == doomed && thread != destroyer) slot = (slot + 1) % kSlots;
                static const Call kCalls[] = {Call::kStart, Call::kStart, Call::kStart, Call::kStop,
                                              Call::kStop,  Call::kDump,  Call::kDrive, Call::kArm};
                plans[thread].push_back({kCalls[mDraw.below(8)], slot});
            }
            if (thread == destroyer && destroyInPass)
                plans[thread].push_back({Call::kDrive, doomed});
            if (thread == destroyer) plans[thread].push_back({Call::kDestroy, doomed});
        }
        log("%d callers\n", threads);
        // Callbacks that caller threads' dispatches run keep off the doomed
        // timer: its destroyer alone calls it.
        mInCallersStep = true;
        mDoomed = doomed;
        mDestroyInPass = destroyInPass;
        runPlans(plans);
        mDestroyInPass = false;
        mDoomed = -1;
        mInCallersStep = false;
    }

    // The first live timer from `slot` on with a record due that has not
    // begun, or `slot` where none has.
    int withDue(int slot) {
        for (int i = 0; i < kSlots; ++i) {
            const int candidate = (slot + i) % kSlots;
            if (mTimers[candidate] == nullptr) continue;
            for (const Record* record : mModel.live(candidate)) {
                if (record->returned && !record->failed && record->deadline <= clockMs(candidate)) {
                    return candidate;
                }
            }
        }
        return slot;
    }

    void runPlans(const std::vector<std::vector<Planned>>& plans) {
        static const char* const kNames[] = {"c0", "c1", "c2", "c3", "c4", "c5"};
        std::vector<std::function<void()>> bodies;
        std::vector<std::string> names;
        for (size_t thread = 0; thread < plans.size() && thread < 6; ++thread) {
            const char* name = kNames[thread];
            const std::vector<Planned>* plan = &plans[thread];
            names.emplace_back(name);
            bodies.emplace_back([this, name, plan]() {
                tWho = name;
                tDestroyer = std::any_of(plan->begin(), plan->end(), [](const Planned& planned) {
                    return planned.call == Call::kDestroy;
                });
                for (const Planned& planned : *plan) callerCall(planned);
            });
        }
        mSession.run(bodies, names);
    }

    void callerCall(const Planned& planned) {
        if (mTimers[planned.slot] == nullptr) return;
        switch (planned.call) {
            case Call::kStart: start(planned.slot, 0); break;
            case Call::kStop: stop(planned.slot); break;
            case Call::kDump: dump(planned.slot); break;
            case Call::kDestroy: destroy(planned.slot); break;
            case Call::kDrive: drive(planned.slot); break;
            case Call::kArm: arm(planned.slot); break;
        }
    }

    void start(int slot, int depth) {
        const Form form = mDraw.form();
        const uint64_t timeoutMs = mDraw.timeout();
        // Refused before the lock: it replaces nothing.
        const bool nullCallback = mDraw.below(16) == 0;
        const bool replaces = !nullCallback && (form == Form::kSingle ||
                                                (form == Form::kStartTimer && mSingle[slot]));
        Record* record = mModel.startCalled(slot, timeoutMs, clockMs(slot), replaces);
        if (record == nullptr) return;
        mDeeds[record->id] = deed(slot, depth);
        mDepths[record->id] = depth;
        log("%s: slot %d %s(%" PRIu64 ", %s%s)%s\n", tWho, slot, formName(form), timeoutMs,
            nameOf(record).c_str(), nullCallback ? ", no callback" : "",
            deedName(mDeeds[record->id]));
        const TimerCallback callback = nullCallback ? nullptr : onTimeout;
        Timer* timer = mTimers[slot];
        FrameScope scope(Call::kStart, slot);
        const bool across = callsAcross(slot);
        const int64_t result =
                form == Form::kStartTimer ? timer->startTimer(timeoutMs, callback, record)
                : form == Form::kSingle   ? timer->startTimerSingle(timeoutMs, callback, record)
                                          : timer->startTimerList(timeoutMs, callback, record);
        const bool closedCycle = across && result == -1 && closesCycle(slot);
        role().calling = -1;
        log("%s:   %s returned %" PRId64 "%s\n", tWho, nameOf(record).c_str(), result,
            closedCycle ? " (it would have closed a cycle)" : "");
        const char* mustFail = nullCallback                  ? "its callback is null"
                               : scope.frame().refusedArming ? "the kernel refused it"
                                                             : nullptr;
        record->unarmed = scope.frame().unreadable;
        mModel.startReturned(record, result, closedCycle, mustFail);
    }

    Deed deed(int slot, int depth) {
        if (depth >= kMaxDepth || mDraw.below(2) == 0) return Deed::kNothing;
        static const Deed kDeeds[] = {Deed::kStartOwn,     Deed::kStartOwn,   Deed::kStopOwn,
                                      Deed::kDumpOwn,      Deed::kDestroyOwn, Deed::kStartOther,
                                      Deed::kStartOther,   Deed::kStopOther,  Deed::kStopOther,
                                      Deed::kDriveOther,   Deed::kDriveOther, Deed::kDestroyOther,
                                      Deed::kDestroyOther, Deed::kDumpOther};
        const Deed chosen = kDeeds[mDraw.below(sizeof(kDeeds) / sizeof(kDeeds[0]))];
        if (chosen == Deed::kDestroyOwn && slot != kSelfDestroying) return Deed::kNothing;
        if (chosen == Deed::kDestroyOther && slot == kSelfDestroying) return Deed::kNothing;
        return chosen;
    }

    // The timer a callback of `slot` calls across: slot 2 calls 0 or 1; 0
    // calls 1; 1 calls 0 only where cycles are asked for, since a callback
    // holds its own timer's lock.
    int otherOf(int slot) {
        if (slot == kSelfDestroying) return static_cast<int>(mDraw.below(2));
        if (slot == 0) return 1;
        return mOptions.cycles ? 0 : -1;
    }

    void stop(int slot) {
        const std::vector<Record*> live = mModel.live(slot);
        const std::vector<Record>& all = mModel.records();
        const void* data = &mUnknown;
        const uint64_t roll = mDraw.below(10);
        if (roll < 6 && !live.empty()) {
            data = live[mDraw.below(live.size())];
        } else if (roll < 8 && !all.empty()) {
            data = &all[mDraw.below(all.size())];
        }
        const std::string name =
                data == &mUnknown ? "unknown" : nameOf(static_cast<const Record*>(data));
        log("%s: slot %d stopTimer(%s)\n", tWho, slot, name.c_str());
        const std::vector<Record*> covered = mModel.stopCalled(slot, data);
        FrameScope scope(Call::kStop, slot);
        const bool across = callsAcross(slot);
        const int result = mTimers[slot]->stopTimer(const_cast<void*>(data));
        const bool closedCycle = across && result == -1 && closesCycle(slot);
        role().calling = -1;
        log("%s:   stopTimer(%s) returned %d%s\n", tWho, name.c_str(), result,
            closedCycle ? " (it would have closed a cycle)" : "");
        mModel.stopReturned(slot, data, covered, result, closedCycle);
    }

    // The calling thread's role in the waits between timer locks.
    Role& role() {
        for (Role& known : mRoles) {
            if (pthread_equal(known.thread, pthread_self()) != 0) return known;
        }
        mRoles.push_back(Role{pthread_self(), {}, -1});
        return mRoles.back();
    }

    // Whether the calling thread, running callbacks, is about to call a timer
    // it does not hold: it then holds timer locks while it waits for one.
    bool callsAcross(int slot) {
        Role& self = role();
        const bool across = !self.holding.empty() && !holds(self, slot);
        self.calling = across ? slot : -1;
        return across;
    }

    static bool holds(const Role& role, int slot) {
        return std::find(role.holding.begin(), role.holding.end(), slot) != role.holding.end();
    }

    // Whether the lock of `slot` is held by a callback whose own call waits,
    // directly or through other such callbacks, for a lock the calling thread
    // holds: then the calling thread's wait would close a cycle. Asked when
    // the call has returned -1; the waits it found are still under way then,
    // since the calling thread still holds what they wait for.
    bool closesCycle(int slot) {
        const Role& self = role();
        for (size_t hops = 0; hops <= mRoles.size(); ++hops) {
            const Role* holder = nullptr;
            for (const Role& other : mRoles) {
                if (&other != &self && holds(other, slot)) holder = &other;
            }
            if (holder == nullptr || holder->calling < 0) return false;
            if (holds(self, holder->calling)) return true;
            slot = holder->calling;
        }
        return false;
    }

    // The text is read back through a pipe of its own: the dump writes it
    // after letting go of the lock, when another thread's dump may run. One
    // dump in eight has its reader gone first: it must return, without
    // SIGPIPE (which would end the process).
    void dump(int slot) {
        const bool readerGone = mDraw.below(8) == 0;
        log("%s: slot %d dump%s\n", tWho, slot, readerGone ? ", its reader gone" : "");
        FrameScope scope(Call::kDump, slot);
        const bool ownPass = holds(role(), slot);
        const DumpView before = mModel.dumpView(slot, clockMs(slot), ownPass);
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            mModel.fail(std::string("pipe2 for a dump: ") + strerror(errno));
            return;
        }
        if (readerGone) close(ends[0]);
        const bool across = callsAcross(slot);
        mTimers[slot]->dump(ends[1]);
        const bool closedCycle = across && closesCycle(slot);
        role().calling = -1;
        close(ends[1]);
        if (readerGone) return;
        std::string text;
        char buffer[512];
        ssize_t got;
        while ((got = read(ends[0], buffer, sizeof(buffer))) > 0) {
            text.append(buffer, static_cast<size_t>(got));
        }
        close(ends[0]);
        if (text.compare(0, 12, "not dumped: ") == 0) {
            if (!closedCycle) {
                mModel.fail("dump of slot " + std::to_string(slot) + ": \"" + text +
                            "\", with no cycle of timer locks to close");
            }
            return;
        }
        const DumpView after = mModel.dumpView(slot, clockMs(slot), ownPass);
        const DumpFacts facts = {mAlarm[slot], mSingle[slot], clockMs(slot),
                                 reinterpret_cast<const void*>(&onTimeout),
                                 scope.frame().unreadable};
        mModel.checkDump(slot, before, after, text, facts);
    }

    // setEarliestExpiringTimer, as a subclass may call it: 0, or -1 where the
    // kernel refused what it needed.
    void arm(int slot) {
        log("%s: slot %d setEarliestExpiringTimer()\n", tWho, slot);
        FrameScope scope(Call::kArm, slot);
        const int result = Opened::arm(mTimers[slot]);
        log("%s:   setEarliestExpiringTimer() of slot %d returned %d\n", tWho, slot, result);
        const int expected = scope.frame().refusedArming ? -1 : 0;
        if (result != expected) {
            mModel.fail("setEarliestExpiringTimer of slot " + std::to_string(slot) + " returned " +
                        std::to_string(result) + ", expected " + std::to_string(expected));
        }
    }

    // The timer's dispatch, on the calling thread, as a subclass may drive
    // it: from a caller thread, or from a callback of another timer (a pass
    // nested in that callback's, or in one of the same timer further out).
    void drive(int slot) {
        log("%s: slot %d TimerExpired()\n", tWho, slot);
        FrameScope scope(Call::kDrive, slot);
        const bool nested = holds(role(), slot);
        const bool across = callsAcross(slot);
        const int result = Opened::dispatch(mTimers[slot]);
        const bool closedCycle = across && result == -1 && closesCycle(slot);
        role().calling = -1;
        log("%s:   TimerExpired() of slot %d returned %d%s\n", tWho, slot, result,
            closedCycle ? " (it would have closed a cycle)" : "");
        mModel.driveReturned(slot, result, closedCycle, nested);
    }

    // A callback destroys a timer only where no other thread may call it: in
    // a move of time (slot 2, which no callback calls), or, in a callers step,
    // on the thread that destroys that timer anyway.
    bool mayDestroy(int slot) const {
        return mTimers[slot] != nullptr && (!mInCallersStep || (tDestroyer && slot == mDoomed));
    }

    void destroy(int slot) {
        log("%s: delete slot %d\n", tWho, slot);
        FrameScope scope(Call::kDestroy, slot);
        // From a callback of another timer it waits for this one's lock and
        // worker, holding its own: a link in a ring like any call across.
        callsAcross(slot);
        Timer* timer = mTimers[slot];
        mTimers[slot] = nullptr;
        delete timer;
        role().calling = -1;
        log("%s:   slot %d deleted\n", tWho, slot);
        mModel.timerDestroyed(slot);
    }

    // A callback: checked, a sync point of its own (so that other threads
    // may run while it runs), then its deed.
    void callback(void* data) {
        const Record* known = mModel.find(data);
        const int slot = known != nullptr ? known->slot : 0;
        const char* outer = tWho;
        tWho = "  callback";
        Record* record = mModel.callbackBegan(data, clockMs(slot));
        if (record == nullptr) {
            tWho = outer;
            return;
        }
        const Deed deed = mDeeds[record->id];
        log("%s %s of slot %d at %" PRIu64 "%s\n", tWho, nameOf(record).c_str(), slot,
            clockMs(slot), deedName(deed));
        role().holding.push_back(slot);
        // What it waited for before its dispatch began, it holds now.
        role().calling = -1;
        fpt_sync::point("callback");
        const int depth = mDepths[record->id] + 1;
        const bool toOther = deed == Deed::kStartOther || deed == Deed::kStopOther ||
                             deed == Deed::kDriveOther || deed == Deed::kDumpOther;
        const int other = toOther ? otherOf(slot) : -1;
        const bool otherLives = other >= 0 && mTimers[other] != nullptr && other != mDoomed;
        // A timer whose destructor is under way (its slot emptied first) still
        // runs the callbacks the destructor waits for: they leave it alone.
        const bool ownLives = mTimers[slot] != nullptr;
        // In the destroyer's own drive of the doomed timer (no other thread
        // calls it): the callback destroys its timer instead of its deed.
        const bool destroysOwnPass = mDestroyInPass && tDestroyer && slot == mDoomed && ownLives;
        if (destroysOwnPass) {
            log("%s   instead: its own timer's destruction, in a pass of this thread's\n", tWho);
            mModel.destroyingFromDrivenPass(slot);
            destroy(slot);
        }
        switch (destroysOwnPass ? Deed::kNothing : deed) {
            case Deed::kNothing: break;
            case Deed::kStartOwn:
                if (ownLives) start(slot, depth);
                break;
            case Deed::kStopOwn:
                if (ownLives) stop(slot);
                break;
            case Deed::kDumpOwn:
                if (ownLives) dump(slot);
                break;
            case Deed::kDestroyOwn:
                if (mayDestroy(slot)) destroy(slot);
                break;
            case Deed::kDestroyOther:
                if (mayDestroy(kSelfDestroying)) destroy(kSelfDestroying);
                break;
            case Deed::kStartOther:
                if (otherLives) start(other, depth);
                break;
            case Deed::kStopOther:
                if (otherLives) stop(other);
                break;
            case Deed::kDriveOther:
                if (otherLives) drive(other);
                break;
            case Deed::kDumpOther:
                if (otherLives) dump(other);
                break;
        }
        role().holding.pop_back();
        mModel.callbackEnded(record);
        tWho = outer;
    }

    __attribute__((format(printf, 2, 3))) void log(const char* format, ...) {
        char line[256];
        va_list args;
        va_start(args, format);
        vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        mLog += line;
    }

    // First made, last gone: after the VirtualTime has waited for the workers.
    struct Parking {
        ~Parking() { freeParked(); }
    } mParking;
    const ConcurrentOptions mOptions;
    Draw mDraw;
    const uint64_t mSeed;
    VirtualTime mTime;  // before the session and the timers, gone after them
    fpt_controlled::Session mSession;
    ConcurrentModel mModel;
    Timer* mTimers[kSlots] = {};
    bool mAlarm[kSlots] = {};
    bool mSingle[kSlots] = {};
    Deed mDeeds[ConcurrentModel::kMaxRecords] = {};
    int mDepths[ConcurrentModel::kMaxRecords] = {};
    fpt_controlled::Random mRefusals;  // the kernel's refusals, apart from the sequence's draws
    unsigned mRefusedKinds = 0;        // bit i: Refusable i may be refused
    bool mInCallersStep = false;
    int mDoomed = -1;  // the timer a caller destroys in this step, or -1
    // Its destroyer drives it first, and the pass's callbacks destroy it.
    bool mDestroyInPass = false;
    char mUnknown = 0;  // data no start passes
    std::string mLog;
    std::string mTraceAtFailure;
    std::deque<Role> mRoles;  // by thread; a deque, so that references stay put
};

}  // namespace

std::string runConcurrentSequence(uint64_t seed, const ConcurrentOptions& options,
                                  std::string* ran) {
    Runner runner(seed, options);
    std::string failure = runner.run();
    if (ran != nullptr) *ran = runner.ran();
    return failure;
}

}  // namespace explorer
