// The observers of the sync-event stream: a short array, read without a lock.
#include "sync_events.h"

#include "kit_abort.h"

namespace fpt_sync {

namespace detail {
std::atomic<int> gAttached{0};
std::atomic<Observer*> gObservers[kMaxObservers] = {};
}  // namespace detail

void attach(Observer* observer) {
    using namespace detail;
    const int attached = gAttached.load();
    for (int i = 0; i < attached; ++i) {
        if (gObservers[i].load() == observer) return;
    }
    // A slot freed by a detach is reused, the order of the others kept.
    for (int i = 0; i < attached; ++i) {
        if (gObservers[i].load() != nullptr) continue;
        gObservers[i].store(observer, std::memory_order_release);
        return;
    }
    if (attached == kMaxObservers)
        fpt_virtual::fail("more than %d observers of the sync events", kMaxObservers);
    gObservers[attached].store(observer, std::memory_order_release);
    gAttached.store(attached + 1, std::memory_order_release);
}

void detach(Observer* observer) {
    using namespace detail;
    int attached = gAttached.load();
    for (int i = 0; i < attached; ++i) {
        if (gObservers[i].load() == observer) gObservers[i].store(nullptr);
    }
    // Trailing free slots are given up, so that nothing attached costs one load.
    while (attached > 0 && gObservers[attached - 1].load() == nullptr) --attached;
    gAttached.store(attached, std::memory_order_release);
}

}  // namespace fpt_sync
