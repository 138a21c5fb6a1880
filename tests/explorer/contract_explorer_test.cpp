// The contract explorer: seeded random sequences of operations on timers of
// both variants and modes, on virtual time, each step checked against the
// contract model. The sequences are split into shards that ctest runs side by
// side.
//   FPT_EXPLORE_SEQUENCES=N  sequences in all (default kGateSequences)
//   FPT_EXPLORE_SEED=S       only the sequence of seed S, as a failure prints it
// The concurrent sequences (ConcurrentExplorer) run threads that call the
// timers at once, under the kit's controlled scheduler:
//   FPT_EXPLORE_CONCURRENT=N  concurrent sequences in all (default kGateConcurrent)
//   FPT_EXPLORE_THREADS=T, FPT_EXPLORE_CALLS=C  callers per step, calls per caller
//   FPT_EXPLORE_PCT_DEPTH=D   PCT's depth (default 3)
//   FPT_EXPLORE_STRATEGY=pct|random  one strategy for every sequence (default:
//                             PCT for odd seeds, uniform random for even ones)
//   FPT_EXPLORE_CYCLES=0      no callback calls a timer whose callbacks call back
//   FPT_EXPLORE_SHOW=1        with FPT_EXPLORE_SEED: print what the sequence did
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "concurrent_sequence.h"
#include "sequence.h"

namespace {

constexpr int kShards = 8;
constexpr uint64_t kGateSequences = 3000;
constexpr uint64_t kBaseSeed = 0x5eed0fc0ffee2026ULL;
// Enough for each of the races the explorer was shown to find (two shards or
// more find each within the slow builds' count).
#if defined(FPT_EXPLORE_SLOW_BUILD)
constexpr uint64_t kGateConcurrent = 4000;
#else
constexpr uint64_t kGateConcurrent = 20000;
#endif
constexpr uint64_t kConcurrentBaseSeed = 0xc0c0a11e15eed018ULL;

// The seed of the sequence under way, for an abort that ends the process
// before the sequence can report it: the kit aborts when a worker does not
// come back to its wait, for example a deadlock in a callback.
std::atomic<uint64_t> gRunningSeed{0};

void sayRunningSeed(int signal) {
    // Only write(2) here, in a signal handler.
    static const char kPrefix[] = "explorer: aborted in the sequence of FPT_EXPLORE_SEED=";
    char text[sizeof(kPrefix) + 21];
    memcpy(text, kPrefix, sizeof(kPrefix) - 1);
    char digits[20];
    size_t count = 0;
    uint64_t seed = gRunningSeed.load();
    do {
        digits[count++] = static_cast<char>('0' + seed % 10);
        seed /= 10;
    } while (seed != 0);
    size_t length = sizeof(kPrefix) - 1;
    while (count > 0) text[length++] = digits[--count];
    text[length++] = '\n';
    const ssize_t written = write(STDERR_FILENO, text, length);
    (void)written;  // nothing more to do if it fails
    ::signal(signal, SIG_DFL);
    raise(signal);
}

std::string runSequence(uint64_t seed) {
    gRunningSeed = seed;
    return explorer::runSequence(seed);
}

bool fromEnvironment(const char* name, uint64_t* value) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    *value = strtoull(text, &end, 0);
    return *end == '\0';
}

class ContractExplorer : public testing::TestWithParam<int> {
  protected:
    void SetUp() override { ::signal(SIGABRT, sayRunningSeed); }
    void TearDown() override { ::signal(SIGABRT, SIG_DFL); }
};

TEST_P(ContractExplorer, SequencesKeepTheContract) {
    const uint64_t shard = static_cast<uint64_t>(GetParam());
    uint64_t seed = 0;
    if (getenv("FPT_EXPLORE_SEED") != nullptr) {
        ASSERT_TRUE(fromEnvironment("FPT_EXPLORE_SEED", &seed)) << "FPT_EXPLORE_SEED: not a number";
        if (shard != 0) GTEST_SKIP() << "FPT_EXPLORE_SEED runs its sequence in shard 0";
        const std::string failure = runSequence(seed);
        EXPECT_TRUE(failure.empty()) << failure;
        return;
    }
    uint64_t sequences = kGateSequences;
    if (getenv("FPT_EXPLORE_SEQUENCES") != nullptr) {
        ASSERT_TRUE(fromEnvironment("FPT_EXPLORE_SEQUENCES", &sequences))
                << "FPT_EXPLORE_SEQUENCES: not a number";
    }
    uint64_t ran = 0;
    for (uint64_t index = shard; index < sequences; index += kShards) {
        const std::string failure = runSequence(explorer::sequenceSeed(kBaseSeed, index));
        ++ran;
        // The first failing sequence says it all; the rest would repeat it.
        ASSERT_TRUE(failure.empty()) << "sequence " << index << " of the run, the " << ran
                                     << "th of this shard: " << failure;
    }
    RecordProperty("sequences", static_cast<int>(ran));
}

INSTANTIATE_TEST_SUITE_P(, ContractExplorer, testing::Range(0, kShards));

uint64_t numberOr(const char* name, uint64_t otherwise) {
    uint64_t value = otherwise;
    if (getenv(name) != nullptr && !fromEnvironment(name, &value)) {
        ADD_FAILURE() << name << ": not a number";
        return otherwise;
    }
    return value;
}

explorer::ConcurrentOptions concurrentOptions() {
    explorer::ConcurrentOptions options;
    options.threads = static_cast<int>(numberOr("FPT_EXPLORE_THREADS", options.threads));
    options.callsPerThread =
            static_cast<int>(numberOr("FPT_EXPLORE_CALLS", options.callsPerThread));
    options.depth = static_cast<int>(numberOr("FPT_EXPLORE_PCT_DEPTH", options.depth));
    options.cycles = numberOr("FPT_EXPLORE_CYCLES", 1) != 0;
    if (const char* strategy = getenv("FPT_EXPLORE_STRATEGY")) {
        options.strategy = strcmp(strategy, "pct") == 0      ? 1
                           : strcmp(strategy, "random") == 0 ? 0
                                                             : -1;
    }
    return options;
}

class ConcurrentExplorer : public ContractExplorer {};

TEST_P(ConcurrentExplorer, InterleavingsKeepTheContract) {
    const uint64_t shard = static_cast<uint64_t>(GetParam());
    const explorer::ConcurrentOptions options = concurrentOptions();
    if (getenv("FPT_EXPLORE_SEED") != nullptr) {
        uint64_t seed = 0;
        ASSERT_TRUE(fromEnvironment("FPT_EXPLORE_SEED", &seed)) << "FPT_EXPLORE_SEED: not a number";
        if (shard != 0) GTEST_SKIP() << "FPT_EXPLORE_SEED runs its sequence in shard 0";
        gRunningSeed = seed;
        std::string ran;
        const std::string failure = explorer::runConcurrentSequence(seed, options, &ran);
        EXPECT_TRUE(failure.empty()) << failure;
        if (getenv("FPT_EXPLORE_SHOW") != nullptr) printf("%s", ran.c_str());
        return;
    }
    const uint64_t sequences = numberOr("FPT_EXPLORE_CONCURRENT", kGateConcurrent);
    uint64_t ran = 0;
    for (uint64_t index = shard; index < sequences; index += kShards) {
        const uint64_t seed = explorer::sequenceSeed(kConcurrentBaseSeed, index);
        gRunningSeed = seed;
        const std::string failure = explorer::runConcurrentSequence(seed, options);
        ++ran;
        ASSERT_TRUE(failure.empty()) << "concurrent sequence " << index << " of the run, the "
                                     << ran << "th of this shard: " << failure;
    }
    RecordProperty("sequences", static_cast<int>(ran));
}

INSTANTIATE_TEST_SUITE_P(, ConcurrentExplorer, testing::Range(0, kShards));

// A seed fixes the interleaving: the same calls, callbacks and results in the
// same order, and the same schedule, under either strategy; another seed
// gives another. Without this a printed seed would replay nothing.
TEST(ConcurrentReplay, ASeedRunsTheSameScheduleAgain) {
    const explorer::ConcurrentOptions options;
    for (uint64_t index = 0; index < 6; ++index) {
        const uint64_t seed = explorer::sequenceSeed(kConcurrentBaseSeed, index);
        std::string first;
        std::string again;
        std::string other;
        ASSERT_EQ(explorer::runConcurrentSequence(seed, options, &first), "");
        ASSERT_EQ(explorer::runConcurrentSequence(seed, options, &again), "");
        // The other strategy's seed of the pair: a different schedule.
        ASSERT_EQ(explorer::runConcurrentSequence(seed ^ 1, options, &other), "");
        EXPECT_EQ(first, again) << "seed " << seed;
        EXPECT_NE(first, other) << "seed " << seed;
    }
}

}  // namespace
