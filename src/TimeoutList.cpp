// Timeout records and their ordered placement in the pending list. Calls
// nothing but the log.
#include "timeout_list.h"

#include "fingerprint_timer.h"
#include "timer_log.h"

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

uint64_t TimeoutData::getTimeoutEnd() { return timeoutEnd; }
void* TimeoutData::getData() { return data; }
TimerCallback TimeoutData::getCallBack() { return callback; }

void placeByDeadline(std::vector<TimeoutData*>* list, TimeoutData* timeout, PlacementLog log) {
    // One past the last record whose deadline is not later than the new one.
    // Searched from the back, as the common case is a deadline later than all.
    size_t position = list->size();
    while (position > 0 && timeout->timeoutEnd < (*list)[position - 1]->timeoutEnd) --position;
    if (log == PlacementLog::kFrontLine && position == 0) {
        list->insert(list->begin(), timeout);
        TIMER_LOG(DEBUG, "Inserted timeout at front");
    } else if (log == PlacementLog::kBackLine && position == list->size()) {
        list->push_back(timeout);
        TIMER_LOG(DEBUG, "Inserted timeout at back");
    } else {
        TIMER_LOG(INFO, "new_timeout end = %lld", static_cast<long long>(timeout->timeoutEnd));
        list->insert(list->begin() + static_cast<std::ptrdiff_t>(position), timeout);
        TIMER_LOG(DEBUG, "Inserted timeout at position %d", static_cast<int>(position));
    }
}

void Timer::InsertTimeout(TimeoutData* timeout) {
    placeByDeadline(&mTimeouts, timeout, PlacementLog::kPositionLines);
}

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint
