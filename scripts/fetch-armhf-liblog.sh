#!/usr/bin/env bash
# Unpacks Debian's armhf android-liblog and android-liblog-dev into DIR (a
# scratch folder of an ARM build) so that -DANDROID_LIBLOG_ROOT=DIR finds
# them. The packages are fetched with apt-get download through a private apt
# state under DIR (its own sources, lists and cache, architecture armhf only)
# and unpacked with dpkg-deb -x: nothing enters the machine's package
# database, and the machine's apt lists are left as they are.
#
#   scripts/fetch-armhf-liblog.sh DIR
#
# ARMHF_APT_MIRROR and ARMHF_APT_SUITE override the Debian archive and suite
# (default: deb.debian.org, the suite of this machine's release).
set -euo pipefail

root=${1:?usage: $0 DIR}
mkdir -p "$root"
root=$(cd "$root" && pwd)
liblog="$root/usr/lib/arm-linux-gnueabihf/android/liblog.so.0"
if [ -f "$liblog" ] && [ -f "$root/usr/include/android/android/log.h" ]; then
  exit 0
fi

suite=${ARMHF_APT_SUITE:-$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")}
mirror=${ARMHF_APT_MIRROR:-http://deb.debian.org/debian}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

apt_dir="$root/.apt"
rm -rf "$apt_dir"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" \
         "$apt_dir/sources.list.d" "$apt_dir/preferences.d" "$apt_dir/debs"
echo "deb [arch=armhf signed-by=$keyring] $mirror $suite main" >"$apt_dir/sources.list"
: >"$apt_dir/status"

apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::Etc::Preferences=$apt_dir/preferences"
  -o "Dir::Etc::PreferencesParts=$apt_dir/preferences.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::State::status=$apt_dir/status"
  -o "Dir::Cache=$apt_dir/cache"
  -o APT::Architecture=armhf
  -o APT::Architectures::=armhf
  -o APT::Sandbox::User=root
  -qq
)

echo "Fetching armhf android-liblog from $mirror $suite into $root"
apt-get "${apt_opts[@]}" update
(cd "$apt_dir/debs" && apt-get "${apt_opts[@]}" download android-liblog android-liblog-dev)
for deb in "$apt_dir"/debs/*.deb; do
  dpkg-deb -x "$deb" "$root"
done
# Only the unpacked files are wanted; the index alone is some megabytes.
rm -rf "$apt_dir/lists" "$apt_dir/cache"
test -f "$liblog"
