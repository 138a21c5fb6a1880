#!/usr/bin/env bash
# The whole test gate: installs what is missing, builds the library, the demo
# and the suite with -Werror, and runs every test, many at once; then again
# under AddressSanitizer + UBSan and under ThreadSanitizer, and the demo and
# the suite's non-timing tests under valgrind memcheck.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

scripts/install-deps.sh

step "host build and tests"
cmake -S . -B build/host -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/host -j "$(nproc)"
run_ctest build/host

scripts/gate-sanitizers.sh
scripts/gate-valgrind.sh

step "gate passed"
