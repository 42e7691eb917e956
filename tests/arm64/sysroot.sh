#!/usr/bin/env bash
# Makes an arm64 tree from Debian's archive for the linux-arm64 tests: the
# aarch64 OpenJDK of the host JDK's feature release (JDK_HOME, else the JDK of
# `javac` on PATH; the bundle's jlink makes a runtime of its own release only),
# with its jmods, and the few libraries that it and the launcher need to run
# under `qemu-aarch64-static -L <tree>`, all from the Debian release that ships
# that OpenJDK (17: Debian 12, 21: Debian 13). Nothing is installed: the
# packages are fetched with an apt state of its own (arm64 lists in the work
# folder; the host's dpkg and apt lists are never touched) and unpacked with
# dpkg-deb -x.
# Cached outside the checkout, keyed on this script and the release, built
# under a lock and moved into place whole; prints the tree's folder on standard
# output (the JDK is usr/lib/jvm/java-<release>-openjdk-arm64 in it), progress
# on standard error.
set -euo pipefail
exec 3>&1 1>&2
home="${JDK_HOME:-}"
if [ -z "$home" ]; then
  javac="$(command -v javac)" || { echo "arm64-sysroot: no javac on PATH and no JDK_HOME"; exit 1; }
  home="$(dirname "$(dirname "$(realpath "$javac")")")"
fi
release="$(sed -n 's/^JAVA_VERSION="\([0-9]*\).*/\1/p' "$home/release" 2>/dev/null)" || true
case "$release" in
  17) suite=bookworm ;;
  21) suite=trixie ;;
  *) echo "arm64-sysroot: no Debian release known with the arm64 OpenJDK of $home (release '${release}')"; exit 1 ;;
esac
source "$(dirname "$0")/../../script/lib/cache.sh"
key="$(sha256sum "$0" | cut -c1-16)"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/launcher-tests"
made="$cache/arm64-sysroot-$release-$key"
jdk=usr/lib/jvm/java-$release-openjdk-arm64
mirror=http://deb.debian.org
packages=(openjdk-$release-jdk-headless openjdk-$release-jre-headless libc6 libgcc-s1 libstdc++6 zlib1g)
start=$SECONDS

say() { printf 'arm64-sysroot: [%4ds] %s\n' $((SECONDS - start)) "$*"; }

[ -x "$made/root/$jdk/bin/java" ] && { cache_used "$made"; echo "$made/root" >&3; exit 0; }
mkdir -p "$cache"
exec 9>"$cache/.lock-arm64-sysroot"
flock 9
[ -x "$made/root/$jdk/bin/java" ] && { cache_used "$made"; echo "$made/root" >&3; exit 0; }

for stale in "$cache"/.arm64-sysroot-*; do
  [ -e "$stale" ] && rm -rf --one-file-system "$stale"
done
work="$(mktemp -d "$cache/.arm64-sysroot-XXXXXX")"
trap 'rm -rf --one-file-system "$work"' EXIT

say "fetching ${packages[*]} for arm64"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/debs" "$work/root" "$work/sources"
# That Debian release's archive, whatever else the host's sources name.
for archive in "debian $suite $suite-updates" "debian-security $suite-security"; do
  set -- $archive
  printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n\n' \
    "$mirror/$1" "${*:2}" /usr/share/keyrings/debian-archive-keyring.gpg
done > "$work/sources/debian.sources"
# arm64 as the only architecture, and an apt state of its own.
apt=(-q -o APT::Architecture=arm64 -o APT::Architectures::=arm64 -o "Dir::State::Lists=$work/lists"
  -o "Dir::Cache=$work/cache" -o Dir::State::status=/dev/null -o APT::Sandbox::User=root
  -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/sources")
apt-get "${apt[@]}" update > "$work/apt.log" 2>&1 || { tail -20 "$work/apt.log"; exit 1; }
(cd "$work/debs" && apt-get "${apt[@]}" download "${packages[@]}") >> "$work/apt.log" 2>&1 ||
  { tail -20 "$work/apt.log"; exit 1; }
for deb in "$work"/debs/*.deb; do
  dpkg-deb -x "$deb" "$work/root"
done
# The JDK's links into /etc/java-<release>-openjdk (jvm.cfg, security) and the like
# lead into the tree itself, as they would on an arm64 system.
find "$work/root" -type l -lname '/*' | while read -r link; do
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$work/root$(readlink "$link")")" "$link"
done
# Debian 13's libc6 has its files below /usr alone (ld-linux-aarch64.so.1 too):
# the links to them that an arm64 system's merged /usr gives.
for top in bin lib sbin; do
  [ -e "$work/root/$top" ] || [ ! -d "$work/root/usr/$top" ] || ln -s "usr/$top" "$work/root/$top"
done
[ -x "$work/root/$jdk/bin/java" ] && [ -d "$work/root/$jdk/jmods" ] || { echo "arm64-sysroot: no JDK in the packages"; exit 1; }
(cd "$work/debs" && ls) > "$work/root/.packages"

mkdir "$work/made"
mv "$work/root" "$work/made/root"
mv "$work/made" "$made"
# Trees of another version of this script go; those of another release stay.
for old in "$cache"/arm64-sysroot-*; do
  if [ "${old%-"$key"}" = "$old" ] && cache_stale "$old"; then rm -rf --one-file-system "$old"; fi
done
say "done: $(du -sh "$made" | cut -f1) on disk in $made"
echo "$made/root" >&3
