// A user of the installed library, built outside the source tree against an
// installed copy: starts a short timeout and checks that its callback ran, on
// time, with its data. Logs through the platform log too, which the package
// brings along. Exit status 0 on success.
#include <android/log.h>
#include <fingerprint_timer.h>
#include <stdio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

using aidl::vendor::oakra::hardware::biometrics::fingerprint::NonAlarmTimer;
using aidl::vendor::oakra::hardware::biometrics::fingerprint::Timer;

namespace {

struct Fired {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    uint64_t atMs = 0;
};

void onTimeout(void* data) {
    Fired* fired = static_cast<Fired*>(data);
    std::lock_guard<std::mutex> lock(fired->mutex);
    if (fired->calls++ == 0) fired->atMs = Timer::getMonotonicTimeMs();
    fired->changed.notify_all();
}

}  // namespace

int main() {
    __android_log_print(ANDROID_LOG_INFO, "fingerprint_timer_consumer", "starting");
    Fired fired;
    NonAlarmTimer timer(true);
    const int64_t deadline = timer.startTimer(100, onTimeout, &fired);
    if (deadline <= 0) {
        fprintf(stderr, "startTimer failed: %lld\n", static_cast<long long>(deadline));
        return 1;
    }
    std::unique_lock<std::mutex> lock(fired.mutex);
    // Whole-second arming: due after about one second; allow for a busy machine.
    if (!fired.changed.wait_for(lock, std::chrono::seconds(15), [&] { return fired.calls > 0; })) {
        fprintf(stderr, "the callback did not run\n");
        return 1;
    }
    if (fired.atMs < static_cast<uint64_t>(deadline)) {
        fprintf(stderr, "the callback ran at %llu ms, before its deadline %lld ms\n",
                static_cast<unsigned long long>(fired.atMs), static_cast<long long>(deadline));
        return 1;
    }
    printf("callback ran %llu ms after its deadline\n",
           static_cast<unsigned long long>(fired.atMs - static_cast<uint64_t>(deadline)));
    return 0;
}
