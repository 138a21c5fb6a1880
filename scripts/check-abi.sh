#!/usr/bin/env bash
# Holds a built libfingerprint_timer to the ABI recorded for its architecture
# (abi/x86_64.abi, abi/armhf.abi): the library's ABI is written with abidw
# and compared with abidiff, and any difference fails, printing abidiff's
# report. An added function fails as surely as a moved virtual slot or a
# changed type: the baselines change only when an interface change has been
# decided, by scripts/update-abi.sh in the same commit.
#
#   scripts/check-abi.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

build=${1:?usage: $0 BUILD_DIR}
scripts/install-deps.sh abigail-tools

library="$build/libfingerprint_timer.so"
baseline=$(abi_baseline "$library")
# Without debug information abidw sees only symbol names, and the report
# would list every type as changed.
grep -q '\.debug_info' <<<"$(readelf -S "$library")" \
  || { echo "$library has no debug information; build it RelWithDebInfo" >&2; exit 1; }
# Two records compared, rather than the library against the baseline: then
# both sides are read alike. Read from the library, the header filter applied
# to that side only, and a member's access change passed unseen. The record
# stays in the build, for a look at the whole of what was compared.
current="$build/libfingerprint_timer.abi"
abi_dump "$library" "$current"

status=0
report=$(abi_diff "$baseline" "$current" 2>&1) || status=$?
if [ "$status" -ne 0 ]; then
  printf '%s\n' "$report" >&2
  # abidiff's status adds up 1 for an error, 2 for a usage error, 4 for a
  # change and 8 for an incompatible one.
  if [ $((status & 3)) -ne 0 ]; then
    echo "abidiff could not compare $baseline with $current (status $status)" >&2
  else
    echo "$library differs from $baseline (abidiff status $status)." >&2
    echo "If the interface change is decided, run scripts/update-abi.sh and commit the baselines with it." >&2
  fi
  exit 1
fi
echo "$library matches $baseline"
