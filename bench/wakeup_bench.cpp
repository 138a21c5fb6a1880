// How often the worker wakes: with nothing pending (after a stop emptied the
// list, and after the last expiry ran) and per expiry (list mode with three
// timeouts a second apart, single mode with three in a row). Wake-ups are
// returns of epoll_wait with an event on the timer's event-wait descriptor,
// counted by the executable's epoll_wait. Log lines are dropped.
#include <benchmark/benchmark.h>
#include <semaphore.h>
#include <unistd.h>

#include <thread>

#include "bench_common.h"
#include "seams.h"

namespace bench {
namespace {

constexpr int kIdleSeconds = 2;
constexpr int kExpiries = 3;

void postCallback(void* data) { sem_post(static_cast<sem_t*>(data)); }

// A worker with nothing pending after a stop.
double idleAfterStop() {
    ProbeTimer timer(false);
    if (!startIdleWorker(timer)) return -1;
    const uint64_t before = seams::wakeups(timer.epollFd());
    sleep(kIdleSeconds);
    return static_cast<double>(seams::wakeups(timer.epollFd()) - before) / kIdleSeconds;
}

// A worker with nothing pending after its last timeout ran.
double idleAfterExpiry() {
    ProbeTimer timer(false);
    sem_t called;
    sem_init(&called, 0, 0);
    timer.startTimer(1000, postCallback, &called);
    sem_wait(&called);
    seams::waitUntilWaiting(timer.epollFd(), 1000);
    const uint64_t before = seams::wakeups(timer.epollFd());
    sleep(kIdleSeconds);
    const uint64_t after = seams::wakeups(timer.epollFd());
    sem_destroy(&called);
    return static_cast<double>(after - before) / kIdleSeconds;
}

// Wake-ups per expiry: in list mode three timeouts a second apart, started
// together; in single mode three in a row, each started once the last ran.
double perExpiry(bool singleMode) {
    ProbeTimer timer(singleMode);
    if (!startIdleWorker(timer)) return -1;
    sem_t called;
    sem_init(&called, 0, 0);
    const uint64_t before = seams::wakeups(timer.epollFd());
    for (int i = 0; i < kExpiries; ++i) {
        timer.startTimer(singleMode ? 1000 : 1000 * static_cast<uint64_t>(i + 1), postCallback,
                         &called);
        if (singleMode) sem_wait(&called);
    }
    if (!singleMode) {
        for (int i = 0; i < kExpiries; ++i) sem_wait(&called);
    }
    seams::waitUntilWaiting(timer.epollFd(), 1000);
    const uint64_t after = seams::wakeups(timer.epollFd());
    sem_destroy(&called);
    return static_cast<double>(after - before) / kExpiries;
}

void BM_WorkerWakeups(benchmark::State& state) {
    double afterStop = 0, afterExpiry = 0, list = 0, single = 0;
    for (auto _ : state) {
        std::thread a([&] { afterStop = idleAfterStop(); });
        std::thread b([&] { afterExpiry = idleAfterExpiry(); });
        std::thread c([&] { list = perExpiry(false); });
        std::thread d([&] { single = perExpiry(true); });
        a.join();
        b.join();
        c.join();
        d.join();
    }
    record("wakeups.idle_after_stop_per_s", afterStop);
    record("wakeups.idle_after_expiry_per_s", afterExpiry);
    record("wakeups.per_expiry_list", list);
    record("wakeups.per_expiry_single", single);
    state.counters["idle_after_stop_per_s"] = afterStop;
    state.counters["idle_after_expiry_per_s"] = afterExpiry;
    state.counters["per_expiry_list"] = list;
    state.counters["per_expiry_single"] = single;
    state.SetLabel("log dropped");
}

BENCHMARK(BM_WorkerWakeups)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
