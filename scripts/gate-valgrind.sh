#!/usr/bin/env bash
# The memory-checking part of the test gate: the demo and the non-timing tests
# of the host build under valgrind memcheck. Any memory error, and any leak
# that is definitely or indirectly lost, fails the gate.
#
# Which tests run: every test of the suite except the groups that
# tests/groups.txt leaves out of valgrind (timing, stress, storm): valgrind runs
# a process's threads one at a time and its code many times slower, so these
# would measure valgrind, not the library; the sanitizer builds run them
# instead. tests/README.md says how a new suite joins a group.
#
# Each test runs in a valgrind process of its own, many at once, like ctest.
# Usage: scripts/gate-valgrind.sh [build-dir]   (default: build/host, built)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

scripts/install-deps.sh valgrind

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
negative=$(group_filter left-out valgrind)
# --gtest_list_tests prints "Suite." lines (maybe followed by a "# TypeParam"
# comment) and indented test names.
mapfile -t names < <("$tests" --gtest_list_tests --gtest_filter="${negative:+-$negative}" | awk '
  /^[^ ]/ { suite = $1; next }
  /^  [^ ]/ { print suite $1 }')
[ ${#names[@]} -gt 0 ] || { echo "no tests to run" >&2; exit 1; }

run_one() {
  local tests=$1 logs=$2 name=$3
  local log="$logs/${name//\//_}.log"
  # In the time namespace, like every ctest run.
  if tests/support/time_namespace.sh valgrind "$tests" --gtest_filter="$name" >"$log" 2>&1; then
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
echo "${#names[@]} tests passed under valgrind in $((SECONDS - start)) s (left out: $negative)"
