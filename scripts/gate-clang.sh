#!/usr/bin/env bash
# The platform's compiler and C++ library: builds the library, the demo and
# the whole suite with clang against libc++ (-Werror; GoogleTest built from
# Debian's sources for libc++), checks that everything links libc++ and not
# libstdc++, checks the library's exports and runs every test, many at once.
#
#   scripts/gate-clang.sh [BUILD_DIR]      (default build/clang)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

build=${1:-build/clang}
scripts/install-deps.sh clang libc++-dev libc++abi-dev

step "clang + libc++ build"
CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFINGERPRINT_TIMER_LIBCXX=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

# A program holding both C++ libraries would mix two std::string layouts.
for binary in "$build/libfingerprint_timer.so" "$build/examples/fingerprint_timer_demo" \
              "$build/tests/fingerprint_timer_tests"; do
  libraries=$(needed "$binary")
  if ! grep -qx 'libc++.so.1' <<<"$libraries" || grep -q '^libstdc++' <<<"$libraries"; then
    echo "$binary does not link libc++ alone; it needs:" $libraries >&2
    exit 1
  fi
done
echo "the library, the demo and the tests link libc++.so.1, not libstdc++"
scripts/check-exports.sh "$build/libfingerprint_timer.so"

step "clang + libc++ tests"
run_ctest "$build"
