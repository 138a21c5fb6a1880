#!/usr/bin/env bash
# The sanitizer part of the test gate. Builds the library, the demo and the
# whole suite twice more, each with its own runtime, and runs every test in
# each, many at once:
#   build/asan  AddressSanitizer + UndefinedBehaviorSanitizer
#   build/tsan  ThreadSanitizer
# Every report ends its test process with a non-zero status (the code is
# compiled with -fno-sanitize-recover=all and the runtimes are told to halt on
# the first error), so any report fails its test and the gate.
# Usage: scripts/gate-sanitizers.sh [asan|tsan]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

# Exit codes of their own, so that a report is told apart from a failed
# assertion in the ctest output.
export ASAN_OPTIONS="halt_on_error=1:exitcode=86:detect_leaks=1:abort_on_error=0:strict_string_checks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:exitcode=87:print_stacktrace=1"
# The suppressions file says why its one entry is there.
export TSAN_OPTIONS="halt_on_error=1:exitcode=88:second_deadlock_stack=1:report_signal_unsafe=1:suppressions=$PWD/tests/support/tsan_suppressions.txt"
export LSAN_OPTIONS="exitcode=89"

build_and_test() {
  local name=$1 sanitize=$2
  local dir="build/$name"
  step "$name build ($sanitize) and tests"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DFINGERPRINT_TIMER_SANITIZE="$sanitize" -DFINGERPRINT_TIMER_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build "$dir" -j "$(nproc)"
  run_ctest "$dir"
}

runs=("$@")
[ ${#runs[@]} -eq 0 ] && runs=(asan tsan)
for run in "${runs[@]}"; do
  case "$run" in
    asan) build_and_test asan address,undefined ;;
    tsan) build_and_test tsan thread ;;
    *) echo "unknown sanitizer run: $run (asan or tsan)" >&2; exit 2 ;;
  esac
done
