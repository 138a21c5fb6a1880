#!/usr/bin/env bash
# The memory-checking part of the test gate: the demo and the non-timing tests
# of the host build under valgrind memcheck. Any memory error, and any leak
# that is definitely or indirectly lost, fails the gate.
#
# Which tests run: every test of the suite except the timing ones. A test is a
# timing test when its full name (Suite.Test, typed and value-parameterised
# suites included) contains one of the words in TIMING_WORDS below:
#   Timing  tests that assert windows in time
#   Stress  the concurrent load on the contract
#   Storm   the same load with kernel failures injected
# Valgrind runs a process's threads one at a time and its code many times
# slower, so these would measure valgrind, not the library; the sanitizer
# builds run them instead. Name a new test by this rule: a test whose
# assertions depend on how soon a thread gets a core carries "Timing" in its
# suite or test name.
#
# Each test runs in a valgrind process of its own, many at once, like ctest.
# Usage: scripts/gate-valgrind.sh [build-dir]   (default: build/host, built)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

scripts/install-deps.sh valgrind

TIMING_WORDS=(Timing Stress Storm)

build=${1:-build/host}
tests="$build/tests/fingerprint_timer_tests"
demo="$build/examples/fingerprint_timer_demo"
logs="$build/valgrind"
rm -rf "$logs"
mkdir -p "$logs"

export VALGRIND_OPTS="--error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect --num-callers=30"

step "valgrind memcheck: demo"
if [ -x "$demo" ]; then
  if ! valgrind "$demo" >"$logs/demo.log" 2>&1; then
    cat "$logs/demo.log"
    echo "valgrind: the demo failed" >&2
    exit 1
  fi
  echo "demo: no memory error, no leak"
else
  echo "demo not built ($demo): skipped"
fi

step "valgrind memcheck: non-timing tests"
negative=""
for word in "${TIMING_WORDS[@]}"; do negative+="${negative:+:}*${word}*"; done
# --gtest_list_tests prints "Suite." lines (maybe followed by a "# TypeParam"
# comment) and indented test names.
mapfile -t names < <("$tests" --gtest_list_tests --gtest_filter="-$negative" | awk '
  /^[^ ]/ { suite = $1; next }
  /^  [^ ]/ { print suite $1 }')
[ ${#names[@]} -gt 0 ] || { echo "no tests to run" >&2; exit 1; }

run_one() {
  local tests=$1 logs=$2 name=$3
  local log="$logs/${name//\//_}.log"
  if valgrind "$tests" --gtest_filter="$name" >"$log" 2>&1; then
    echo "passed  $name"
  else
    echo "FAILED  $name"
    return 1
  fi
}
export -f run_one
start=$SECONDS
if ! printf '%s\n' "${names[@]}" \
    | xargs -P "$(ctest_jobs)" -I{} bash -c 'run_one "$@"' _ "$tests" "$logs" {} >"$logs/summary.txt"; then
  grep FAILED "$logs/summary.txt" | while read -r _ name; do
    echo "----- $name"
    cat "$logs/${name//\//_}.log"
  done
  echo "valgrind: $(grep -c FAILED "$logs/summary.txt") of ${#names[@]} tests failed" >&2
  exit 1
fi
echo "${#names[@]} tests passed under valgrind in $((SECONDS - start)) s (skipped: names with ${TIMING_WORDS[*]})"
