#!/usr/bin/env bash
# The style part of the test gate, fast, so it runs first:
#   clang-format  every C++ file of include/ src/ testing/ tests/ bench/ examples/ is
#                 as .clang-format lays it out (clang-format -i FILE fixes it)
#   clang-tidy    src/ and testing/src/ have no finding of the checks in .clang-tidy, each an
#                 error; it reads the build's own flags (C++17, -Wall -Wextra
#                 -Werror) from a compile database configured in BUILD_DIR
# Both run, and either failing fails the script.
# Both tools are Debian 12's (version 14); other versions lay code out and
# check it differently, so the script stops on another one.
#
#   scripts/gate-style.sh [BUILD_DIR]      (default build/style)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

build=${1:-build/style}
scripts/install-deps.sh clang-format clang-tidy libdw-dev

for tool in clang-format clang-tidy; do
  "$tool" --version | grep -q 'version 14\.' || {
    echo "$tool is not version 14: $("$tool" --version | grep version)" >&2; exit 1; }
done

failed=0
step "clang-format"
mapfile -t files < <(find include src testing tests bench examples -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
mkdir -p "$build"
if ! clang-format --dry-run -Werror "${files[@]}" 2>"$build/clang-format.log"; then
  head -n 40 "$build/clang-format.log" >&2
  echo "not laid out as .clang-format says (all of it in $build/clang-format.log):" >&2
  sed -n 's/^\([^: ]*\):[0-9]*:[0-9]*: error: .*/\1/p' "$build/clang-format.log" | uniq -c >&2
  echo "clang-format -i FILE... lays them out" >&2
  failed=1
else
  echo "${#files[@]} files laid out as .clang-format says"
fi

step "clang-tidy on src/ and testing/src/"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DFINGERPRINT_TIMER_BUILD_TESTS=OFF -DFINGERPRINT_TIMER_BUILD_EXAMPLES=OFF >/dev/null
mapfile -t sources < <(find src testing/src -type f -name '*.cpp' | sort)
# clang prints a count of the warnings it hid in system headers for every file.
if ! printf '%s\n' "${sources[@]}" \
    | xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet 2>&1 \
    | sed '/^[0-9]* warnings\{0,1\}\( and [0-9]* errors\{0,1\}\)\{0,1\} generated\.$/d'; then
  echo "clang-tidy: findings in src/ or testing/src/ (see .clang-tidy for the checks)" >&2
  failed=1
else
  echo "${#sources[@]} sources of src/ and testing/src/ without findings"
fi
exit "$failed"
