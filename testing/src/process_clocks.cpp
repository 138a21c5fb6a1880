// The hooks of the rest of the process's clock reads.
#include "process_clocks.h"

#include <sys/time.h>
#include <time.h>

#include "binding.h"
#include "sync_events.h"
#include "virtual_clocks.h"

namespace fpt_virtual {

namespace {

// Found by bindProcessClocks before the first binding; read anywhere.
int (*gRealGettimeofday)(struct timeval*, void*) = nullptr;
time_t (*gRealTime)(time_t*) = nullptr;

// The virtual reading of `clock` for a controlled caller; false leaves the
// read to the real clock.
bool readVirtually(clockid_t clock, struct timespec* ts) {
    return fpt_sync::callerControlled() && readClock(clock, ts);
}

int hookClockGettime(clockid_t clock, struct timespec* ts) {
    if (ts != nullptr && readVirtually(clock, ts)) return 0;
    return gReal.clock_gettime(clock, ts);
}

// The time zone, obsolete, is the real call's.
int hookGettimeofday(struct timeval* tv, void* tz) {
    struct timespec now = {};
    if (tv == nullptr || !readVirtually(CLOCK_REALTIME, &now)) return gRealGettimeofday(tv, tz);
    if (tz != nullptr && gRealGettimeofday(nullptr, tz) != 0) return -1;
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
    return 0;
}

time_t hookTime(time_t* out) {
    struct timespec now = {};
    if (!readVirtually(CLOCK_REALTIME, &now)) return gRealTime(out);
    if (out != nullptr) *out = now.tv_sec;
    return now.tv_sec;
}

Slot gCalls[] = {
        {"clock_gettime", reinterpret_cast<void*>(hookClockGettime)},
        {"gettimeofday", reinterpret_cast<void*>(hookGettimeofday)},
        {"time", reinterpret_cast<void*>(hookTime)},
};

}  // namespace

int bindProcessClocks(const char** why) {
    resolveRealCalls();
    gRealGettimeofday =
            reinterpret_cast<int (*)(struct timeval*, void*)>(firstDefinition("gettimeofday"));
    gRealTime = reinterpret_cast<time_t (*)(time_t*)>(firstDefinition("time"));
    const size_t count = sizeof(gCalls) / sizeof(gCalls[0]);
    const Binding binding = {Modules::kEveryOtherModule, Lifetime::kVirtualTime, gCalls, count};
    return bind(binding, why) < 0 ? -1 : 0;
}

}  // namespace fpt_virtual
