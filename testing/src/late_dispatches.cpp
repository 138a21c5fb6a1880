// Late dispatches, kept in the order they were drawn.
#include "late_dispatches.h"

#include <time.h>

#include <algorithm>
#include <vector>

#include "sync_events.h"
#include "virtual_clocks.h"

namespace fpt_virtual {

namespace {

// A firing whose worker is yet to be woken. Instants on the monotonic clock,
// which stands still in a suspend, as a thread's wait to be run does.
struct Pending {
    int fd;
    uint64_t identity;  // the descriptor's, as fireLocked gave it
    int64_t lookAtNs;   // where the others may run before it; done once passed
    int64_t dueAtNs;
    bool looked;
};

std::vector<Pending> gPending;  // guarded by the kernel's lock

int64_t nextStopNs(const Pending& pending) {
    return pending.looked ? pending.dueAtNs : pending.lookAtNs;
}

}  // namespace

void fireDueLocked(const Next& next) {
    const fpt_sync::Lateness late = next.atOnce ? fpt_sync::Lateness() : fpt_sync::lateDispatch();
    if (late.byNs <= 0) {
        fireLocked(next.fd);
        return;
    }
    const int64_t now = nowNs(CLOCK_MONOTONIC);
    const uint64_t identity = fireLocked(next.fd, /*late=*/true);
    gPending.push_back({next.fd, identity, addNs(now, std::min(late.lookNs, late.byNs)),
                        addNs(now, late.byNs), false});
}

int64_t nextLateStopLocked() {
    const int64_t now = nowNs(CLOCK_MONOTONIC);
    int64_t nearest = -1;
    for (const Pending& pending : gPending) {
        const int64_t in = std::max<int64_t>(nextStopNs(pending) - now, 0);
        if (nearest < 0 || in < nearest) nearest = in;
    }
    return nearest;
}

void lateStopsLocked(std::unique_lock<fpt_sync::KitMutex>& lock) {
    const int64_t now = nowNs(CLOCK_MONOTONIC);
    bool look = false;
    for (Pending& pending : gPending) {
        if (pending.looked || pending.lookAtNs > now) continue;
        pending.looked = true;
        look = true;
    }
    // Dispatched in the order they fired; one made meanwhile waits for the
    // next stop.
    std::vector<Pending> due;
    auto reached = [now](const Pending& pending) {
        return pending.looked && pending.dueAtNs <= now;
    };
    std::copy_if(gPending.begin(), gPending.end(), std::back_inserter(due), reached);
    gPending.erase(std::remove_if(gPending.begin(), gPending.end(), reached), gPending.end());
    for (const Pending& pending : due) dispatchLocked(pending.fd, pending.identity);
    if (!look) return;
    // The others run at this instant, the worker still to come.
    lock.unlock();
    fpt_sync::point("late worker");
    lock.lock();
}

void lateByTheEndLocked(std::unique_lock<fpt_sync::KitMutex>& lock) {
    if (gPending.empty()) return;
    const bool look = std::any_of(gPending.begin(), gPending.end(),
                                  [](const Pending& pending) { return !pending.looked; });
    if (look) {
        for (Pending& pending : gPending) pending.looked = true;
        lock.unlock();
        fpt_sync::point("late worker");
        lock.lock();
    }
    // One made meanwhile (a look lets the others run) comes by this end too.
    while (!gPending.empty()) {
        const Pending pending = gPending.front();
        gPending.erase(gPending.begin());
        dispatchLocked(pending.fd, pending.identity);
    }
}

void clearLateLocked() { gPending.clear(); }

}  // namespace fpt_virtual
