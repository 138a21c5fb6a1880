# Shared by the scripts: sourced, not run.

# Each step is headed with the seconds since the gate began.
: "${GATE_START:=$(date +%s)}"
export GATE_START
step() { printf '\n=== %s (at %ds) ===\n' "$*" $(( $(date +%s) - GATE_START )); }

# The tests mostly sleep through whole-second timeouts, so run many more of
# them at once than there are cores.
ctest_jobs() {
  local jobs=$(( $(nproc) * 4 ))
  [ "$jobs" -gt 48 ] && jobs=48
  echo "$jobs"
}

# The tests that need boot time and monotonic time apart fail, rather than
# skip, where the gate cannot give them a time namespace.
export FPT_REQUIRE_TIME_NAMESPACE=1

run_ctest() {
  local dir=$1; shift
  ctest --test-dir "$dir" -j "$(ctest_jobs)" --output-on-failure "$@"
}

# The SONAME a shared library records.
soname() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }

# The gtest filter (Pattern.*:...) of the groups in tests/groups.txt whose
# column ("left-out" or "needs") lists WORD; empty if none does.
group_filter() {
  local column
  case "$1" in left-out) column=3 ;; needs) column=4 ;; *) echo "group_filter: $1" >&2; return 2 ;; esac
  awk -v column="$column" -v word="$2" '
    /^#/ || NF < 4 { next }
    { n = split($column, words, ","); for (i = 1; i <= n; i++) if (words[i] == word) filter = filter (filter ? ":" : "") $2 ".*" }
    END { print filter }' tests/groups.txt
}

# The libraries a program or shared library names to the loader, one a line.
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

# The gate's host and ARM builds are configured in this one place, so that a
# script that builds the library outside the gate builds it as the gate does.
configure_host() {
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFINGERPRINT_TIMER_BUILD_BENCHMARKS=ON >/dev/null
}

configure_arm() {
  local build=$1
  scripts/fetch-armhf-liblog.sh "$build/liblog-root"
  # It must stay out of the machine's package database (see the script).
  if dpkg-query -W -f='${Status}' android-liblog:armhf 2>/dev/null | grep -q 'ok installed'; then
    echo "android-liblog:armhf is installed on this machine; the ARM build must not use it" >&2
    return 1
  fi
  cmake -S . -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DANDROID_LIBLOG_ROOT="$PWD/$build/liblog-root" >/dev/null
  grep -q "^ANDROID_LOG_LIBRARY:FILEPATH=$PWD/$build/liblog-root/" "$build/CMakeCache.txt" || {
    echo "the ARM build did not pick up the unpacked armhf liblog:" >&2
    grep '^ANDROID_LOG_' "$build/CMakeCache.txt" >&2
    return 1
  }
}

# The baseline under abi/ that a built library is held to, by its machine.
abi_baseline() {
  local machine
  machine=$(readelf -h "$1" | sed -n 's/^ *Machine: *//p')
  case "$machine" in
    "Advanced Micro Devices X86-64") echo abi/x86_64.abi ;;
    ARM) echo abi/armhf.abi ;;
    *) echo "no ABI baseline for a $machine library: $1" >&2; return 1 ;;
  esac
}

# Writes the ABI of LIBRARY (built with debug information) to FILE as abidw
# records it. Only the types include/ declares count in full, so that the
# library's own helpers under src/ may change freely: --headers-dir alone
# changes nothing in abidw's output, --drop-private-types makes the other
# types bare declarations. FILE names no path of the tree or the build, or a
# clone elsewhere would not compare equal: no corpus path, no compilation
# directory, no locations, and --short-locs for the translation units' names,
# which --no-show-locs leaves as absolute source paths.
abi_dump() {
  abidw --headers-dir include --drop-private-types \
    --no-corpus-path --no-comp-dir-path --no-show-locs --short-locs \
    --out-file "$2" "$1"
}

# Compares two abi_dump files; exit status as abidiff's, 0 only if equal.
# --harmless: what abidiff filters out as harmless by default (a member's
# access changed, a typedef renamed, an enumerator added) still changes what
# callers compile against, and the baselines change only on purpose.
# --no-default-suppression: no ~/.abignore or system file may hide a change.
# --leaf-changes-only: each changed type is reported once, where it changed,
# not again under every function that reaches it (a moved slot of Timer is
# otherwise repeated for all 18 of its and its subclasses' functions).
abi_diff() {
  abidiff --harmless --no-default-suppression --leaf-changes-only "$1" "$2"
}
