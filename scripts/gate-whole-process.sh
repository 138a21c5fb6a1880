#!/usr/bin/env bash
# The suite as the platform's test harness runs it: the whole executable in
# one process, every test after the others, no filter. Each test must pass
# whatever ran before it in the process. Run in the time namespace, like
# ctest, so that the tests needing boot time and monotonic time apart run too.
# Usage: scripts/gate-whole-process.sh [build-dir]   (default: build/host, built)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

build=${1:-build/host}
tests="$build/tests/fingerprint_timer_tests"
log="$build/whole-process.log"

step "all tests in one process"
start=$SECONDS
if ! tests/support/time_namespace.sh "$tests" >"$log" 2>&1; then
  grep -E '^\[  FAILED  \]' "$log" >&2 || tail -50 "$log" >&2
  echo "one process: tests failed (whole output in $log)" >&2
  exit 1
fi
if grep -q '^\[  SKIPPED \]' "$log"; then
  grep -E '^\[  SKIPPED \]' "$log" >&2
  echo "one process: tests skipped (whole output in $log)" >&2
  exit 1
fi
echo "$(grep -E '^\[  PASSED  \]' "$log" | sed 's/^\[  PASSED  \] //') in $((SECONDS - start)) s"
