// A start and stop pair with a worker running, against the kernel calls the
// pair makes, made directly. The library's log lines are dropped by the local
// log function, except in the benchmark marked RealLog.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "bench_common.h"
#include "seams.h"

namespace bench {
namespace {

constexpr uint64_t kPendingMs = 3600 * 1000;   // the other timeouts: an hour
constexpr uint64_t kPairMs = 2 * 3600 * 1000;  // the pair's timeout: later than all

// The floor's own descriptor, as the library has it, on which a thread waits,
// and the floor's lock.
class FloorDescriptor : public BareTimerFd {
  public:
    FloorDescriptor() {
        waiter = std::thread([this] {
            struct epoll_event events[4];
            epoll_wait(epollFd, events, 4, -1);
        });
        seams::waitUntilWaiting(epollFd, 1000);
        pthread_mutex_init(&lock, nullptr);
    }
    ~FloorDescriptor() {
        struct itimerspec now = {};
        clock_gettime(CLOCK_MONOTONIC, &now.it_value);
        timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &now, nullptr);
        waiter.join();
        pthread_mutex_destroy(&lock);
    }

    pthread_mutex_t lock;
    std::thread waiter;
};

int gProbe;  // the pair's data pointer
int gOther;  // the data pointer of the other pending timeouts

void recordPerIteration(benchmark::State& state, const std::string& key, int64_t elapsedNs) {
    if (state.iterations() == 0) return;
    record(key, static_cast<double>(elapsedNs) / static_cast<double>(state.iterations()),
           static_cast<int64_t>(state.iterations()));
}

// Nothing else pending: the start arms the descriptor, the stop disarms it.
// The calls, in the library's order: clock read; allocation; lock; clock read;
// timerfd_settime; unlock | lock; release; timerfd_settime (disarm); unlock.
void BM_PairFloor(benchmark::State& state) {
    FloorDescriptor floor;
    std::vector<TimeoutData*> list;
    list.reserve(4);
    const int64_t t0 = nowNs();
    for (auto _ : state) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        TimeoutData* timeout =
                new TimeoutData{static_cast<uint64_t>(now.tv_sec), &gProbe, noopCallback};
        pthread_mutex_lock(&floor.lock);
        clock_gettime(CLOCK_MONOTONIC, &now);
        floor.armAfter(now, kPairMs / 1000);
        list.push_back(timeout);
        pthread_mutex_unlock(&floor.lock);

        pthread_mutex_lock(&floor.lock);
        list.pop_back();
        delete timeout;
        const struct itimerspec disarmed = {};
        timerfd_settime(floor.timerFd, TFD_TIMER_ABSTIME, &disarmed, nullptr);
        pthread_mutex_unlock(&floor.lock);
    }
    recordPerIteration(state, "pair.floor", nowNs() - t0);
}

// Times start and stop pairs on `timer`, whose worker waits, records the
// figure under `key` and sets it beside the floor recorded under `floorKey`.
void timePairs(benchmark::State& state, ProbeTimer& timer, const std::string& key,
               const std::string& floorKey) {
    const uint64_t wakeupsBefore = seams::wakeups(timer.epollFd());
    const int64_t t0 = nowNs();
    for (auto _ : state) {
        timer.startTimer(kPairMs, noopCallback, &gProbe);
        timer.stopTimer(&gProbe);
    }
    recordPerIteration(state, key, nowNs() - t0);
    state.counters["worker_wakeups"] =
            static_cast<double>(seams::wakeups(timer.epollFd()) - wakeupsBefore);
    state.SetLabel(seams::logMode() == seams::LogMode::kDrop ? "log dropped" : "real log");
    if (has(floorKey) && has(key)) state.counters["x_floor"] = figure(key) / figure(floorKey);
}

void runPair(benchmark::State& state, bool singleMode, const std::string& key) {
    ProbeTimer timer(singleMode);
    if (!startIdleWorker(timer)) {
        state.SkipWithError("the worker did not start");
        return;
    }
    timePairs(state, timer, key, "pair.floor");
}

void BM_PairList(benchmark::State& state) { runPair(state, false, "pair.list"); }
void BM_PairSingle(benchmark::State& state) { runPair(state, true, "pair.single"); }

void BM_PairList_RealLog(benchmark::State& state) {
    seams::redirectStderr("real-log-pair.txt");
    seams::setLogMode(seams::LogMode::kForward);
    runPair(state, false, "pair.list.reallog");
    seams::setLogMode(seams::LogMode::kDrop);
    seams::restoreStderr();
}

// N other timeouts pending, all earlier than the pair's: the start reads the
// descriptor's remaining time and places the record at the back; the stop
// scans the whole list. The floor makes the same calls (clock read;
// allocation; lock; timerfd_gettime; append; unlock | lock; scan; release;
// unlock) over a list of its own of the same length.
void BM_PairFloorPending(benchmark::State& state) {
    const size_t others = static_cast<size_t>(state.range(0));
    FloorDescriptor floor;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    floor.armAfter(now, kPendingMs / 1000);
    std::vector<TimeoutData*> list;
    list.reserve(others + 1);
    for (size_t i = 0; i < others; ++i) list.push_back(new TimeoutData{i, &gOther, noopCallback});
    const int64_t t0 = nowNs();
    for (auto _ : state) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        TimeoutData* timeout =
                new TimeoutData{static_cast<uint64_t>(now.tv_sec), &gProbe, noopCallback};
        pthread_mutex_lock(&floor.lock);
        struct itimerspec armed = {};
        timerfd_gettime(floor.timerFd, &armed);
        benchmark::DoNotOptimize(armed);
        list.push_back(timeout);
        pthread_mutex_unlock(&floor.lock);

        pthread_mutex_lock(&floor.lock);
        size_t kept = 0;
        for (TimeoutData* record : list) {
            if (record->data == &gProbe) {
                delete record;
            } else {
                list[kept++] = record;
            }
        }
        list.resize(kept);
        pthread_mutex_unlock(&floor.lock);
    }
    recordPerIteration(state, "pending.floor." + std::to_string(others), nowNs() - t0);
    for (TimeoutData* record : list) delete record;
}

void BM_PairListPending(benchmark::State& state) {
    const size_t others = static_cast<size_t>(state.range(0));
    const std::string key = "pending.list." + std::to_string(others);
    ProbeTimer timer(false);
    if (!startIdleWorker(timer)) {
        state.SkipWithError("the worker did not start");
        return;
    }
    for (size_t i = 0; i < others; ++i) timer.startTimer(kPendingMs + i, noopCallback, &gOther);
    timePairs(state, timer, key, "pending.floor." + std::to_string(others));
    if (timer.pending() != others) state.SkipWithError("pending count changed");
}

constexpr double kMinTime = 0.2;
constexpr int kRepetitions = 5;

BENCHMARK(BM_PairFloor)->MinTime(kMinTime)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_PairList)->MinTime(kMinTime)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_PairSingle)->MinTime(kMinTime)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_PairList_RealLog)->MinTime(kMinTime)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_PairFloorPending)
        ->Arg(100)
        ->Arg(1000)
        ->Arg(10000)
        ->MinTime(kMinTime)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true);
BENCHMARK(BM_PairListPending)
        ->Arg(100)
        ->Arg(1000)
        ->Arg(10000)
        ->MinTime(kMinTime)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace bench
