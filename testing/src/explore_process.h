// Where an exploration's seeds run: in a child process of the test's, which
// sends the test's process the running seed, each failed check of the body
// and its verdict, while the test's process keeps what the child printed;
// so a seed that ends its process fails the test, and the program goes on.
// Or in the test's own process (ExploreOptions::inProcess), for a debugger.
// The seed loop itself is exploration.cpp's.
#ifndef FINGERPRINT_TIMER_TESTING_EXPLORE_PROCESS_H
#define FINGERPRINT_TIMER_TESTING_EXPLORE_PROCESS_H

#include <stdint.h>

#include <string>

#include "fingerprint_timer_exploring.h"

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint::fpt_explore {

// Whether this process is an exploration's child. Any thread.
bool inChild();
// Tells the test's process that `seed` begins, and drops what the previous
// seed printed. The child's exploring thread, between seeds.
void seedBegins(uint64_t seed);

// exploration.cpp's, shared with the child's parent.
bool usesPct(const ExploreOptions& options, uint64_t seed);
const char* programName();
// "exploring: seed N (...) failed; replay:\n  FPT_EXPLORE_SEED=N program ...\n".
std::string seedLine(const ExploreOptions& options, uint64_t seed, const std::string& filter);
// The seeds to run (the options', or the one FPT_EXPLORE_SEED names), or
// true with `result` failed, saying why, where none may run: a replay seed
// that is not one, explore() inside a body or beside a VirtualTime. The
// test's thread.
bool refused(const ExploreOptions& options, uint64_t* first, uint64_t* count,
             ExploreResult* result);

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint::fpt_explore

#endif
