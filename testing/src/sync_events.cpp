// The listeners of the sync-event stream: a short array of observers and one
// controller slot, read without a lock; and the kit's guard.
#include "sync_events.h"

#include "kit_abort.h"

namespace fpt_sync {

namespace detail {
thread_local int tKitDepth = 0;
std::atomic<int> gListening{0};
std::atomic<Observer*> gObservers[kMaxObservers] = {};
std::atomic<unsigned> gInterests[kMaxObservers] = {};
std::atomic<Controller*> gController{nullptr};
}  // namespace detail

namespace {

// Recounts from the slots after each change rather than adding or subtracting, so a repeated
// detach cannot skew the total. Two observers and a controller give 2 + 4 = 6.
void countListeners() {
    using namespace detail;
    int listening = gController.load() != nullptr ? kMaxObservers : 0;
    for (auto& slot : gObservers) listening += slot.load() != nullptr ? 1 : 0;
    gListening.store(listening, std::memory_order_release);
}

}  // namespace

void attach(Observer* observer) {
    using namespace detail;
    for (auto& slot : gObservers) {
        if (slot.load() == observer) return;
    }
    for (auto& slot : gObservers) {
        if (slot.load() != nullptr) continue;
        // The pointer goes in before the interests because each() reads them the other way round:
        // a reporter that sees the interest bit also sees the observer. The count comes last, so
        // listened() turns true only once the slot is filled.
        slot.store(observer, std::memory_order_release);
        gInterests[&slot - gObservers].store(observer->interests(), std::memory_order_release);
        countListeners();
        return;
    }
    fpt_virtual::fail("more than %d observers of the sync events", kMaxObservers);
}

void detach(Observer* observer) {
    using namespace detail;
    for (auto& slot : gObservers) {
        if (slot.load() != observer) continue;
        // Interests are cleared first, so new reports skip the slot before its pointer goes.
        gInterests[&slot - gObservers].store(0);
        slot.store(nullptr);
    }
    countListeners();
}

void setController(Controller* controller) {
    Controller* none = nullptr;
    if (!detail::gController.compare_exchange_strong(none, controller)) {
        fpt_virtual::fail("a second controller of the sync events while one is in");
    }
    countListeners();
}

void clearController(Controller* controller) {
    // Does nothing if a different controller is in.
    detail::gController.compare_exchange_strong(controller, nullptr);
    countListeners();
}

KitCondition::KitCondition() {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Must be the clock deadlineAfter() reads; a condition variable's default is CLOCK_REALTIME.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&mCond, &attributes);
    pthread_condattr_destroy(&attributes);
}

struct timespec KitCondition::deadlineAfter(std::chrono::nanoseconds most) {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t ns = most.count() < 0 ? 0 : most.count();
    // Stays below two seconds, so at most one is carried: 0.9 s now plus 1.3 s gives 1200000000
    // here, hence tv_sec + 2 and tv_nsec 200000000.
    int64_t nsec = now.tv_nsec + ns % 1000000000;
    struct timespec until = {};
    until.tv_sec = now.tv_sec + static_cast<time_t>(ns / 1000000000 + nsec / 1000000000);
    until.tv_nsec = static_cast<long>(nsec % 1000000000);
    return until;
}

}  // namespace fpt_sync
