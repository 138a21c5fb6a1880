#!/usr/bin/env bash
# Installs the Debian packages the build, the demo and the test gate need,
# when they are missing. Extra package names may be passed as arguments.
set -euo pipefail

packages=(build-essential cmake pkg-config libgtest-dev googletest libbenchmark-dev
          android-liblog-dev python3 "$@")

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' \
    || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
# Another package manager may hold apt's or dpkg's lock (a second set-up at
# the same time, an unattended upgrade): wait for it, up to five minutes.
lock_wait=300
apt_get=(env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get -o "DPkg::Lock::Timeout=$lock_wait")
[ "$(id -u)" -eq 0 ] || apt_get=(sudo "${apt_get[@]}")

# apt-get waits for dpkg's lock by itself (DPkg::Lock::Timeout), but update
# does not wait for the package lists' lock: it is tried again while that lock
# is what stops it.
update_log=$(mktemp)
trap 'rm -f "$update_log"' EXIT
deadline=$((SECONDS + lock_wait))
until "${apt_get[@]}" update -qq 2>"$update_log"; do
  if ! grep -q 'Could not get lock' "$update_log" || [ "$SECONDS" -ge "$deadline" ]; then
    cat "$update_log" >&2
    exit 1
  fi
  echo "waiting for apt's lock: $(grep -m 1 'Could not get lock' "$update_log")"
  sleep 5
done
cat "$update_log" >&2
"${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}"
