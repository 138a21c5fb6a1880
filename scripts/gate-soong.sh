#!/usr/bin/env bash
# The platform build file: Android.bp must be canonically formatted (bpfmt),
# agree with the CMake build on its sources and version script, and build with
# Debian's mini-soong into a library that exports the same dynamic symbols,
# under the same SONAME, as the CMake build (and the testing kit's archive).
#
#   scripts/gate-soong.sh [CMAKE_BUILD_DIR]    (default build/host, configured
#                                               and built for this host)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

cmake_build=${1:-build/host}
scratch=build/soong
scripts/install-deps.sh blueprint-tools mini-soong

step "Android.bp: format and contents"
unformatted=$(bpfmt -l Android.bp) && status=0 || status=$?
if [ "$status" -ne 0 ] || [ -n "$unformatted" ]; then
  echo "Android.bp is not in bpfmt's canonical form (bpfmt -w Android.bp fixes it):" >&2
  bpfmt -d Android.bp >&2 || true
  exit 1
fi
# The CMake file API tells which sources each CMake target is built from.
mkdir -p "$cmake_build/.cmake/api/v1/query"
touch "$cmake_build/.cmake/api/v1/query/codemodel-v2"
cmake "$cmake_build" >/dev/null
/usr/bin/python3 scripts/check-android-bp.py Android.bp "$cmake_build"

step "Android.bp: mini-soong build"
rm -rf "$scratch"
mkdir -p "$scratch"
# The version script Android.bp names (check-android-bp.py holds them equal).
version_script=libfingerprint_timer.map.txt
cp -r Android.bp "$version_script" src include testing "$scratch/"
cmake_library=$(readlink -f "$cmake_build/libfingerprint_timer.so")
version=${cmake_library##*.so.}
# mini-soong's Makefile asks for C++11, drops -Werror from the module's flags
# and ignores version_script; the command line puts back what Android.bp says
# (cpp_std, -Werror, the version script: appended to the Makefile's LDFLAGS
# through dpkg-buildflags, which its buildflags.mk calls, so that its own link
# flags stay). The library version is CMake's, so that the SONAMEs can be
# compared.
(cd "$scratch" && mini-soong -o soong.mk \
  && make -f soong.mk liblog_INCLUDES=-I/usr/include/android \
       libfingerprint_timer_soversion="$version" \
       CXXFLAGS="-O2 -g -std=c++17 -Werror" \
       DEB_LDFLAGS_MAINT_APPEND="-Wl,--version-script=$version_script") 2>&1 | tee "$scratch/build.log"
grep -q -- "--version-script=$version_script" "$scratch/build.log" \
  || { echo "the mini-soong build did not link with $version_script" >&2; exit 1; }
if grep -q 'warning:' "$scratch/build.log"; then
  echo "the mini-soong build warns" >&2
  exit 1
fi

exports() { nm -D --defined-only "$1" | awk '{print $2, $3}' | sort; }
soong_library="$scratch/libfingerprint_timer.so.$version"
[ "$(soname "$soong_library")" = "$(soname "$cmake_library")" ] || {
  echo "SONAME differs: $(soname "$soong_library") vs $(soname "$cmake_library")" >&2; exit 1; }
exports "$cmake_library" >"$scratch/cmake.symbols"
exports "$soong_library" >"$scratch/soong.symbols"
[ -s "$scratch/cmake.symbols" ] || { echo "the CMake library exports nothing" >&2; exit 1; }
if ! diff -u "$scratch/cmake.symbols" "$scratch/soong.symbols"; then
  echo "the mini-soong library exports other symbols than the CMake one" >&2
  exit 1
fi
scripts/check-exports.sh "$soong_library"
echo "both builds export the same $(wc -l <"$scratch/cmake.symbols") symbols as $(soname "$cmake_library")"
