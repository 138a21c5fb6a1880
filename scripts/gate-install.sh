#!/usr/bin/env bash
# The installed package: installs a host build into a scratch prefix, checks
# what lands there, then builds the consumer in tests/consumer outside the
# source tree against the installed copy, once through the CMake package and
# once through pkg-config, and runs both.
#
#   scripts/gate-install.sh [CMAKE_BUILD_DIR]    (default build/host, built)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

build=${1:-build/host}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/fingerprint_timer-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"

step "install into a scratch prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libfingerprint_timer.so.*.*.*' -print -quit)")
[ -d "$libdir" ] || { echo "no versioned library installed" >&2; exit 1; }
real=$(basename "$(readlink -f "$libdir/libfingerprint_timer.so")")
soname=$(soname "$libdir/$real")
for file in "$prefix/include/fingerprint_timer.h" "$libdir/$soname" \
            "$libdir/cmake/fingerprint_timer/fingerprint_timer-config.cmake" \
            "$libdir/pkgconfig/fingerprint_timer.pc"; do
  [ -e "$file" ] || { echo "not installed: ${file#"$prefix"/}" >&2; exit 1; }
done
[ "$(readlink "$libdir/$soname")" = "$real" ] || { echo "$soname does not name $real" >&2; exit 1; }
echo "installed $real, SONAME $soname"

# Nothing from the source or build tree may leak into the consumers' builds.
consumer="$scratch/consumer-src"
cp -r tests/consumer "$consumer"
unset LD_LIBRARY_PATH
# Runs a consumer; the library's own log lines are shown only if it fails.
run_consumer() {
  if ! "$1" 2>"$1.log"; then
    cat "$1.log" >&2
    echo "consumer $1 failed" >&2
    exit 1
  fi
}

step "consumer through find_package(fingerprint_timer)"
cmake -S "$consumer" -B "$scratch/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/cmake-consumer" >/dev/null
run_consumer "$scratch/cmake-consumer/consumer"

step "consumer through pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pc_libdir=$(pkg-config --variable=libdir fingerprint_timer)
# shellcheck disable=SC2046  # pkg-config prints separate flags
c++ -std=c++17 -Wall -Wextra -Werror -o "$scratch/pc-consumer" "$consumer/consumer.cpp" \
  $(pkg-config --cflags --libs fingerprint_timer) -Wl,-rpath,"$pc_libdir"
run_consumer "$scratch/pc-consumer"
