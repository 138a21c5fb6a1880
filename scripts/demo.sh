#!/usr/bin/env bash
# Builds the library and runs the demo: timeouts on both clocks and in both
# modes, each event printed as it happens, with the library's own log lines.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/host -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/host -j "$(nproc)" --target fingerprint_timer_demo
exec build/host/examples/fingerprint_timer_demo
