// Exploring a test body by seed: for each seed a VirtualTime, the process's
// thread calls bound, and a controlled session that runs the body on a
// thread of its own. Every way a seed can fail prints the seed's line first:
// the test's check after the seed, the kit's abort (its preface), the
// scheduler's reports (its failure handler) and a fatal signal (a handler
// of its own while seeds run). Calls the kit's public API, the binding of
// the process's thread calls and the scheduler.
#define FINGERPRINT_TIMER_EXPLORING_NO_GTEST
#include "fingerprint_timer_exploring.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "controlled_scheduler.h"
#include "kit_abort.h"
#include "process_threads.h"

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

namespace {

// The running seed's line, written before the seed runs so that a signal
// handler only writes it out. Guarded by being written only while no seed
// runs (gRunning false).
char gLine[1024];
size_t gLineLength = 0;
std::atomic<bool> gRunning{false};
std::atomic<bool> gPrinted{false};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kSignalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);
struct sigaction gPrevious[kSignalCount];

const char* programName() {
#if defined(__GLIBC__)
    return program_invocation_name;
#else
    return getprogname();
#endif
}

bool usesPct(const ExploreOptions& options, uint64_t seed) {
    switch (options.strategy) {
        case ExploreOptions::Strategy::kAlternate: return (seed & 1) != 0;
        case ExploreOptions::Strategy::kUniform: return false;
        case ExploreOptions::Strategy::kPct: return true;
    }
    return false;
}

void prepareLine(const ExploreOptions& options, uint64_t seed, const std::string& filter) {
    char strategy[32];
    if (usesPct(options, seed)) {
        static_cast<void>(snprintf(strategy, sizeof(strategy), "PCT depth %d", options.pctDepth));
    } else {
        static_cast<void>(snprintf(strategy, sizeof(strategy), "uniform random"));
    }
    const int length = snprintf(
            gLine, sizeof(gLine),
            "exploring: seed %llu (%s) failed; replay:\n  FPT_EXPLORE_SEED=%llu %s%s%s\n",
            static_cast<unsigned long long>(seed), strategy, static_cast<unsigned long long>(seed),
            programName(), filter.empty() ? "" : " --gtest_filter=", filter.c_str());
    gLineLength = length < 0 ? 0 : std::min(static_cast<size_t>(length), sizeof(gLine) - 1);
}

// Async-signal-safe: one write.
void printLine() {
    if (!gRunning.load() || gPrinted.exchange(true)) return;
    const ssize_t written = write(STDERR_FILENO, gLine, gLineLength);
    static_cast<void>(written);
}

// The previous action is put back and the signal raised again, so that it
// ends the process as it would have (a sanitizer's handler reports it).
void onFatalSignal(int signal) {
    printLine();
    for (size_t i = 0; i < kSignalCount; ++i) {
        if (kFatalSignals[i] == signal) sigaction(signal, &gPrevious[i], nullptr);
    }
    static_cast<void>(raise(signal));
}

void catchFatalSignals() {
    struct sigaction action = {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NODEFER;
    for (size_t i = 0; i < kSignalCount; ++i) sigaction(kFatalSignals[i], &action, &gPrevious[i]);
}

void releaseFatalSignals() {
    for (size_t i = 0; i < kSignalCount; ++i) sigaction(kFatalSignals[i], &gPrevious[i], nullptr);
}

// The scheduler prints its report after this, and ends the process.
void onSchedulerFailure(const std::string& /*report*/) { printLine(); }

fpt_controlled::Options sessionOptions(const ExploreOptions& options, uint64_t seed) {
    fpt_controlled::Options session;
    session.strategy = usesPct(options, seed) ? fpt_controlled::Strategy::kPct
                                              : fpt_controlled::Strategy::kRandom;
    session.seed = seed;
    session.depth = options.pctDepth;
    session.maxSteps = options.maxSteps;
    session.processLocks = true;
    session.unseenByTsan = true;
    return session;
}

}  // namespace

void explorePrintSeed() { printLine(); }

ExploreResult exploreSeeds(const ExploreOptions& options,
                           const std::function<void(VirtualTime&)>& body,
                           const std::function<bool()>& failed, const std::string& testFilter) {
    uint64_t first = options.firstSeed;
    uint64_t count = options.seeds;
    if (const char* replay = getenv("FPT_EXPLORE_SEED"); replay != nullptr && replay[0] != '\0') {
        first = strtoull(replay, nullptr, 10);
        count = 1;
    }
    ExploreResult result;
    catchFatalSignals();
    fpt_virtual::setFailPreface(printLine);
    for (uint64_t seed = first; seed - first < count; ++seed) {
        prepareLine(options, seed, testFilter);
        gPrinted = false;
        gRunning = true;
        {
            VirtualTime time;
            const char* why = nullptr;
            if (fpt_virtual::bindProcessThreads(&why) < 0) fpt_virtual::fail("%s", why);
            fpt_controlled::Session session(sessionOptions(options, seed), &onSchedulerFailure);
            session.run({[&body, &time] { body(time); }}, {"body"});
            result.steps += session.steps();
        }
        ++result.seedsRun;
        const bool seedFailed = failed && failed();
        if (seedFailed) printLine();
        gRunning = false;
        if (seedFailed) {
            result.failed = true;
            result.failedSeed = seed;
            break;
        }
    }
    fpt_virtual::setFailPreface(nullptr);
    releaseFatalSignals();
    return result;
}

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint
