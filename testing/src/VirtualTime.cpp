// VirtualTime: the lifetime rules, and the public calls onto the virtual
// kernel. The top of the kit: it binds the hooks, attaches the observers
// that live as long as it does, and starts and ends virtual time.

#include <atomic>

#include "binding.h"
#include "fingerprint_timer_testing.h"
#include "fork_check.h"
#include "kit_abort.h"
#include "library_hooks.h"
#include "livelock_watch.h"
#include "lock_order.h"
#include "process_locks.h"
#include "real_workers.h"
#include "report_names.h"
#include "sync_events.h"
#include "virtual_descriptors.h"
#include "virtual_stepping.h"
#include "virtual_time_lives.h"

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

namespace {

std::atomic<bool> gLives{false};
// The one thread that may move time (an exploring body's), or pthread_t() for
// the test's. Set by that thread while no other of the body runs.
std::atomic<pthread_t> gMover{pthread_t()};

// Under explore() the body's thread moves time: a moving call of another
// thread of the body would run callbacks beside the scheduler's turns.
void fromTheMover(const char* call) {
    const pthread_t mover = gMover.load();
    if (mover != pthread_t() && pthread_equal(mover, pthread_self()) == 0) {
        fpt_virtual::fail(
                "%s from thread %s, not the thread explore() runs the body on: under "
                "explore() time moves only from the body's own thread (move it there, "
                "after joining the thread that wants it moved)",
                call, fpt_virtual::ThreadName(pthread_self()).text);
    }
}

void notFromCallback(const char* call) {
    if (fpt_virtual::onWorker()) {
        fpt_virtual::fail("%s from a callback of %s: time moves only from the test's own thread",
                          call, fpt_virtual::ownTimer().text());
    }
}

// What every call after the constructor checks of its caller first.
void fromTheTestsThread(const char* call) {
    fpt_virtual::notForked(call);
    notFromCallback(call);
    fromTheMover(call);
}

}  // namespace

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint

bool fpt_virtual::virtualTimeLives() {
    return aidl::vendor::oakra::hardware::biometrics::fingerprint::gLives.load();
}

void fpt_virtual::setTimeMover(pthread_t thread) {
    aidl::vendor::oakra::hardware::biometrics::fingerprint::gMover.store(thread);
}

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

VirtualTime::VirtualTime() {
    if (gLives.exchange(true)) {
        fpt_virtual::fail("a second VirtualTime while one lives: make one at a time");
    }
    fpt_virtual::ownerMade();
    fpt_virtual::refuseRealWorkers();
    fpt_sync::attach(fpt_virtual::livelockWatch());
    const char* why = nullptr;
    if (fpt_virtual::bindLibraryHooks(&why) < 0) fpt_virtual::fail("%s", why);
    if (fpt_virtual::bindProcessLocks(&why) < 0) fpt_virtual::fail("%s", why);
    fpt_names::fresh();
    fpt_sync::attach(fpt_names::threadNames());
    fpt_virtual::freshLockOrder();
    fpt_sync::attach(fpt_virtual::lockOrder());
    fpt_virtual::begin();
}

VirtualTime::~VirtualTime() {
    fromTheTestsThread("~VirtualTime");
    if (const size_t timers = fpt_virtual::openTimers(); timers > 0) {
        fpt_virtual::fail(
                "destroyed while %zu timer(s) made under it still exist: destroy the "
                "timers first",
                timers);
    }
    // A worker made under the VirtualTime may still be ending after its timer
    // went (one destroyed from its own callback ends on its own).
    if (!fpt_virtual::waitForWorkersToEnd(fpt_virtual::kHungAfter)) {
        fpt_virtual::fail("destroyed while a worker made under it, of %s, has not ended after %d s",
                          fpt_virtual::aWorkerLeft().text(),
                          static_cast<int>(fpt_virtual::kHungAfter.count()));
    }
    fpt_virtual::end();
    fpt_virtual::restoreVirtualTimeBindings();
    fpt_sync::detach(fpt_virtual::lockOrder());
    fpt_sync::detach(fpt_names::threadNames());
    fpt_sync::detach(fpt_virtual::livelockWatch());
    fpt_virtual::realWorkersAllowed();
    fpt_virtual::ownerGone();
    gLives = false;
}

void VirtualTime::advance(uint64_t ms) {
    fromTheTestsThread("advance()");
    fpt_virtual::advance(ms);
}

void VirtualTime::suspend(uint64_t ms) {
    fromTheTestsThread("suspend()");
    fpt_virtual::suspend(ms);
}

bool VirtualTime::advanceToNextExpiry() {
    fromTheTestsThread("advanceToNextExpiry()");
    return fpt_virtual::advanceToNextExpiry();
}

uint64_t VirtualTime::bootTimeMs() { return fpt_virtual::clockMs(CLOCK_BOOTTIME); }

uint64_t VirtualTime::monotonicTimeMs() { return fpt_virtual::clockMs(CLOCK_MONOTONIC); }

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint
