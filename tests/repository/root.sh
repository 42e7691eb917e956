#!/usr/bin/env bash
# Makes a minimal Debian root of the release CODENAME (bullseye, bookworm) with apt and
# curl, in which the repository tests enrol a machine with the download page's own
# commands. Cached outside the checkout, keyed on this script, built only when missing;
# prints the root's folder on standard output, progress on standard error. Needs root.
set -euo pipefail
exec 3>&1 1>&2
codename=${1:?usage: root.sh CODENAME}
mirror=http://deb.debian.org/debian
key="$(sha256sum "$0" | cut -c1-16)"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/launcher-tests"
made="$cache/apt-$codename-$key"
start=$SECONDS

say() { printf 'apt-%s: [%4ds] %s\n' "$codename" $((SECONDS - start)) "$*"; }

[ -x "$made/root/usr/bin/curl" ] && { echo "$made/root" >&3; exit 0; }
mkdir -p "$cache"
# One build at a time; whoever waited finds the finished root.
exec 9>"$cache/.lock-apt-$codename"
flock 9
[ -x "$made/root/usr/bin/curl" ] && { echo "$made/root" >&3; exit 0; }
[ "$(id -u)" -eq 0 ] || { echo "apt-$codename: building the Debian root needs root (debootstrap)"; exit 1; }

for stale in "$cache/.apt-$codename-"*; do
  [ -e "$stale" ] || continue
  awk -v p="$stale/" 'index($2, p) == 1 { print $2 }' /proc/mounts | sort -r | xargs -r -n1 umount -l
  rm -rf --one-file-system "$stale"
done

say "building the Debian $codename root in $made (a few minutes, once)"
work="$(mktemp -d "$cache/.apt-$codename-XXXXXX")"
root="$work/root"
cleanup() {
  awk -v p="$work/" 'index($2, p) == 1 { print $2 }' /proc/mounts | sort -r | xargs -r -n1 umount -l
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

debootstrap --variant=minbase --include=curl "$codename" "$root" "$mirror" > "$work/debootstrap.log" 2>&1 ||
  { tail -20 "$work/debootstrap.log" "$root/debootstrap/debootstrap.log" 2>/dev/null; exit 1; }
# Only the test's repository is known there: apt-get update reaches nothing else.
rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/* "$root"/usr/share/doc/* \
  "$root"/usr/share/man/* "$root"/usr/share/locale/*
: > "$root/etc/apt/sources.list"
mkdir -p "$root/etc/apt/keyrings"

mkdir "$work/made"
mv "$root" "$work/made/root"
mv "$work/made" "$made"
for old in "$cache/apt-$codename-"*; do
  if [ "$old" != "$made" ]; then rm -rf --one-file-system "$old"; fi
done
say "done: $(du -sh "$made" | cut -f1) on disk in $made"
echo "$made/root" >&3
