// Interleavings per second: the README's watchdog service, with two threads
// of its own (a binder call that kicks the watchdog under the service's
// lock, and one that reads the beats under it), explored seed by seed on
// virtual time. A program of its own: the benchmark program's seams (its
// epoll_wait and timerfd_settime) would stand between the kit and the
// library.
#define FINGERPRINT_TIMER_EXPLORING_NO_GTEST
#include <android/log.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fingerprint_timer.h"
#include "fingerprint_timer_exploring.h"
#include "lock_order.h"
#include "sync_events.h"

namespace {

using namespace aidl::vendor::oakra::hardware::biometrics::fingerprint;

class Watchdog {
  public:
    void start() {
        mWatchdog.startTimer(1000, &Watchdog::onWatchdog, this);
        mHeartbeat.startTimer(1000, &Watchdog::onBeat, this);
    }
    void kick() {
        std::lock_guard<std::mutex> hold(mLock);
        mWatchdog.startTimerSingle(1000, &Watchdog::onWatchdog, this);
    }
    int beats() {
        std::lock_guard<std::mutex> hold(mLock);
        return mBeats;
    }

  private:
    // Not under mLock: kick() holds it while it waits for the watchdog's
    // lock, whose callback waits for the heartbeat's (explored, taking mLock
    // here deadlocks within a few seeds).
    static void onBeat(void* self) { ++static_cast<Watchdog*>(self)->mBeats; }
    static void onWatchdog(void* self) {
        auto* watchdog = static_cast<Watchdog*>(self);
        watchdog->mHeartbeat.startTimerSingle(1000, &Watchdog::onBeat, watchdog);
    }
    std::mutex mLock;
    std::atomic<int> mBeats{0};
    NonAlarmTimer mHeartbeat{/*singleMode=*/true};
    NonAlarmTimer mWatchdog{/*singleMode=*/true};
};

void body(VirtualTime& time) {
    Watchdog watchdog;
    watchdog.start();
    std::thread binder([&watchdog] { watchdog.kick(); });
    std::thread reader([&watchdog] { benchmark::DoNotOptimize(watchdog.beats()); });
    time.advance(1000);
    binder.join();
    reader.join();
    time.advance(1000);
}

// One iteration explores 100 seeds; items are interleavings.
void BM_ExploreWatchdogWithTwoThreads(benchmark::State& state) {
    __android_log_set_minimum_priority(ANDROID_LOG_WARN);
    ExploreOptions options;
    options.seeds = 100;
    uint64_t first = 0;
    uint64_t steps = 0;
    for (auto _ : state) {
        options.firstSeed = first;
        const ExploreResult result = exploreSeeds(options, body, nullptr, "");
        first += options.seeds;
        steps += result.steps;
    }
    state.SetItemsProcessed(static_cast<int64_t>(first));
    state.counters["sync points per interleaving"] =
            static_cast<double>(steps) / static_cast<double>(first);
}
BENCHMARK(BM_ExploreWatchdogWithTwoThreads)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0)
        ->UseRealTime();

// The floor: a seed whose body does nothing (a VirtualTime made and ended,
// the bindings, a session and its one thread).
void BM_ExploreEmptyBody(benchmark::State& state) {
    ExploreOptions options;
    options.seeds = 100;
    uint64_t first = 0;
    for (auto _ : state) {
        options.firstSeed = first;
        exploreSeeds(
                options, [](VirtualTime&) {}, nullptr, "");
        first += options.seeds;
    }
    state.SetItemsProcessed(static_cast<int64_t>(first));
}
BENCHMARK(BM_ExploreEmptyBody)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// What the child process of an exploration costs: explore()'s way (the
// seeds in a child forked for the exploration, its output kept in a file)
// against the seeds in this process, for explorations of 1 and of 100 seeds
// of the watchdog. Items are interleavings.
void explorations(benchmark::State& state, bool inProcess) {
    __android_log_set_minimum_priority(ANDROID_LOG_WARN);
    ExploreOptions options;
    options.seeds = static_cast<uint64_t>(state.range(0));
    options.inProcess = inProcess;
    const ExploreFramework framework;
    uint64_t first = 0;
    for (auto _ : state) {
        options.firstSeed = first;
        const ExploreResult result =
                link_fingerprint_timer_exploring_to_call_explore(options, body, framework);
        if (result.failed) state.SkipWithError(result.failure.c_str());
        first += options.seeds;
    }
    state.SetItemsProcessed(static_cast<int64_t>(first));
}
void BM_ExploreInAChildProcess(benchmark::State& state) { explorations(state, false); }
void BM_ExploreInTheTestsProcess(benchmark::State& state) { explorations(state, true); }
BENCHMARK(BM_ExploreInAChildProcess)
        ->Arg(1)
        ->Arg(100)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0)
        ->UseRealTime();
BENCHMARK(BM_ExploreInTheTestsProcess)
        ->Arg(1)
        ->Arg(100)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0)
        ->UseRealTime();

// The lock-order check's cost on a mutex-heavy service: a std::mutex of the
// program's own taken and released beside a started timer while a
// VirtualTime lives, with the check listening (as a test has it) and with it
// detached; and the bare pair, no VirtualTime at all. Each iteration is one
// lock and unlock.
void servicePairs(benchmark::State& state, bool check) {
    VirtualTime time;
    NonAlarmTimer timer(true);
    timer.startTimer(
            1000, [](void*) {}, nullptr);
    if (!check) fpt_sync::detach(fpt_virtual::lockOrder());
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
    if (!check) fpt_sync::attach(fpt_virtual::lockOrder());
    timer.stopTimer(nullptr);
}
void BM_ServicePairWithTheLockOrderCheck(benchmark::State& state) { servicePairs(state, true); }
void BM_ServicePairWithoutTheLockOrderCheck(benchmark::State& state) { servicePairs(state, false); }
void BM_ServicePairBare(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}
BENCHMARK(BM_ServicePairWithTheLockOrderCheck)
        ->MinTime(0.5)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
BENCHMARK(BM_ServicePairWithoutTheLockOrderCheck)
        ->MinTime(0.5)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
BENCHMARK(BM_ServicePairBare)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
