// Moving virtual time, and what it waits for.
#include "virtual_stepping.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include "kit_abort.h"
#include "late_dispatches.h"
#include "sync_events.h"
#include "virtual_clocks.h"
#include "virtual_descriptors.h"

namespace fpt_virtual {

namespace {

// How often a waiting step looks at the holds, each of which has a watchdog
// of its own.
constexpr auto kSettlePoll = std::chrono::milliseconds(100);

Hold* gHolds = nullptr;  // the holds on time; guarded by the kernel's lock

[[noreturn]] void failHeld(const Hold& hold) {
    fail("thread %s (%d) has not returned from %s within %lld s of real time: time cannot move "
         "while it is inside (a lock held against it, or a callback it waits for that does not "
         "return)",
         ThreadName(hold.thread).text, static_cast<int>(hold.tid), CallName(*hold.call).text,
         static_cast<long long>(kHungAfter.count()));
}

// Waits until no worker is busy and nothing holds time; aborts, naming it, if
// a worker stays busy or one hold lasts for kHungAfter of real time.
void settleLocked(std::unique_lock<fpt_sync::KitMutex>& lock) {
    auto idleAt = std::chrono::steady_clock::now();
    while (busyWorkersLocked() > 0 || gHolds != nullptr) {
        // A mover that an observer runs lets the others run there instead;
        // the observer names it if they cannot. What is left waiting for a
        // deadline waits for time to move.
        if (fpt_sync::waitsToSettle(lock)) {
            if (fpt_sync::nextDeadlineInNs() >= 0) break;
            continue;
        }
        waitForChangeLocked(lock, kSettlePoll);
        const auto now = std::chrono::steady_clock::now();
        const bool busy = busyWorkersLocked() > 0;
        if (!busy) idleAt = now;
        if (busy && now - idleAt >= kHungAfter) failHungWorkerLocked();
        for (const Hold* hold = gHolds; hold != nullptr; hold = hold->next) {
            if (now - hold->since >= kHungAfter) failHeld(*hold);
        }
    }
}

// The nearest stop of a moving call within `ns` ahead, of every source:
// the expiries (of the alarm clocks only, asleep), the late dispatches and
// the deadlines of the controlled threads' timed waits and sleeps (neither
// asleep: monotonic time stands still and no thread runs; the waits whose
// deadline passed end once the device wakes). -1 if none is that near.
struct Stop {
    int64_t inNs = -1;
    Next expiry;        // the expiry to fire there, or none (fd -1)
    bool late = false;  // a late dispatch's stop
};
Stop nextStopLocked(int64_t ns, Which which, bool asleep) {
    Stop stop;
    const Next expiry = nextExpiryLocked(which);
    if (expiry.fd >= 0) stop = {expiry.inNs, expiry, false};
    const int64_t late = asleep ? -1 : nextLateStopLocked();
    // A late dispatch was due before an expiry of the same instant.
    if (late >= 0 && (stop.inNs < 0 || late <= stop.inNs)) stop = {late, Next(), true};
    // A deadline of an expiry's instant ends with it, the seed choosing
    // which goes first.
    const int64_t deadline = asleep ? -1 : fpt_sync::nextDeadlineInNs();
    if (deadline >= 0 && (stop.inNs < 0 || deadline < stop.inNs)) stop = {deadline, Next(), false};
    if (stop.inNs > ns) stop.inNs = -1;
    return stop;
}

// Steps through the stops within `ns` ahead, firing each expiry at its
// moment, letting each wait whose deadline came end, and settling after
// each; then moves the rest of the way.
void stepLocked(std::unique_lock<fpt_sync::KitMutex>& lock, int64_t ns, Which which, bool asleep) {
    settleLocked(lock);
    fpt_sync::timeMoves();
    for (Stop stop = nextStopLocked(ns, which, asleep); stop.inNs >= 0;
         stop = nextStopLocked(ns, which, asleep)) {
        moveClocks(stop.inNs, asleep);
        ns -= stop.inNs;
        if (stop.late) {
            lateStopsLocked(lock);
        } else if (stop.expiry.fd >= 0) {
            // Asleep, an alarm wakes the device and its worker runs at once.
            if (asleep) {
                fireLocked(stop.expiry.fd);
            } else {
                fireDueLocked(stop.expiry);
            }
            // Where threads are run one at a time, every expiry of this
            // instant fires at once, and their workers are interleaved, with
            // the waits whose deadline is this instant too.
            for (Next same = nextExpiryLocked(which);
                 fpt_sync::threadsControlled() && same.fd >= 0 && same.inNs == 0;
                 same = nextExpiryLocked(which)) {
                if (asleep) {
                    fireLocked(same.fd);
                } else {
                    fireDueLocked(same);
                }
            }
        }
        fpt_sync::deadlinesCame();
        settleLocked(lock);
    }
    moveClocks(ns, asleep);
}

}  // namespace

void begin() {
    clearDescriptors();
    std::unique_lock<fpt_sync::KitMutex> lock = lockKernel();
    clearLateLocked();
    startClocks();
}

void end() {
    {
        std::unique_lock<fpt_sync::KitMutex> lock = lockKernel();
        clearLateLocked();
        stopClocks();
    }
    clearDescriptors();
}

void holdTime(Hold* hold) {
    // The watchdog's clock is the real one, whoever holds.
    const fpt_sync::KitScope inside;
    hold->thread = pthread_self();
    hold->tid = static_cast<pid_t>(syscall(SYS_gettid));
    hold->since = std::chrono::steady_clock::now();
    std::unique_lock<fpt_sync::KitMutex> lock = lockKernel();
    hold->next = gHolds;
    gHolds = hold;
}

void releaseTime(Hold* hold) {
    std::unique_lock<fpt_sync::KitMutex> lock = lockKernel();
    for (Hold** link = &gHolds; *link != nullptr; link = &(*link)->next) {
        if (*link != hold) continue;
        *link = hold->next;
        break;
    }
    notifyLocked();
}

void settleWhatCallerWoke() {
    if (fpt_sync::threadsControlled()) return;
    std::unique_lock<fpt_sync::KitMutex> lock = lockKernel();
    const auto since = std::chrono::steady_clock::now();
    while (busyWokenByCallerLocked()) {
        waitForChangeLocked(lock, kSettlePoll);
        if (std::chrono::steady_clock::now() - since >= kHungAfter) failHungWorkerLocked(true);
    }
}

void advance(uint64_t ms) {
    // The kit's own clock reads and waits meanwhile stay real.
    const fpt_sync::KitScope inside;
    std::unique_lock<fpt_sync::KitMutex> lock = lockKernel();
    stepLocked(lock, msToNs(ms), Which::kAny, false);
    lateByTheEndLocked(lock);
    settleLocked(lock);
}

void suspend(uint64_t ms) {
    const fpt_sync::KitScope inside;
    std::unique_lock<fpt_sync::KitMutex> lock = lockKernel();
    // Asleep, only an alarm wakes the device, each at its moment.
    stepLocked(lock, msToNs(ms), Which::kAlarmsOnly, true);
    // Awake again: what expired meanwhile on the boot and real clocks without
    // waking it fires now, in the order the descriptors were made.
    settleLocked(lock);
    fpt_sync::timeMoves();
    for (Next next = nextExpiryLocked(Which::kAny); next.fd >= 0 && next.inNs == 0;
         next = nextExpiryLocked(Which::kAny)) {
        fireLocked(next.fd);
        settleLocked(lock);
    }
    // And the waits whose deadline passed meanwhile end.
    fpt_sync::deadlinesCame();
    settleLocked(lock);
}

bool advanceToNextExpiry() {
    const fpt_sync::KitScope inside;
    std::unique_lock<fpt_sync::KitMutex> lock = lockKernel();
    settleLocked(lock);
    const Next next = nextExpiryLocked(Which::kAny);
    if (next.fd < 0) return false;
    stepLocked(lock, next.inNs, Which::kAny, false);
    lateByTheEndLocked(lock);
    settleLocked(lock);
    return true;
}

void moveToNextDeadline() {
    const fpt_sync::KitScope inside;
    std::unique_lock<fpt_sync::KitMutex> lock = lockKernel();
    settleLocked(lock);
    const int64_t next = fpt_sync::nextDeadlineInNs();
    if (next < 0) return;
    stepLocked(lock, next, Which::kAny, false);
    lateByTheEndLocked(lock);
    settleLocked(lock);
}

void suspendBetweenSteps(int64_t ns) {
    const fpt_sync::KitScope inside;
    std::unique_lock<fpt_sync::KitMutex> lock = lockKernel();
    fpt_sync::timeMoves();
    for (Next next = nextExpiryLocked(Which::kAlarmsOnly); next.fd >= 0 && next.inNs <= ns;
         next = nextExpiryLocked(Which::kAlarmsOnly)) {
        moveClocks(next.inNs, true);
        ns -= next.inNs;
        fireLocked(next.fd);
    }
    moveClocks(ns, true);
    for (Next next = nextExpiryLocked(Which::kAny); next.fd >= 0 && next.inNs == 0;
         next = nextExpiryLocked(Which::kAny)) {
        fireLocked(next.fd);
    }
    // The waits whose deadline the jump passed end, to run after it.
    fpt_sync::deadlinesCame();
}

uint64_t clockMs(clockid_t clock) { return static_cast<uint64_t>(nowNs(clock) / kNsPerMs); }

}  // namespace fpt_virtual
