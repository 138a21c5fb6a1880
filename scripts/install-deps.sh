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
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
