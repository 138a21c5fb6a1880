// How late a callback runs after the expiry its descriptor was armed for,
// against a bare timerfd and epoll loop in the same run. The library arms in
// whole seconds, so lateness is measured from the armed expiry (seen by the
// executable's timerfd_settime), not from the requested deadline. A second
// bare loop arms from one thread and waits in another, as the library does. Timers run
// side by side, their expiries spread over each second so that no two wake
// at once. Log lines are dropped.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <semaphore.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "seams.h"

namespace bench {
namespace {

constexpr int kTimers = 32;  // library timers, and as many bare loops of each kind
constexpr int kRounds = 10;  // samples per timer, about one second each
constexpr int kKinds = 3;    // library, bare, bare armed from another thread
constexpr uint64_t kTimeoutMs = 1000;

struct LibrarySlot {
    ProbeTimer* timer = nullptr;
    sem_t called;
    int64_t latenessNs = 0;
    int64_t afterWaitNs = 0;  // from the worker's return from epoll_wait to the callback
};

void latenessCallback(void* data) {
    LibrarySlot* slot = static_cast<LibrarySlot*>(data);
    const int64_t now = nowNs();
    const int64_t armed = seams::armedExpiryNs(slot->timer->timerFdFromCallback());
    slot->latenessNs = armed > 0 ? now - armed : -1;
    slot->afterWaitNs = now - seams::lastWakeNs(slot->timer->epollFd());
    sem_post(&slot->called);
}

void runLibrary(ProbeTimer* timer, int64_t startAtNs, std::vector<int64_t>* samples,
                std::vector<int64_t>* afterWait) {
    LibrarySlot slot;
    slot.timer = timer;
    sem_init(&slot.called, 0, 0);
    sleepUntilNs(startAtNs);
    for (int round = 0; round < kRounds; ++round) {
        if (timer->startTimer(kTimeoutMs, latenessCallback, &slot) < 0) break;
        sem_wait(&slot.called);
        if (slot.latenessNs >= 0) samples->push_back(slot.latenessNs);
        afterWait->push_back(slot.afterWaitNs);
    }
    sem_destroy(&slot.called);
}

// The same shape without the library: arm one second ahead, keeping the
// sub-second part, wait, read, read the clock.
void runBare(int64_t startAtNs, std::vector<int64_t>* samples) {
    BareTimerFd bare;
    sleepUntilNs(startAtNs);
    for (int round = 0; round < kRounds; ++round) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t armed = bare.armAfter(now, static_cast<time_t>(kTimeoutMs / 1000));
        if (bare.waitAndRead()) samples->push_back(nowNs() - armed);
    }
}

// The bare loop with the library's arrangement: one thread arms, another
// waits. The kernel's timer then fires where the arming thread ran and the
// waiting thread may have to be woken on another CPU.
void runBareCrossThread(int64_t startAtNs, std::vector<int64_t>* samples) {
    BareTimerFd bare;
    sem_t woken;
    sem_init(&woken, 0, 0);
    std::atomic<int64_t> armed{0};
    std::thread waiter([&] {
        for (int round = 0; round < kRounds; ++round) {
            if (bare.waitAndRead()) samples->push_back(nowNs() - armed.load());
            sem_post(&woken);
        }
    });
    sleepUntilNs(startAtNs);
    for (int round = 0; round < kRounds; ++round) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        armed.store(bare.armAfter(now, static_cast<time_t>(kTimeoutMs / 1000)));
        sem_wait(&woken);
    }
    waiter.join();
    sem_destroy(&woken);
}

double percentileUs(std::vector<int64_t> samples, double fraction) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    // Nearest rank.
    size_t rank = static_cast<size_t>(fraction * static_cast<double>(samples.size()) + 0.999999);
    rank = std::min(std::max<size_t>(rank, 1), samples.size());
    return static_cast<double>(samples[rank - 1]) / 1000.0;
}

void BM_WakeLatency(benchmark::State& state) {
    std::vector<std::unique_ptr<ProbeTimer>> timers;
    for (int i = 0; i < kTimers; ++i) {
        timers.push_back(std::make_unique<ProbeTimer>(false));
        if (!startIdleWorker(*timers.back())) {
            state.SkipWithError("a worker did not start");
            return;
        }
    }
    std::vector<std::vector<int64_t>> library(kTimers), bare(kTimers), cross(kTimers);
    std::vector<std::vector<int64_t>> afterWait(kTimers);
    for (auto _ : state) {
        const int64_t base = nowNs() + 50 * 1000000;
        const int64_t step = 1000000000 / (kKinds * kTimers);
        std::vector<std::thread> threads;
        for (int i = 0; i < kTimers; ++i) {
            threads.emplace_back(runLibrary, timers[i].get(), base + (kKinds * i) * step,
                                 &library[i], &afterWait[i]);
            threads.emplace_back(runBare, base + (kKinds * i + 1) * step, &bare[i]);
            threads.emplace_back(runBareCrossThread, base + (kKinds * i + 2) * step, &cross[i]);
        }
        for (std::thread& thread : threads) thread.join();
    }
    std::vector<int64_t> lib, raw, crossed;
    for (const auto& samples : library) lib.insert(lib.end(), samples.begin(), samples.end());
    for (const auto& samples : bare) raw.insert(raw.end(), samples.begin(), samples.end());
    for (const auto& samples : cross) crossed.insert(crossed.end(), samples.begin(), samples.end());
    std::vector<int64_t> inLibrary;
    for (const auto& samples : afterWait)
        inLibrary.insert(inLibrary.end(), samples.begin(), samples.end());
    record("latency.afterwait.median_us", percentileUs(inLibrary, 0.5));
    record("latency.afterwait.p99_us", percentileUs(inLibrary, 0.99));
    record("latency.cross.median_us", percentileUs(crossed, 0.5));
    record("latency.cross.p99_us", percentileUs(crossed, 0.99));
    const double libMedian = percentileUs(lib, 0.5), libP99 = percentileUs(lib, 0.99);
    const double bareMedian = percentileUs(raw, 0.5), bareP99 = percentileUs(raw, 0.99);
    record("latency.lib.median_us", libMedian);
    record("latency.lib.p99_us", libP99);
    record("latency.bare.median_us", bareMedian);
    record("latency.bare.p99_us", bareP99);
    record("latency.lib.samples", static_cast<double>(lib.size()));
    record("latency.bare.samples", static_cast<double>(raw.size()));
    state.counters["lib_median_us"] = libMedian;
    state.counters["lib_p99_us"] = libP99;
    state.counters["bare_median_us"] = bareMedian;
    state.counters["bare_p99_us"] = bareP99;
    state.counters["samples"] = static_cast<double>(lib.size());
    state.SetLabel("log dropped");
}

BENCHMARK(BM_WakeLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
