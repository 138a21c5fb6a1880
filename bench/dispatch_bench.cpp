// Many records falling due at once: the time from the first callback to the
// last, and the time the whole dispatch takes (from its call to its return,
// all of it under the timer's lock). The library writes its per-record log
// line while it collects the due records, before the first callback, so only
// the second span holds the cost of the log. The records are put in the list already due, under the
// timer's lock, and the dispatch the worker would run after its wake-up is called directly (no
// worker runs on this timer). The floor calls the same callback on the same number of records and
// releases them, with no list and no log.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_common.h"
#include "seams.h"

namespace bench {
namespace {

struct Span {
    uint64_t expected = 0;
    uint64_t called = 0;
    int64_t firstNs = 0;
    int64_t lastNs = 0;
};

// Reads the clock only at the first and the last call, so that the span
// holds the dispatch's cost and not the probe's.
void spanCallback(void* data) {
    Span* span = static_cast<Span*>(data);
    if (span->called == 0) span->firstNs = nowNs();
    if (++span->called == span->expected) span->lastNs = nowNs();
}

double mean(const std::vector<double>& values) {
    double total = 0;
    for (double v : values) total += v;
    return values.empty() ? 0 : total / static_cast<double>(values.size());
}

// `key` names the first-to-last span; "whole." + key the whole dispatch.
void finish(benchmark::State& state, const std::string& key, const std::vector<double>& spans,
            const std::vector<double>& wholes) {
    if (spans.empty()) return;
    const int64_t weight = static_cast<int64_t>(spans.size());
    record(key, mean(spans), weight);
    record("whole." + key, mean(wholes), weight);
    const double count = static_cast<double>(state.range(0));
    state.counters["ns_per_record"] = mean(spans) / count;
    state.counters["whole_ns_per_record"] = mean(wholes) / count;
}

void BM_DispatchFloor(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    std::vector<TimeoutData*> records;
    std::vector<double> spans, wholes;
    Span span;
    for (auto _ : state) {
        records.clear();
        for (size_t i = 0; i < count; ++i)
            records.push_back(new TimeoutData{1, &span, spanCallback});
        span = Span{};
        span.expected = count;
        const int64_t t0 = nowNs();
        for (TimeoutData* record : records) {
            record->callback(record->data);
            delete record;
        }
        wholes.push_back(static_cast<double>(nowNs() - t0));
        const double ns = static_cast<double>(span.lastNs - span.firstNs);
        state.SetIterationTime(ns / 1e9);
        spans.push_back(ns);
    }
    finish(state, "dispatch.floor." + std::to_string(count), spans, wholes);
}

void runDispatch(benchmark::State& state, const std::string& key) {
    const size_t count = static_cast<size_t>(state.range(0));
    ProbeTimer timer(false);
    std::vector<double> spans, wholes;
    Span span;
    for (auto _ : state) {
        span = Span{};
        span.expected = count;
        timer.fillDue(count, spanCallback, &span);
        const int64_t t0 = nowNs();
        timer.dispatch();
        wholes.push_back(static_cast<double>(nowNs() - t0));
        if (span.called != count || timer.pending() != 0) {
            state.SkipWithError("not every record was called");
            return;
        }
        const double ns = static_cast<double>(span.lastNs - span.firstNs);
        state.SetIterationTime(ns / 1e9);
        spans.push_back(ns);
    }
    finish(state, key + "." + std::to_string(count), spans, wholes);
    const std::string floorKey = "dispatch.floor." + std::to_string(count);
    const std::string fullKey = key + "." + std::to_string(count);
    if (has(floorKey) && has(fullKey))
        state.counters["x_floor"] = figure(fullKey) / figure(floorKey);
}

void BM_Dispatch(benchmark::State& state) {
    state.SetLabel("log dropped");
    runDispatch(state, "dispatch");
}

void BM_Dispatch_RealLog(benchmark::State& state) {
    state.SetLabel("real log, stderr to real-log-dispatch.txt");
    seams::redirectStderr("real-log-dispatch.txt");
    seams::setLogMode(seams::LogMode::kForward);
    runDispatch(state, "dispatch.reallog");
    seams::setLogMode(seams::LogMode::kDrop);
    seams::restoreStderr();
}

BENCHMARK(BM_DispatchFloor)
        ->Arg(1000)
        ->Arg(65535)
        ->UseManualTime()
        ->MinTime(0.1)
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dispatch)
        ->Arg(1000)
        ->Arg(65535)
        ->UseManualTime()
        ->MinTime(0.1)
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dispatch_RealLog)
        ->Arg(1000)
        ->Iterations(30)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dispatch_RealLog)
        ->Arg(65535)
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
