// Moving virtual time, and what it waits for.
#include "virtual_stepping.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include "kit_abort.h"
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

// A source of stops: the earliest deadline of a controlled thread's timed
// wait or sleep, -1 if none. None while the device sleeps, when no thread
// runs: those that passed end once it wakes.
int64_t nextDeadlineLocked(bool asleep) { return asleep ? -1 : fpt_sync::nextDeadlineInNs(); }

// Where a moving call stops next: the earliest over the sources, `fd` the
// descriptor that expires there or -1 for a deadline alone; inNs -1 if none.
struct Stop {
    int64_t inNs;
    int fd;
};

Stop nextStopLocked(Which which, bool asleep) {
    const Next expiry = nextExpiryLocked(which);
    Stop stop = {expiry.fd >= 0 ? expiry.inNs : -1, expiry.fd};
    const int64_t deadline = nextDeadlineLocked(asleep);
    if (deadline >= 0 && (stop.inNs < 0 || deadline < stop.inNs)) stop = {deadline, -1};
    return stop;
}

// Steps through the stops within `ns` ahead, firing each expiry at its
// moment, letting each wait whose deadline came end, and settling after
// each; then moves the rest of the way.
void stepLocked(std::unique_lock<fpt_sync::KitMutex>& lock, int64_t ns, Which which, bool asleep) {
    settleLocked(lock);
    fpt_sync::timeMoves();
    for (;;) {
        const Stop next = nextStopLocked(which, asleep);
        if (next.inNs < 0 || next.inNs > ns) break;
        moveClocks(next.inNs, asleep);
        ns -= next.inNs;
        if (next.fd >= 0) fireLocked(next.fd);
        // Where threads are run one at a time, every expiry of this instant
        // fires at once, and their workers are interleaved, with the waits
        // whose deadline is this instant too.
        for (Next same = nextExpiryLocked(which);
             fpt_sync::threadsControlled() && same.fd >= 0 && same.inNs == 0;
             same = nextExpiryLocked(which)) {
            fireLocked(same.fd);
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
    startClocks();
}

void end() {
    {
        std::unique_lock<fpt_sync::KitMutex> lock = lockKernel();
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
    settleLocked(lock);
}

uint64_t clockMs(clockid_t clock) { return static_cast<uint64_t>(nowNs(clock) / kNsPerMs); }

}  // namespace fpt_virtual
