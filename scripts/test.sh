#!/usr/bin/env bash
# The whole test gate: installs what is missing, builds the library, the demo
# and the suite with -Werror, checks the library's exports and runs every
# test, many at once, on this host; then again built with clang and libc++,
# under AddressSanitizer + UBSan and under ThreadSanitizer, and the demo and
# the suite's non-timing tests under valgrind memcheck; cross-built, on 32-bit
# ARM under emulation; checks Android.bp and builds the library from it;
# installs it and builds and runs a user of the installed copy through its
# CMake package and through pkg-config.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

# Everything at once (one apt-get update on a fresh machine); each gate script
# below also asks for its own packages, so that it can be run alone.
scripts/install-deps.sh clang libc++-dev libc++abi-dev valgrind g++-arm-linux-gnueabihf qemu-user \
  blueprint-tools mini-soong

step "host build and tests"
cmake -S . -B build/host -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFINGERPRINT_TIMER_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build/host -j "$(nproc)"
scripts/check-exports.sh build/host/libfingerprint_timer.so
run_ctest build/host

scripts/gate-clang.sh build/clang
scripts/gate-sanitizers.sh
scripts/gate-valgrind.sh
scripts/gate-soong.sh build/host
scripts/gate-install.sh build/host
scripts/gate-arm.sh build/arm

step "gate passed"
