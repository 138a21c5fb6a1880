#!/usr/bin/env bash
# How much of the library's own code (src/) the tests run: builds with gcov
# instrumentation at -O0 in build/coverage, runs the explorer's tests (ctest
# label explorer) and reports the lines and branches of src/ they reached, then
# runs the whole suite and reports the same for comparison.
#   scripts/coverage.sh            both reports
#   scripts/coverage.sh explorer   the explorer's alone
# A line counts once however many objects compile it (the headers); a branch
# counts as taken if any run took it. -O0, so that every branch of the source
# is one the compiler kept.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

dir=build/coverage
jobs=${COVERAGE_JOBS:-6}
# Counts of an earlier build would not match a rebuilt object's.
reset() { if [ -d "$dir" ]; then find "$dir" -name '*.gcda' -delete; fi; }

step "coverage build ($dir)"
reset
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-O0 --coverage" \
  -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage \
  -DFINGERPRINT_TIMER_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$dir" -j "$jobs"

objects="$dir/CMakeFiles/fingerprint_timer.dir/src"

# Prints the line and branch coverage of src/ in what the runs since the last
# reset left in the library's .gcda files.
report() {
  local title=$1
  local json
  json=$(mktemp -d)
  (cd "$json" && for gcda in "$OLDPWD/$objects"/*.gcda; do
      gcov --json-format --stdout --branch-probabilities --object-directory "$OLDPWD/$objects" \
        "$gcda" >"$(basename "$gcda").json" 2>/dev/null
    done)
  python3 - "$title" "$PWD/src/" "$json" <<'EOF'
import json, os, sys

title, src, folder = sys.argv[1], sys.argv[2], sys.argv[3]
lines = {}     # (file, line) -> reached
branches = {}  # (file, line, index) -> taken
for name in sorted(os.listdir(folder)):
    with open(os.path.join(folder, name)) as f:
        text = f.read()
    for document in text.splitlines():
        if not document.strip():
            continue
        for entry in json.loads(document)["files"]:
            path = os.path.realpath(entry["file"])
            if not path.startswith(src):
                continue
            path = path[len(src):]
            for line in entry["lines"]:
                key = (path, line["line_number"])
                lines[key] = lines.get(key, False) or line["count"] > 0
                for index, branch in enumerate(line.get("branches", [])):
                    if branch.get("throw"):
                        continue
                    bkey = key + (index,)
                    branches[bkey] = branches.get(bkey, False) or branch["count"] > 0

def share(done, total):
    return f"{done}/{total} ({100.0 * done / total:.1f} %)" if total else "-"

files = sorted({key[0] for key in lines})
print(f"\n{title}")
print(f"{'file':<22} {'lines':>20} {'branches taken':>20}")
for path in files:
    l = [v for k, v in lines.items() if k[0] == path]
    b = [v for k, v in branches.items() if k[0] == path]
    print(f"{path:<22} {share(sum(l), len(l)):>20} {share(sum(b), len(b)):>20}")
print(f"{'src/ in all':<22} {share(sum(lines.values()), len(lines)):>20} "
      f"{share(sum(branches.values()), len(branches)):>20}")
EOF
  rm -rf "$json"
}

reset
step "the explorer's tests (ctest -L explorer)"
ctest --test-dir "$dir" -L explorer -j "$jobs" --output-on-failure >/dev/null
report "The explorer's own coverage of src/ (ctest -L explorer):"

if [ "${1:-}" != explorer ]; then
  reset
  step "the whole suite (ctest)"
  # A failing test still leaves its counts; say so, but report them.
  ctest --test-dir "$dir" -j "${COVERAGE_CTEST_JOBS:-24}" --output-on-failure >/dev/null ||
    echo "some tests failed in the coverage build; the figures include their runs" >&2
  report "The whole suite's coverage of src/ (ctest):"
fi
