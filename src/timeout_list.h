// The pending list's one ordering rule, for every path that places a record.
// Calls nothing but the log.
#ifndef FINGERPRINT_TIMER_TIMEOUT_LIST_H
#define FINGERPRINT_TIMER_TIMEOUT_LIST_H

#include <vector>

#include "fingerprint_timer.h"

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

// Which lines a placement logs; the rule places the record the same way in
// every case. kFrontLine: "Inserted timeout at front" if the record lands at
// position 0; kBackLine: "Inserted timeout at back" if it lands at the end.
// Anywhere else, and always for kPositionLines, the ordered insertion's own
// two lines, its deadline and its position.
enum class PlacementLog { kFrontLine, kBackLine, kPositionLines };

// Places `timeout` behind every record whose deadline is not later than its
// own, so that a list in deadline order stays in it and equal deadlines keep
// their order of arrival. Callers hold the timer's mLock.
FINGERPRINT_TIMER_INTERNAL void placeByDeadline(std::vector<TimeoutData*>* list,
                                                TimeoutData* timeout, PlacementLog log);

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint

#endif  // FINGERPRINT_TIMER_TIMEOUT_LIST_H
