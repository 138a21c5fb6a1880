// The pending list's one ordering rule, for every path that places a record.
#ifndef FINGERPRINT_TIMER_TIMEOUT_LIST_H
#define FINGERPRINT_TIMER_TIMEOUT_LIST_H

#include <vector>

#include "fingerprint_timer.h"

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

// Which line a placement logs when the record lands where its path expects:
// "Inserted timeout at front" for position 0, "Inserted timeout at back" for
// the end. Anywhere else, and always for kAnywhere, it logs the ordered
// insertion's own two lines.
enum class ExpectedPlace { kFront, kBack, kAnywhere };

// Places `timeout` behind every record whose deadline is not later than its
// own, so that a list in deadline order stays in it and equal deadlines keep
// their order of arrival. Callers hold the timer's mLock.
FINGERPRINT_TIMER_INTERNAL void placeByDeadline(std::vector<TimeoutData*>* list,
                                                TimeoutData* timeout, ExpectedPlace expected);

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint

#endif  // FINGERPRINT_TIMER_TIMEOUT_LIST_H
