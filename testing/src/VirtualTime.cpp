// VirtualTime: the lifetime rules, and the public calls onto the virtual
// kernel.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "fingerprint_timer_testing.h"
#include "library_binding.h"
#include "virtual_kernel.h"

namespace aidl::vendor::oakra::hardware::biometrics::fingerprint {

namespace {

// How long a worker made under the VirtualTime may take to end after its
// timer went (one destroyed from its own callback ends on its own).
constexpr int kWorkerEndSeconds = 10;
// How long a worker of a timer on real time may take to be gone when the
// VirtualTime is made: one destroyed from its own callback is still ending.
constexpr int kRealWorkerEndTries = 200;
constexpr useconds_t kRealWorkerEndTryUs = 10000;
// The name the library gives its worker threads.
constexpr char kWorkerName[] = "fp_timer";

std::atomic<bool> gLives{false};

// A thread of this process that carries the workers' name, or 0.
int realWorkerThread() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    int found = 0;
    while (const struct dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        char path[sizeof("/proc/self/task//comm") + sizeof(entry->d_name)];
        if (snprintf(path, sizeof(path), "/proc/self/task/%s/comm", entry->d_name) < 0) continue;
        FILE* comm = fopen(path, "re");
        if (comm == nullptr) continue;
        char name[32] = "";
        const bool read = fgets(name, sizeof(name), comm) != nullptr;
        static_cast<void>(fclose(comm));
        name[strcspn(name, "\n")] = '\0';
        if (read && strcmp(name, kWorkerName) == 0) {
            found = static_cast<int>(strtol(entry->d_name, nullptr, 10));
            break;
        }
    }
    closedir(tasks);
    return found;
}

void notFromCallback(const char* call) {
    if (fpt_virtual::onWorker()) {
        fpt_virtual::fail("%s from a timer's callback: time moves only from the test's own thread",
                          call);
    }
}

}  // namespace

VirtualTime::VirtualTime() {
    if (gLives.exchange(true)) {
        fpt_virtual::fail("a second VirtualTime while one lives: make one at a time");
    }
    int worker = realWorkerThread();
    for (int tries = 0; worker != 0 && tries < kRealWorkerEndTries; ++tries) {
        usleep(kRealWorkerEndTryUs);
        worker = realWorkerThread();
    }
    if (worker != 0) {
        fpt_virtual::fail(
                "made while a timer's worker (%s, thread %d) runs on real time: destroy "
                "that timer first, or make the VirtualTime before it",
                kWorkerName, worker);
    }
    fpt_virtual::resolveForwarding();
    size_t count = 0;
    const fpt_virtual::Import* imports = fpt_virtual::imports(&count);
    const char* why = nullptr;
    if (fpt_virtual::bindLibraryImports(imports, count, &why) < 0) fpt_virtual::fail("%s", why);
    fpt_virtual::begin();
}

VirtualTime::~VirtualTime() {
    notFromCallback("~VirtualTime");
    if (const size_t timers = fpt_virtual::openTimers(); timers > 0) {
        fpt_virtual::fail(
                "destroyed while %zu timer(s) made under it still exist: destroy the "
                "timers first",
                timers);
    }
    if (!fpt_virtual::waitForWorkersToEnd(kWorkerEndSeconds)) {
        fpt_virtual::fail("destroyed while a worker made under it has not ended after %d s",
                          kWorkerEndSeconds);
    }
    fpt_virtual::end();
    fpt_virtual::restoreLibraryImports();
    gLives = false;
}

void VirtualTime::advance(uint64_t ms) {
    notFromCallback("advance()");
    fpt_virtual::advance(ms);
}

void VirtualTime::suspend(uint64_t ms) {
    notFromCallback("suspend()");
    fpt_virtual::suspend(ms);
}

bool VirtualTime::advanceToNextExpiry() {
    notFromCallback("advanceToNextExpiry()");
    return fpt_virtual::advanceToNextExpiry();
}

uint64_t VirtualTime::bootTimeMs() { return fpt_virtual::clockMs(CLOCK_BOOTTIME); }

uint64_t VirtualTime::monotonicTimeMs() { return fpt_virtual::clockMs(CLOCK_MONOTONIC); }

}  // namespace aidl::vendor::oakra::hardware::biometrics::fingerprint
