// Seeded sequences of operations on real timers under virtual time, each
// step checked against the contract model. A seed gives one sequence, the
// same one on every run and every build: replaying a seed replays it.
#ifndef FINGERPRINT_TIMER_EXPLORER_SEQUENCE_H
#define FINGERPRINT_TIMER_EXPLORER_SEQUENCE_H

#include <stdint.h>

#include <string>

namespace explorer {

// The seed of sequence `index` of a run from `base`.
uint64_t sequenceSeed(uint64_t base, uint64_t index);

// Runs the sequence of `seed`. Empty when every check held; otherwise the
// seed, what failed and the whole sequence as it ran, one operation a line.
std::string runSequence(uint64_t seed);

}  // namespace explorer

#endif  // FINGERPRINT_TIMER_EXPLORER_SEQUENCE_H
