#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them: Google Benchmark's table,
# then a summary of every figure against its floor and its target.
# Extra arguments go to the benchmark program (e.g. --benchmark_filter=Pair).
# BENCH_CPUS=0,1 runs the program pinned to those CPUs with taskset.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

scripts/install-deps.sh

step "release build with benchmarks"
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release \
  -DFINGERPRINT_TIMER_BUILD_BENCHMARKS=ON \
  -DFINGERPRINT_TIMER_BUILD_TESTS=OFF \
  -DFINGERPRINT_TIMER_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build/bench -j "$(nproc)" --target fingerprint_timer_bench

step "benchmarks"
# The real-log benchmarks write liblog's lines to files in the run directory.
cd build/bench/bench
pin=()
[ -n "${BENCH_CPUS:-}" ] && pin=(taskset -c "$BENCH_CPUS")
"${pin[@]}" ./fingerprint_timer_bench "$@"
