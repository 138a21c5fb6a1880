// Exploring a test body by seed: for each seed a VirtualTime, the process's
// thread calls bound, and a controlled session that runs the body on a
// thread of its own.
//
// The seeds run in a child process of the test's (explore_process.cpp), so
// that what ends a process (a deadlock's or a kit's abort, a crash, a
// sanitizer's report) fails the test and the program goes on; or, asked for,
// in the test's own process, where every way a seed can fail prints the
// seed's line first: the test's check after the seed, the kit's abort (its
// preface), the scheduler's reports (its failure handler) and a fatal signal
// (a handler of its own while seeds run). Calls the kit's public API, the
// binding of the process's thread calls and the scheduler.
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
#include "explore_process.h"
#include "kit_abort.h"
#include "kit_scope.h"
#include "process_threads.h"
#include "virtual_time_lives.h"

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

namespace {

// The running seed's line, written before the seed runs so that a signal
// handler only writes it out. Guarded by being written only while no seed
// runs (gRunning false).
char gLine[1024];
size_t gLineLength = 0;
std::atomic<bool> gRunning{false};
std::atomic<bool> gPrinted{false};
// A sanitizer reported something while the seed ran (its runtime's hook, any
// thread); read after the seed.
std::atomic<bool> gSanitizerReport{false};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kSignalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);
struct sigaction gPrevious[kSignalCount];

// Async-signal-safe: one write. Not in a child, whose parent prints it.
void printLine() {
    if (fpt_explore::inChild() || !gRunning.load() || gPrinted.exchange(true)) return;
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
    session.strategy = fpt_explore::usesPct(options, seed) ? fpt_controlled::Strategy::kPct
                                                           : fpt_controlled::Strategy::kRandom;
    session.seed = seed;
    session.depth = options.pctDepth;
    session.maxSteps = options.maxSteps;
    session.processLocks = true;
    session.unseenByTsan = true;
    session.lateDispatchUpToNs = static_cast<int64_t>(options.lateDispatchUpToMs) * 1000000;
    session.suspendUpToNs = static_cast<int64_t>(options.suspendUpToMs) * 1000000;
    return session;
}

// The sanitizers' own death callback (AddressSanitizer's and the others'
// runtimes call it before they end the process), where a runtime is linked.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the runtime's name
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

}  // namespace

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint

// ThreadSanitizer calls this for every report it prints, on the reporting
// thread, and goes on: the seed fails once it is over. Its runtime defines it
// weakly, so this definition replaces it; elsewhere nothing calls it.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the runtime's name
extern "C" void __tsan_on_report(void* /*report*/) {
    aidl::vendor::oakra::hardware::biometrics::fingerprint::gSanitizerReport.store(true);
}

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

namespace fpt_explore {

bool usesPct(const ExploreOptions& options, uint64_t seed) {
    switch (options.strategy) {
        case ExploreOptions::Strategy::kAlternate: return (seed & 1) != 0;
        case ExploreOptions::Strategy::kUniform: return false;
        case ExploreOptions::Strategy::kPct: return true;
    }
    return false;
}

const char* programName() {
#if defined(__GLIBC__)
    return program_invocation_name;
#else
    return getprogname();
#endif
}

std::string seedLine(const ExploreOptions& options, uint64_t seed, const std::string& filter) {
    char strategy[32];
    if (usesPct(options, seed)) {
        static_cast<void>(snprintf(strategy, sizeof(strategy), "PCT depth %d", options.pctDepth));
    } else {
        static_cast<void>(snprintf(strategy, sizeof(strategy), "uniform random"));
    }
    char line[1024];
    static_cast<void>(snprintf(
            line, sizeof(line),
            "exploring: seed %llu (%s) failed; replay:\n  FPT_EXPLORE_SEED=%llu %s%s%s\n",
            static_cast<unsigned long long>(seed), strategy, static_cast<unsigned long long>(seed),
            programName(), filter.empty() ? "" : " --gtest_filter=", filter.c_str()));
    return line;
}

namespace {

// The seeds to run: the options', or the one FPT_EXPLORE_SEED names. False,
// with the reason, if the variable is set to anything but a seed.
bool seedRange(const ExploreOptions& options, uint64_t* first, uint64_t* count,
               std::string* misuse) {
    *first = options.firstSeed;
    *count = options.seeds;
    const char* replay = getenv("FPT_EXPLORE_SEED");
    if (replay == nullptr || replay[0] == '\0') return true;
    // strtoull alone takes a sign, spaces, a prefix of digits and wraps a
    // negative number round.
    bool digits = true;
    for (const char* c = replay; *c != '\0'; ++c) digits = digits && *c >= '0' && *c <= '9';
    errno = 0;
    const unsigned long long seed = digits ? strtoull(replay, nullptr, 10) : 0;
    if (!digits || errno == ERANGE) {
        *misuse = std::string("FPT_EXPLORE_SEED=") + replay +
                  " is not a seed: it must be a decimal number from 0 to 18446744073709551615 "
                  "(the number a failure's replay line gives); no seed was run";
        return false;
    }
    *first = seed;
    *count = 1;
    return true;
}

// What explore() refuses before any seed runs, or empty. The test's thread.
std::string misuseBeforeSeeds() {
    if (gRunning.load()) {
        return "explore() called inside an exploration's body: explorations do not nest; no seed "
               "was run";
    }
    if (fpt_virtual::virtualTimeLives()) {
        return "explore() called while a VirtualTime lives: explore() makes each seed's own "
               "VirtualTime, so destroy the test's first (the body is given the seed's); no seed "
               "was run";
    }
    return std::string();
}

}  // namespace

bool refused(const ExploreOptions& options, uint64_t* first, uint64_t* count,
             ExploreResult* result) {
    std::string why;
    if (seedRange(options, first, count, &why)) why = misuseBeforeSeeds();
    if (why.empty()) return false;
    result->failed = true;
    result->failure = why;
    return true;
}

}  // namespace fpt_explore

void explorePrintSeed() { printLine(); }

ExploreResult exploreSeeds(const ExploreOptions& options,
                           const std::function<void(VirtualTime&)>& body,
                           const std::function<bool()>& failed, const std::string& testFilter) {
    ExploreResult result;
    uint64_t first = 0;
    uint64_t count = 0;
    if (fpt_explore::refused(options, &first, &count, &result)) return result;
    // In a child of the test's process the parent reports the seed, once.
    const bool child = fpt_explore::inChild();
    fpt_virtual::setNotVirtualHint(
            "; under explore(), the timer was made outside explore()'s body (before it, or by "
            "the test around it): make each timer inside the body, on the seed's VirtualTime");
    // A kit's abort in the child needs no preface: the test's process names
    // the seed, and the abort ends with the seed's schedule itself.
    fpt_virtual::setFailPreface(child ? nullptr : printLine);
    if (!child) {
        catchFatalSignals();
        if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(printLine);
    }
    for (uint64_t seed = first; seed - first < count; ++seed) {
        const std::string line = fpt_explore::seedLine(options, seed, testFilter);
        gLineLength = std::min(line.size(), sizeof(gLine) - 1);
        memcpy(gLine, line.data(), gLineLength);
        gPrinted = false;
        gSanitizerReport = false;
        if (child) fpt_explore::seedBegins(seed);
        gRunning = true;
        std::string trace;
        bool sanitizerReport = false;
        bool seedFailed = false;
        {
            VirtualTime time;
            const char* why = nullptr;
            if (fpt_virtual::bindProcessThreads(&why) < 0) fpt_virtual::fail("%s", why);
            fpt_controlled::Session session(sessionOptions(options, seed), &onSchedulerFailure);
            session.run({[&body, &time] {
                            fpt_virtual::setTimeMover(pthread_self());
                            body(time);
                            fpt_virtual::setTimeMover(pthread_t());
                        }},
                        {"body"});
            result.steps += session.steps();
            sanitizerReport = gSanitizerReport.load();
            seedFailed = (failed && failed()) || sanitizerReport;
            // Only a failure's: it costs a string of the whole schedule.
            if (seedFailed) trace = session.trace();
        }
        ++result.seedsRun;
        if (seedFailed) printLine();
        gRunning = false;
        if (seedFailed) {
            result.failed = true;
            result.failedSeed = seed;
            result.failure = line;
            if (sanitizerReport) result.failure += "a sanitizer reported an error in the seed\n";
            result.failure += "the seed's schedule:\n" + trace;
            break;
        }
    }
    fpt_virtual::setNotVirtualHint(nullptr);
    fpt_virtual::setFailPreface(nullptr);
    if (!child) {
        if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(nullptr);
        releaseFatalSignals();
    }
    return result;
}

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint
