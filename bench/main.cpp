// The benchmark program's entry, the store of figures and the summary that
// puts each figure next to its floor and its target.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "bench_common.h"
#include "seams.h"

namespace bench {
namespace {

// Keeps the figures that the benchmarks record, then prints them against their floors and targets.
// main runs the registered benchmarks first; they call record, which files values by key in one
// mutex-guarded map. printSummary then reads that map through has and figure, the latter reducing
// a key's values to their median, and prints a section when the keys it tests are there.
struct Samples {
    // Starts below any iteration count, so the first value recorded under a key sets the weight.
    int64_t weight = -1;
    std::vector<double> values;
};

// Guards gFigures. record, has and figure each take it themselves and it is not recursive, so none
// of them may be called with it held.
std::mutex gMutex;
std::map<std::string, Samples> gFigures;

}  // namespace

void noopCallback(void*) {}

bool startIdleWorker(ProbeTimer& timer) {
    // Only the address matters: being static and private to this function, it cannot match another
    // timeout's data pointer when stopTimer looks for it.
    static int key;
    // An hour is far longer than the stop below takes, so the timeout is removed before it can
    // fall due.
    if (timer.startTimer(3600 * 1000, noopCallback, &key) < 0) return false;
    timer.stopTimer(&key);
    return seams::waitUntilWaiting(timer.epollFd(), 1000);
}

void record(const std::string& key, double value, int64_t weight) {
    std::lock_guard<std::mutex> lock(gMutex);
    Samples& samples = gFigures[key];
    // A heavier run discards what lighter ones left, and a lighter one arriving later is ignored.
    // Weights 100, 1000, 1000 keep the last two values; callers that leave the weight at its
    // default of 1 keep every value.
    if (weight > samples.weight) {
        samples.weight = weight;
        samples.values.clear();
    }
    if (weight == samples.weight) samples.values.push_back(value);
}

bool has(const std::string& key) {
    std::lock_guard<std::mutex> lock(gMutex);
    // Uses find, since operator[] would add an empty entry for a key that was only asked about.
    auto found = gFigures.find(key);
    return found != gFigures.end() && !found->second.values.empty();
}

double figure(const std::string& key) {
    std::lock_guard<std::mutex> lock(gMutex);
    auto found = gFigures.find(key);
    // NaN carries through the ratios and makes the comparisons with a target false, so a missing
    // figure prints as nan and NOT MET instead of passing.
    if (found == gFigures.end() || found->second.values.empty()) return NAN;
    // Sorts a copy, leaving the stored values in the order they were recorded.
    std::vector<double> values = found->second.values;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // An even count averages the two middle values: 1, 2, 3, 4 gives 2.5, while 1, 2, 9 gives 2.
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

namespace {

const char* verdict(bool met) { return met ? "MET" : "NOT MET"; }

std::string cpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        // The first match is enough, so on a machine with several CPUs the model of the first one
        // listed stands for all.
        if (line.compare(0, 10, "model name") == 0) {
            const size_t colon = line.find(':');
            // Skips the colon and the space after it.
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown";
}

}  // namespace

void printSummary() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // The affinity mask can hold fewer CPUs than are online, for example under taskset, which is
    // why both numbers are printed.
    sched_getaffinity(0, sizeof(cpus), &cpus);
    struct utsname host = {};
    uname(&host);
    printf("\n=== Summary ===\n");
    printf("machine: %d usable CPUs (of %ld online), %s, kernel %s %s\n", CPU_COUNT(&cpus),
           sysconf(_SC_NPROCESSORS_ONLN), cpuModel().c_str(), host.release, host.machine);
    printf("The library's log lines are dropped by the executable's __android_log_print\n"
           "except where a line says \"real log\" (then liblog writes them to a file).\n"
           "Each figure is the median over the benchmark's repetitions.\n\n");

    // True only if every key has a value. It lets a section be left out when its benchmarks did
    // not run, as with a benchmark filter.
    const auto have = [](std::initializer_list<const char*> keys) {
        for (const char* key : keys)
            if (!has(key)) return false;
        return true;
    };

    // Ratios divide the library's median by the floor's: 590 ns over a 500 ns floor is 1.18x and
    // meets the 1.2x target.
    if (have({"pair.floor", "pair.list", "pair.single"})) {
        const double floor = figure("pair.floor");
        printf("start+stop pair, worker running, nothing else pending (target <= 1.2x floor)\n");
        printf("  floor: the pair's kernel calls made directly   %8.1f ns\n", floor);
        const double list = figure("pair.list"), single = figure("pair.single");
        printf("  list mode                                        %8.1f ns  %5.2fx  %s\n", list,
               list / floor, verdict(list / floor <= 1.2));
        printf("  single mode                                      %8.1f ns  %5.2fx  %s\n", single,
               single / floor, verdict(single / floor <= 1.2));
        if (has("pair.list.reallog")) {
            const double real = figure("pair.list.reallog");
            printf("  list mode, real log (2 lines per start)          %8.1f ns  %5.2fx  (no "
                   "target)\n",
                   real, real / floor);
        }
    }
    if (have({"pending.floor.100", "pending.floor.1000", "pending.floor.10000", "pending.list.100",
              "pending.list.1000", "pending.list.10000"})) {
        const double f100 = figure("pending.floor.100"), f1k = figure("pending.floor.1000");
        const double f10k = figure("pending.floor.10000");
        const double l100 = figure("pending.list.100"), l1k = figure("pending.list.1000");
        const double l10k = figure("pending.list.10000");
        printf("\nstart+stop pair, list mode, with N other timeouts pending (new one goes last)\n");
        printf("  floor: the pair's kernel calls + a direct scan of a list of the same length\n");
        printf("  N=100     library %9.1f ns   floor %9.1f ns  %5.2fx\n", l100, f100, l100 / f100);
        printf("  N=1000    library %9.1f ns   floor %9.1f ns  %5.2fx\n", l1k, f1k, l1k / f1k);
        printf("  N=10000   library %9.1f ns   floor %9.1f ns  %5.2fx\n", l10k, f10k, l10k / f10k);
        // Slopes between two list lengths, 900 and 9000 records apart, so the fixed cost of a pair
        // cancels out. Medians of 300, 1200 and 10200 ns give 1.0 ns per record on both stretches.
        const double lib1 = (l1k - l100) / 900.0, lib2 = (l10k - l1k) / 9000.0;
        const double flo1 = (f1k - f100) / 900.0, flo2 = (f10k - f1k) / 9000.0;
        printf("  cost per pending record     100->1000   1000->10000\n");
        printf("    library                   %6.3f ns   %6.3f ns\n", lib1, lib2);
        printf("    direct scan               %6.3f ns   %6.3f ns\n", flo1, flo2);
        printf("    ratio                     %6.2fx     %6.2fx\n", lib1 / flo1, lib2 / flo2);
        // The first test catches a curve: quadratic growth would make lib2 about ten times lib1.
        // The second catches a cost that is steady but well above the plain scan's.
        const bool linear = lib2 <= 1.5 * lib1 && lib2 <= 1.5 * flo2;
        printf("  grows linearly, like the scan (per-record cost steady and within 1.5x the\n"
               "  direct scan's): %s\n",
               verdict(linear));
    }
    if (have({"dispatch.floor.1000", "dispatch.floor.65535", "dispatch.1000", "dispatch.65535"})) {
        const double f1 = figure("dispatch.floor.1000"), f65 = figure("dispatch.floor.65535");
        const double d1 = figure("dispatch.1000"), d65 = figure("dispatch.65535");
        printf("\nrecords falling due at once, first callback to last\n");
        printf("  floor: the callbacks and the releases, no list, no log\n");
        // The figures are in nanoseconds. Dividing by 1e3 converts to microseconds, while dividing
        // by 1000 or 65535 is by the number of records.
        printf("  1000     library %9.1f us (%6.1f ns/record)  floor %8.1f us  %5.2fx\n", d1 / 1e3,
               d1 / 1000, f1 / 1e3, d1 / f1);
        printf("  65535    library %9.1f us (%6.1f ns/record)  floor %8.1f us  %5.2fx\n", d65 / 1e3,
               d65 / 65535, f65 / 1e3, d65 / f65);
        // Compares cost per record, not totals: 50000 ns for 1000 records is 50 ns each, 3932100
        // ns for 65535 is 60 ns each, so growth is 1.20x.
        const double growth = (d65 / 65535) / (d1 / 1000);
        printf("  per-record cost 65535 vs 1000: %.2fx (linear: about 1; target <= 1.5): %s\n",
               growth, verdict(growth <= 1.5));
        const double floorGrowth = (f65 / 65535) / (f1 / 1000);
        printf("  (the floor's own per-record growth: %.2fx)\n", floorGrowth);
        printf("  65535 in under 20 ms: %.2f ms  %s\n", d65 / 1e6, verdict(d65 < 20e6));
        // No separate check is needed, because the dispatch benchmarks record each whole figure
        // together with its first-to-last span.
        const double w1 = figure("whole.dispatch.1000"), w65 = figure("whole.dispatch.65535");
        const double wf1 = figure("whole.dispatch.floor.1000");
        const double wf65 = figure("whole.dispatch.floor.65535");
        printf("  whole dispatch, call to return (log lines are written before the first "
               "callback,\n"
               "  so only this span holds them):\n");
        printf("  1000     library %9.1f us (%6.1f ns/record)  floor %8.1f us  %5.2fx\n", w1 / 1e3,
               w1 / 1000, wf1 / 1e3, w1 / wf1);
        printf("  65535    library %9.1f us (%6.1f ns/record)  floor %8.1f us  %5.2fx\n", w65 / 1e3,
               w65 / 65535, wf65 / 1e3, w65 / wf65);
        const double wholeGrowth = (w65 / 65535) / (w1 / 1000);
        printf("  per-record cost 65535 vs 1000: %.2fx (target <= 1.5): %s;"
               " 65535 in under 20 ms: %.2f ms %s\n",
               wholeGrowth, verdict(wholeGrowth <= 1.5), w65 / 1e6, verdict(w65 < 20e6));
        // Nested in the dispatch section, so these lines also need the figures taken with the log
        // dropped.
        if (have({"dispatch.reallog.1000", "dispatch.reallog.65535"})) {
            const double r1 = figure("dispatch.reallog.1000"),
                         r65 = figure("dispatch.reallog.65535");
            const double rw1 = figure("whole.dispatch.reallog.1000");
            const double rw65 = figure("whole.dispatch.reallog.65535");
            printf("  real log, first to last callback: 1000 in %.1f us, 65535 in %.2f ms"
                   "  (no target)\n",
                   r1 / 1e3, r65 / 1e6);
            printf("  real log, whole dispatch:         1000 in %.2f ms (%.0f ns/record),"
                   " 65535 in %.1f ms (%.0f ns/record)\n",
                   rw1 / 1e6, rw1 / 1000, rw65 / 1e6, rw65 / 65535);
        }
    }
    // These figures are already in microseconds and print unscaled. One benchmark records the
    // medians, the 99th percentiles and the sample counts together, so testing the two medians
    // covers the rest.
    if (have({"latency.lib.median_us", "latency.bare.median_us"})) {
        const double lm = figure("latency.lib.median_us"), lp = figure("latency.lib.p99_us");
        const double bm = figure("latency.bare.median_us"), bp = figure("latency.bare.p99_us");
        printf("\ncallback lateness after the armed expiry (%.0f library samples, %.0f bare)\n",
               figure("latency.lib.samples"), figure("latency.bare.samples"));
        printf("  bare timerfd+epoll   median %8.1f us   p99 %8.1f us\n", bm, bp);
        printf("  library callback     median %8.1f us   p99 %8.1f us\n", lm, lp);
        printf("  ratio                median %7.2fx    p99 %7.2fx  (target <= 1.5x)  %s / %s\n",
               lm / bm, lp / bp, verdict(lm / bm <= 1.5), verdict(lp / bp <= 1.5));
        if (has("latency.afterwait.median_us")) {
            printf("  of the library's: worker's return from epoll_wait to the callback"
                   "   median %.1f us   p99 %.1f us\n",
                   figure("latency.afterwait.median_us"), figure("latency.afterwait.p99_us"));
        }
        if (has("latency.cross.median_us")) {
            const double cm = figure("latency.cross.median_us"),
                         cp = figure("latency.cross.p99_us");
            printf("  for reference, a bare loop armed from another thread (the library's "
                   "shape):\n");
            // Dividing by the cross-thread loop leaves out the cost of waking a thread other than
            // the one that armed, which the single-thread ratio above includes.
            printf("  bare, cross-thread   median %8.1f us   p99 %8.1f us"
                   "   (library vs it: %.2fx / %.2fx)\n",
                   cm, cp, lm / cm, lp / cp);
        }
    }
    if (have({"wakeups.idle_after_stop_per_s", "wakeups.per_expiry_list"})) {
        const double s = figure("wakeups.idle_after_stop_per_s");
        const double e = figure("wakeups.idle_after_expiry_per_s");
        const double l = figure("wakeups.per_expiry_list"), g = figure("wakeups.per_expiry_single");
        printf("\nworker wake-ups\n");
        // The wake-up targets are compared exactly, with no tolerance: 1.004 per expiry prints as
        // 1.00 but is still NOT MET.
        printf("  nothing pending, after a stop:        %.2f per s   (target 0)  %s\n", s,
               verdict(s == 0));
        printf("  nothing pending, after the last run:  %.2f per s   (target 0)  %s\n", e,
               verdict(e == 0));
        printf("  per expiry, list mode:                %.2f         (target 1)  %s\n", l,
               verdict(l == 1));
        printf("  per expiry, single mode:              %.2f         (target 1)  %s\n", g,
               verdict(g == 1));
    }
    fflush(stdout);
}

}  // namespace bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so whatever is left is a mistake and
    // ends the program before anything is timed.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    // Has to follow the run, since the benchmarks fill the store as they go.
    bench::printSummary();
    benchmark::Shutdown();
    return 0;
}
