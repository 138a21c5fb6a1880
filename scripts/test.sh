#!/usr/bin/env bash
# The whole test gate: installs what is missing, checks the layout of the C++
# files and src/ with clang-tidy (they take seconds, so they come first),
# builds the library, the demo and the suite with -Werror, checks the
# library's exports and its ABI against the recorded baseline and runs every
# test, many at once, on this host (each in a time namespace that sets boot
# time and monotonic time days apart), and all of them in one process, as the
# platform's harness does (beside the steps that follow); then again built with clang and libc++, under
# AddressSanitizer + UBSan and under ThreadSanitizer, and the demo and the
# suite's non-timing tests under valgrind memcheck; cross-built, on 32-bit
# ARM under emulation, its ABI checked too; checks Android.bp and builds the
# library from it, and checks TEST_MAPPING against the test groups; installs
# it and builds and runs a user of the installed copy through its CMake
# package and through pkg-config.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

# Everything at once (one apt-get update on a fresh machine); each gate script
# below also asks for its own packages, so that it can be run alone.
scripts/install-deps.sh clang libc++-dev libc++abi-dev valgrind g++-arm-linux-gnueabihf qemu-user \
  blueprint-tools mini-soong clang-format clang-tidy abigail-tools libdw-dev

scripts/gate-style.sh

step "host build and tests"
configure_host build/host
cmake --build build/host -j "$(nproc)"
scripts/check-exports.sh build/host/libfingerprint_timer.so
scripts/check-abi.sh build/host
run_ctest build/host

# The one-process run mostly waits through whole-second timeouts: it runs
# beside the builds and runs that follow, and its verdict is read at the end.
whole_log=build/host/whole-process.gate.log
scripts/gate-whole-process.sh build/host >"$whole_log" 2>&1 &
whole=$!

scripts/gate-clang.sh build/clang
scripts/gate-sanitizers.sh
scripts/gate-valgrind.sh
scripts/gate-soong.sh build/host
scripts/gate-test-conventions.sh build/host
scripts/gate-install.sh build/host
scripts/gate-arm.sh build/arm

whole_status=0
wait "$whole" || whole_status=$?
cat "$whole_log"
[ "$whole_status" -eq 0 ] || exit "$whole_status"

step "gate passed"
