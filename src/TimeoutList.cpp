// Timeout records and their ordered placement in the pending list.
#include "fingerprint_timer.h"
#include "timer_log.h"

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

uint64_t TimeoutData::getTimeoutEnd() { return timeoutEnd; }
void* TimeoutData::getData() { return data; }
TimerCallback TimeoutData::getCallBack() { return callback; }

void Timer::InsertTimeout(TimeoutData* timeout) {
    TIMER_LOG(INFO, "new_timeout end = %lld", static_cast<long long>(timeout->timeoutEnd));
    // One past the last record whose deadline is not later than the new one:
    // equal deadlines keep their order of arrival. Searched from the back, as
    // the common case is a deadline later than all.
    size_t position = mTimeouts.size();
    while (position > 0 && timeout->timeoutEnd < mTimeouts[position - 1]->timeoutEnd) --position;
    mTimeouts.insert(mTimeouts.begin() + static_cast<std::ptrdiff_t>(position), timeout);
    TIMER_LOG(DEBUG, "Inserted timeout at position %d", static_cast<int>(position));
}

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint
