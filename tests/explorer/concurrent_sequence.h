// Seeded concurrent sequences: caller threads that call the same timers at
// once, and callbacks that call their own and other timers, on virtual time
// and under the kit's controlled scheduler. A seed gives one sequence and one
// interleaving, the same on every run: replaying a seed replays both.
#ifndef FINGERPRINT_TIMER_EXPLORER_CONCURRENT_SEQUENCE_H
#define FINGERPRINT_TIMER_EXPLORER_CONCURRENT_SEQUENCE_H

#include <stdint.h>

#include <string>

namespace explorer {

struct ConcurrentOptions {
    int threads = 3;         // caller threads of a concurrent step, at most
    int callsPerThread = 3;  // calls each makes in a step, at most
    int steps = 8;           // steps of a sequence, concurrent ones and moves of time
    bool cycles = true;      // callbacks may call timers whose callbacks call back
    int depth = 3;           // PCT's depth
    // Which strategy schedules a sequence: -1 PCT for the odd seeds, uniform
    // random for the even ones; 0 uniform random for all; 1 PCT for all.
    int strategy = -1;
};

// Runs the concurrent sequence of `seed`. Empty when every check held;
// otherwise the seed, what failed, each thread's calls and the schedule. A
// deadlock or livelock ends the process with that report. `ran`, if given,
// receives what the run did: every call, callback and result in the order
// they happened, and the latest part of the schedule.
std::string runConcurrentSequence(uint64_t seed, const ConcurrentOptions& options,
                                  std::string* ran = nullptr);

}  // namespace explorer

#endif  // FINGERPRINT_TIMER_EXPLORER_CONCURRENT_SEQUENCE_H
