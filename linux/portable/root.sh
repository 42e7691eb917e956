#!/usr/bin/env bash
# Makes a Debian 11 (bullseye, glibc 2.31, gcc 10) root: the shipped launcher
# is compiled there so that it runs on every system with glibc 2.17 or later,
# and the tests start bundled folders there as on an older system. The result
# is cached outside the checkout, keyed on this script, and built only when
# missing; prints the root's folder on standard output, progress on standard
# error. Needs root (debootstrap, chroot).
set -euo pipefail
# Standard output carries only the folder: whatever the tools print goes to standard error.
exec 3>&1 1>&2
mirror=http://deb.debian.org/debian
source "$(dirname "$0")/../../script/lib/cache.sh"
key="$(sha256sum "$0" | cut -c1-16)"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/launcher-tests"
made="$cache/bullseye-$key"
start=$SECONDS

say() { printf 'bullseye: [%4ds] %s\n' $((SECONDS - start)) "$*"; }

[ -x "$made/root/usr/bin/g++-10" ] && { cache_used "$made"; echo "$made/root" >&3; exit 0; }
mkdir -p "$cache"
# One build at a time; whoever waited finds the finished root.
exec 9>"$cache/.lock-bullseye"
flock 9
[ -x "$made/root/usr/bin/g++-10" ] && { cache_used "$made"; echo "$made/root" >&3; exit 0; }
[ "$(id -u)" -eq 0 ] || { echo "bullseye: building the Debian 11 root needs root (debootstrap, chroot)"; exit 1; }

# Whatever a killed build left: debootstrap's mounts first.
for stale in "$cache"/.bullseye-*; do
  [ -e "$stale" ] || continue
  awk -v p="$stale/" 'index($2, p) == 1 { print $2 }' /proc/mounts | sort -r | xargs -r -n1 umount -l
  rm -rf --one-file-system "$stale"
done

say "building the Debian 11 root in $made (a few minutes, once)"
work="$(mktemp -d "$cache/.bullseye-XXXXXX")"
root="$work/root"
cleanup() {
  awk -v p="$work/" 'index($2, p) == 1 { print $2 }' /proc/mounts | sort -r | xargs -r -n1 umount -l
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

say "debootstrap"
debootstrap --variant=minbase --include=g++-10,libc6-dev bullseye "$root" "$mirror" > "$work/debootstrap.log" 2>&1 ||
  { tail -20 "$work/debootstrap.log" "$root/debootstrap/debootstrap.log" 2>/dev/null; exit 1; }
rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/* "$root"/usr/share/doc/* \
  "$root"/usr/share/man/* "$root"/usr/share/locale/*
# Mount points for the bind mounts of the builds and runs (in private mount namespaces).
mkdir -p "$root/mnt/src" "$root/mnt/out" "$root/mnt/app"

mv "$root" "$work/made-root"
mkdir "$work/made"
mv "$work/made-root" "$work/made/root"
mv "$work/made" "$made"
# Roots of earlier recipes are of no further use.
for old in "$cache"/bullseye-*; do
  if [ "$old" != "$made" ] && cache_stale "$old"; then rm -rf --one-file-system "$old"; fi
done
say "done: $(du -sh "$made" | cut -f1) on disk in $made"
echo "$made/root" >&3
