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

run_ctest() {
  local dir=$1; shift
  ctest --test-dir "$dir" -j "$(ctest_jobs)" --output-on-failure "$@"
}

# The SONAME a shared library records.
soname() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }

# The libraries a program or shared library names to the loader, one a line.
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
