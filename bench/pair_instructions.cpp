// Start and stop pairs for an instruction count under callgrind: the pair of
// the benchmarks (worker running, nothing else pending), made kPairs times in
// list mode from an ordinary thread and from a callback of another timer, and
// in single mode from an ordinary thread. Each batch runs in a function of its
// own, so that callgrind counts one batch alone:
//
//   valgrind --tool=callgrind --collect-atstart=no
//       --toggle-collect='bench::pairsFromThread*' ./fingerprint_timer_pair_instructions
//
// (or pairsFromCallback, singlePairsFromThread), and the total divided by kPairs is the
// pair's cost. The log's lines are dropped, as in the benchmarks.
#include <android/log.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include "fingerprint_timer.h"

using aidl::vendor::oakra::hardware::biometrics::fingerprint::NonAlarmTimer;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::Timer;

// The library's log calls bind to this one, exported by the executable.
extern "C" int __android_log_print(int, const char*, const char*, ...) { return 0; }

namespace bench {

constexpr int kPairs = 10000;
constexpr uint64_t kPairMs = 2 * 3600 * 1000;

int gProbe;
void noop(void*) {}

inline __attribute__((always_inline)) void pairs(Timer* timer) {
    for (int i = 0; i < kPairs; ++i) {
        timer->startTimer(kPairMs, &noop, &gProbe);
        timer->stopTimer(&gProbe);
    }
}

// Out of line and apart, so that callgrind toggles on one batch alone.
__attribute__((noinline)) void pairsFromThread(Timer* timer) { pairs(timer); }
__attribute__((noinline)) void pairsFromCallback(Timer* timer) { pairs(timer); }
__attribute__((noinline)) void singlePairsFromThread(Timer* timer) { pairs(timer); }

Timer* gMeasured = nullptr;
std::atomic<bool> gDone{false};

void fromCallback(void*) {
    pairsFromCallback(gMeasured);
    gDone = true;
}

}  // namespace bench

int main() {
    NonAlarmTimer measured(false);
    NonAlarmTimer other(false);
    bench::gMeasured = &measured;
    // A worker waiting on the measured timer, as in the benchmarks.
    measured.startTimer(bench::kPairMs, &bench::noop, &bench::gProbe);
    measured.stopTimer(&bench::gProbe);
    bench::pairsFromThread(&measured);
    NonAlarmTimer single(true);
    single.startTimer(bench::kPairMs, &bench::noop, &bench::gProbe);
    single.stopTimer(&bench::gProbe);
    bench::singlePairsFromThread(&single);
    other.startTimer(1, &bench::fromCallback, nullptr);
    while (!bench::gDone) usleep(10000);
    printf("%d pairs of each: list mode from a thread and from a callback of another timer, "
           "single mode from a thread\n",
           bench::kPairs);
    return 0;
}
