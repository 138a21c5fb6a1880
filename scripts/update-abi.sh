#!/usr/bin/env bash
# Records the library's ABI anew, for the host (abi/x86_64.abi) and for
# 32-bit ARM (abi/armhf.abi): builds the library as the gate does and writes
# each baseline with abidw. Run it only for an interface change that has
# been decided, and commit the baselines' diff with that change, so that the
# diff shows what callers see change. A baseline that abidiff finds equal to
# the new record is left as it is: abidw orders its output differently when
# the tree lies at another path, and that alone is no change.
#
#   scripts/update-abi.sh [HOST_BUILD_DIR [ARM_BUILD_DIR]]   (default build/host build/arm)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

host=${1:-build/host}
arm=${2:-build/arm}
scripts/install-deps.sh abigail-tools g++-arm-linux-gnueabihf

step "ABI baselines: host and armhf libraries"
configure_host "$host"
cmake --build "$host" -j "$(nproc)" --target fingerprint_timer
configure_arm "$arm"
cmake --build "$arm" -j "$(nproc)" --target fingerprint_timer

step "ABI baselines: record"
mkdir -p abi
for build in "$host" "$arm"; do
  library="$build/libfingerprint_timer.so"
  baseline=$(abi_baseline "$library")
  fresh="$build/libfingerprint_timer.abi"
  abi_dump "$library" "$fresh"
  if [ -f "$baseline" ] && abi_diff "$baseline" "$fresh" >/dev/null; then
    echo "$baseline: unchanged"
  else
    cp "$fresh" "$baseline"
    echo "$baseline: written"
  fi
done
