#!/usr/bin/env bash
# The installed package: installs a host build into a scratch prefix, checks
# what lands there, then builds the consumers in tests/consumer outside the
# source tree against the installed copy, once through the CMake package and
# once through pkg-config, and runs them: a user of the library, and a test
# program that uses only the testing kit (which must keep the library linked);
# then builds and runs the README's example test of the testing kit against
# the installed kit, both ways, and its exploration example, whose tests must
# fail as printed and fail alike again from their replay lines.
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
            "$prefix/include/fingerprint_timer_testing.h" "$libdir/libfingerprint_timer_testing.a" \
            "$prefix/include/fingerprint_timer_exploring.h" "$libdir/libfingerprint_timer_exploring.a" \
            "$libdir/libfingerprint_timer_scheduler.a" "$libdir/pkgconfig/fingerprint_timer_exploring.pc" \
            "$libdir/pkgconfig/fingerprint_timer_testing.pc" \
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
# Runs a consumer and prints the last line of its output; all of it, and the
# library's own log lines, only if it fails.
run_consumer() {
  if ! "$1" >"$1.out" 2>"$1.log"; then
    cat "$1.out" "$1.log" >&2
    echo "consumer $1 failed" >&2
    exit 1
  fi
  tail -n 1 "$1.out"
}

step "consumer through find_package(fingerprint_timer)"
cmake -S "$consumer" -B "$scratch/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/cmake-consumer" >/dev/null
run_consumer "$scratch/cmake-consumer/consumer"
run_consumer "$scratch/cmake-consumer/kit_only"
run_consumer "$scratch/cmake-consumer/kit_only_after_library"

step "consumer through pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pc_libdir=$(pkg-config --variable=libdir fingerprint_timer)
# shellcheck disable=SC2046  # pkg-config prints separate flags
c++ -std=c++17 -Wall -Wextra -Werror -o "$scratch/pc-consumer" "$consumer/consumer.cpp" \
  $(pkg-config --cflags --libs fingerprint_timer) -Wl,-rpath,"$pc_libdir"
run_consumer "$scratch/pc-consumer"
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror -o "$scratch/pc-kit-only" "$consumer/kit_only.cpp" \
  $(pkg-config --cflags --libs fingerprint_timer_testing) -Wl,-rpath,"$pc_libdir"
run_consumer "$scratch/pc-kit-only"

# The README's examples as printed: the block after the line
# "<!-- example: NAME", indented as a list item or not.
readme_block() {
  awk -v name="$1" '!found { found = $0 ~ /^ *<!-- example: / && index($0, "example: " name) > 0; next }
    /^ *```/ { if (inside) exit; inside = 1; match($0, /^ */); indent = RLENGTH; next }
    inside { print substr($0, indent + 1) }' README.md
}

step "the README's teardown example, compiled"
readme_block teardown.cpp >"$scratch/teardown.cpp"
grep -q 'stopTimer' "$scratch/teardown.cpp" || { echo "README: the teardown example was not found" >&2; exit 1; }
# shellcheck disable=SC2046  # pkg-config prints separate flags
c++ -std=c++17 -Wall -Wextra -Werror -c -o "$scratch/teardown.o" "$scratch/teardown.cpp" \
  $(pkg-config --cflags fingerprint_timer)
echo "compiled"

# The testing kit, through the README's example test as printed: its source
# and its CMake lines are the README's own blocks.
kit="$scratch/kit-consumer-src"
mkdir -p "$kit"
readme_block service_timeouts_test.cpp >"$kit/service_timeouts_test.cpp"
{
  echo 'cmake_minimum_required(VERSION 3.16)'
  echo 'project(service_timeouts_test LANGUAGES CXX)'
  echo 'set(CMAKE_CXX_STANDARD 17)'
  echo 'add_compile_options(-Wall -Wextra -Werror)'
  readme_block CMakeLists.txt
} >"$kit/CMakeLists.txt"
grep -q 'VirtualTime' "$kit/service_timeouts_test.cpp" && grep -q 'fingerprint_timer_testing' "$kit/CMakeLists.txt" \
  || { echo "README: the example test or its CMake lines were not found" >&2; exit 1; }

step "the README's kit example through find_package(fingerprint_timer)"
cmake -S "$kit" -B "$scratch/kit-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/kit-cmake" >/dev/null
run_consumer "$scratch/kit-cmake/service_timeouts_test"

step "the README's kit example through pkg-config"
# shellcheck disable=SC2046  # pkg-config prints separate flags
c++ -std=c++17 -Wall -Wextra -Werror -o "$scratch/kit-pc" "$kit/service_timeouts_test.cpp" \
  $(pkg-config --cflags --libs fingerprint_timer_testing gtest_main) -Wl,-rpath,"$pc_libdir"
run_consumer "$scratch/kit-pc"

# The README's exploration example: each of its tests must fail as the README
# says (a seed found, its line printed, the report), and the printed replay
# line must fail again with the same output.
step "the README's exploring example through pkg-config: found and replayed"
readme_block exploring_test.cpp >"$scratch/exploring_test.cpp"
grep -q 'explore(' "$scratch/exploring_test.cpp" || { echo "README: the exploring example was not found" >&2; exit 1; }
# shellcheck disable=SC2046  # pkg-config prints separate flags
# With -g, as the README asks: its reports give the service's file:line.
c++ -std=c++17 -g -Wall -Wextra -Werror -o "$scratch/exploring_test" "$scratch/exploring_test.cpp" \
  $(pkg-config --cflags --libs fingerprint_timer_exploring gtest_main) -Wl,-rpath,"$pc_libdir"
# Linked with the plain kit alone, explore() fails to link naming the target
# that defines it.
# shellcheck disable=SC2046  # pkg-config prints separate flags
if c++ -std=c++17 -o "$scratch/exploring_unlinked" "$scratch/exploring_test.cpp" \
  $(pkg-config --cflags fingerprint_timer_exploring) \
  $(pkg-config --libs fingerprint_timer_testing gtest_main) >"$scratch/unlinked.out" 2>&1; then
  echo "explore() linked without the exploring library" >&2; exit 1
fi
grep -q 'undefined reference to .*link_fingerprint_timer_exploring_to_call_explore' "$scratch/unlinked.out" \
  || { cat "$scratch/unlinked.out" >&2; echo "the link error does not name the exploring target" >&2; exit 1; }
# What the failing seed printed from its line on, but for timings, the log
# lines' times and thread ids, addresses and the shell's word of an abort:
# the library's log lines in their order are part of the interleaving.
untimed() {
  sed -E -e 's/ \([0-9]+ ms( total)?\)//' -e 's/^(FingerprintAidlHal:Timer .) [-0-9]+ +[:.0-9]+ +[0-9]+ +[0-9]+/\1/' \
    -e 's/0x[0-9a-f]+/0x?/g' -e '/: line [0-9]+: +[0-9]+ /d' "$1" | sed -n '/^exploring: seed/,$p'
}
found_and_replayed() {
  local filter=$1 report=$2 program=${3:-exploring_test}
  local found="$scratch/found.out" again="$scratch/again.out" replay
  # In a subshell, whose report of an abort goes to the file with the rest.
  if ("$scratch/$program" --gtest_filter="$filter"; exit $?) >"$found" 2>&1; then
    cat "$found" >&2; echo "README: $filter passed; it finds a failure" >&2; exit 1
  fi
  grep -q "$report" "$found" || { cat "$found" >&2; echo "README: $filter: no \"$report\"" >&2; exit 1; }
  replay=$(grep -A1 '^exploring: seed [0-9]* (.*) failed; replay:$' "$found" | sed -n 2p)
  [ -n "$replay" ] || { cat "$found" >&2; echo "README: $filter printed no replay line" >&2; exit 1; }
  # shellcheck disable=SC2086  # the line is "VAR=value program --gtest_filter=..."
  if (env $replay; exit $?) >"$again" 2>&1; then
    cat "$again" >&2; echo "README: the replay of $filter passed" >&2; exit 1
  fi
  diff <(untimed "$found") <(untimed "$again") >&2 || { echo "README: the replay of $filter differs" >&2; exit 1; }
  echo "$filter: $(grep -m1 '^exploring: seed' "$found") replayed alike"
}
found_and_replayed WatchdogTest.TheKickPostponesTheHeartbeat 'Which is: 1'
found_and_replayed SessionTest.WaitForTheTimeout 'deadlock: no controlled thread can run'
# The deadlock told as the README prints it: the service's lock by where it
# was first taken, the callback's wait by its call site.
grep -q 'waits for the mutex first taken at Session::waitForTimeout() (exploring_test.cpp:48), held by t0, at Session::onTimeout() (exploring_test.cpp:56)' "$scratch/found.out" \
  || { cat "$scratch/found.out" >&2; echo "README: the deadlock report is not told as printed" >&2; exit 1; }

# A deadlock fails its test rather than ending the program: both tests run,
# the program exits as a failing one does, and the result file holds each
# test's failure with its seed and report (as README's paragraph for CI says).
step "the README's exploring example: both tests fail in the result file"
xml="$scratch/exploring.xml"
status=0
"$scratch/exploring_test" --gtest_output="xml:$xml" >"$scratch/all.out" 2>&1 || status=$?
[ "$status" -eq 1 ] || { cat "$scratch/all.out" >&2; echo "README: the exploring example exited $status, not 1 (a failing test)" >&2; exit 1; }
grep -q 'tests="2" failures="2"' "$xml" || { cat "$xml" >&2; echo "README: the result file has not both tests failing" >&2; exit 1; }
failure_of() {
  sed -n "/<testcase name=\"$1\"/,/<\/testcase>/p" "$xml" | grep '<failure message=' \
    | grep 'exploring: seed [0-9]* ([^)]*) failed; replay:' | grep -q "$2" \
    || { cat "$xml" >&2; echo "README: the result file has no failure of $1 naming its seed and \"$2\"" >&2; exit 1; }
}
failure_of TheKickPostponesTheHeartbeat "the seed&apos;s schedule:"
failure_of WaitForTheTimeout 'deadlock: no controlled thread can run'
# Passing seeds print nothing: the library's log lines are the failing seed's.
lines=$(wc -l <"$scratch/all.out")
[ "$lines" -lt 400 ] || { echo "README: the exploring example printed $lines lines" >&2; exit 1; }
echo "both tests failed in $xml; $lines lines printed"
# The README's capture example: the fault found and replayed; its twin with a
# last look after the timeout, as the README says, passes every seed.
step "the README's capture example through pkg-config: found, replayed, and its twin passing"
readme_block capture_test.cpp >"$scratch/capture_test.cpp"
grep -q 'no last look' "$scratch/capture_test.cpp" || { echo "README: the capture example was not found" >&2; exit 1; }
sed 's|mGaveUp = true;  // the fault: no last look at mImage|if (mImage) break;\n                mGaveUp = true;|' \
  "$scratch/capture_test.cpp" >"$scratch/capture_twin_test.cpp"
! cmp -s "$scratch/capture_test.cpp" "$scratch/capture_twin_test.cpp" \
  || { echo "README: the capture example's fault line was not found" >&2; exit 1; }
for program in capture_test capture_twin_test; do
  # shellcheck disable=SC2046  # pkg-config prints separate flags
  c++ -std=c++17 -Wall -Wextra -Werror -o "$scratch/$program" "$scratch/$program.cpp" \
    $(pkg-config --cflags --libs fingerprint_timer_exploring gtest_main) -Wl,-rpath,"$pc_libdir"
done
found_and_replayed CaptureTest.AnImageDeliveredAsTheBudgetEndsIsKept 'capture.imageDropped()' capture_test
"$scratch/capture_twin_test" >"$scratch/twin.out" 2>&1 \
  || { cat "$scratch/twin.out" >&2; echo "README: the capture example with a last look failed" >&2; exit 1; }
echo "the capture with a last look: $(grep -m1 'PASSED' "$scratch/twin.out")"

step "the README's exploring example through find_package(fingerprint_timer)"
explore_src="$scratch/exploring-src"
mkdir -p "$explore_src"
cp "$scratch/exploring_test.cpp" "$explore_src/"
{
  echo 'cmake_minimum_required(VERSION 3.16)'
  echo 'project(exploring_test LANGUAGES CXX)'
  echo 'set(CMAKE_CXX_STANDARD 17)'
  echo 'add_compile_options(-Wall -Wextra -Werror)'
  readme_block CMakeLists.txt
  readme_block 'exploring CMakeLists.txt'
} >"$explore_src/CMakeLists.txt"
grep -q 'fingerprint_timer_exploring' "$explore_src/CMakeLists.txt" \
  || { echo "README: the exploring example's CMake lines were not found" >&2; exit 1; }
# The kit example's lines come along (its find_package calls); only the
# exploring test is built.
cp "$kit/service_timeouts_test.cpp" "$explore_src/"
cmake -S "$explore_src" -B "$scratch/exploring-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/exploring-cmake" --target exploring_test >/dev/null
if ("$scratch/exploring-cmake/exploring_test" --gtest_filter='WatchdogTest.*'; exit $?) >"$scratch/cmake-found.out" 2>&1; then
  cat "$scratch/cmake-found.out" >&2; echo "README: the CMake-built exploring test passed" >&2; exit 1
fi
grep -q '^exploring: seed [0-9]* (.*) failed; replay:$' "$scratch/cmake-found.out" \
  || { cat "$scratch/cmake-found.out" >&2; echo "README: the CMake-built exploring test found nothing" >&2; exit 1; }
echo "built through the CMake package; $(grep -m1 '^exploring: seed' "$scratch/cmake-found.out")"
