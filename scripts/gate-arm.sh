#!/usr/bin/env bash
# The target architecture: cross-builds the library and the whole suite for
# 32-bit ARM hard-float (-Werror, 32-bit time_t), checks its exports and its
# ABI against the recorded baseline and runs every test under qemu-arm, many
# at once.
#
#   scripts/gate-arm.sh [BUILD_DIR]      (default build/arm)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

build=${1:-build/arm}
scripts/install-deps.sh g++-arm-linux-gnueabihf qemu-user

step "armhf: platform log library and cross build"
configure_arm "$build"
cmake --build "$build" -j "$(nproc)"

library="$build/libfingerprint_timer.so"
arch=$(readelf -h "$library" | sed -n 's/^ *Machine: *//p')
class=$(readelf -h "$library" | sed -n 's/^ *Class: *//p')
[ "$arch" = ARM ] && [ "$class" = ELF32 ] || { echo "not a 32-bit ARM library: $class $arch" >&2; exit 1; }
readelf -A "$library" | grep -q 'Tag_ABI_VFP_args: VFP registers' \
  || { echo "not the hard-float ABI" >&2; exit 1; }
# 32-bit time_t, as on the platform: the library uses the plain time calls,
# not glibc's 64-bit-time variants (__clock_gettime64, __timerfd_settime64...).
if nm -D --undefined-only "$library" | grep -E '__[a-z_]+(time|wait)64'; then
  echo "the ARM library was built with 64-bit time_t" >&2
  exit 1
fi
scripts/check-exports.sh "$library"
scripts/check-abi.sh "$build"

step "armhf: tests under qemu-arm"
run_ctest "$build"
