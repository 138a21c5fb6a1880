#!/usr/bin/env bash
# The platform's test conventions: TEST_MAPPING parses and runs the suite,
# leaving out of presubmit exactly the groups tests/groups.txt says; the
# cc_test module is in general-tests and asks for root; every group names a
# suite of the built executable.
# Usage: scripts/gate-test-conventions.sh [build-dir]   (default: build/host, built)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

scripts/install-deps.sh mini-soong

build=${1:-build/host}
step "TEST_MAPPING, the test module and the test groups"
suites="$build/suites.txt"
"$build/tests/fingerprint_timer_tests" --gtest_list_tests | awk '/^[^ ]/ && /\.( |$)/ { sub(/\.$/, "", $1); print $1 }' >"$suites"
/usr/bin/python3 scripts/check-test-conventions.py TEST_MAPPING Android.bp tests/groups.txt "$suites"
echo "TEST_MAPPING, Android.bp and tests/groups.txt agree"
