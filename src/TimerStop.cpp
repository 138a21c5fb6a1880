// Cancelling timeouts by their data pointer. Calls TimerLock, the dispatch
// passes and the arming of Timer.cpp.
#include "callback_context.h"
#include "fingerprint_timer.h"

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

int Timer::stopTimer(void* data) {
    TimerLock lock(this, &mLock, "stopTimer");
    if (lock.failed()) return -1;
    // From a callback, the records of its pass still to be called are
    // pending too: once this returns, none of them runs.
    dropFromPasses(this, [data](TimeoutData* timeout) { return timeout->data == data; });
    const bool frontMatches = !mTimeouts.empty() && mTimeouts.front()->data == data;
    // One pass, keeping the order of the records that stay.
    size_t kept = 0;
    for (TimeoutData* timeout : mTimeouts) {
        if (timeout->data == data) {
            delete timeout;
        } else {
            mTimeouts[kept++] = timeout;
        }
    }
    const bool removedAny = kept != mTimeouts.size();
    mTimeouts.resize(kept);
    if (removedAny) {
        // Keep the descriptor in step: nothing left, disarm; the front gone,
        // fire now so that the worker re-arms for what is left. Failures are
        // logged by the calls; the removals stand regardless.
        if (mTimeouts.empty()) {
            resetTimer();
        } else if (frontMatches) {
            triggrTimerCurrent();
        }
    }
    return 0;
}

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint
