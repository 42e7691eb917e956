#!/usr/bin/env bash
# Makes the Debian 11 root of root.sh with the aarch64 cross compiler added
# (g++-10-aarch64-linux-gnu, glibc 2.31 for aarch64): the shipped aarch64
# launcher is compiled there, as the x86-64 one is in the root itself. A copy
# of that root, so that root.sh's recipe, and every root made from it, stays
# as it is. Cached outside the checkout, keyed on both scripts, built only when
# missing; prints the root's folder on standard output, progress on standard
# error. Needs root (chroot).
set -euo pipefail
exec 3>&1 1>&2
here="$(cd "$(dirname "$0")" && pwd)"
source "$(dirname "$0")/../../script/lib/cache.sh"
key="$(cat "$here/root.sh" "$0" | sha256sum | cut -c1-16)"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/launcher-tests"
made="$cache/cross-aarch64-$key"
compiler=usr/bin/aarch64-linux-gnu-g++-10
start=$SECONDS

say() { printf 'cross-aarch64: [%4ds] %s\n' $((SECONDS - start)) "$*"; }

[ -x "$made/root/$compiler" ] && { cache_used "$made"; echo "$made/root" >&3; exit 0; }
[ "$(id -u)" -eq 0 ] || { echo "cross-aarch64: building the cross root needs root (chroot)"; exit 1; }
base="$("$here/root.sh")"
mkdir -p "$cache"
exec 9>"$cache/.lock-cross-aarch64"
flock 9
[ -x "$made/root/$compiler" ] && { cache_used "$made"; echo "$made/root" >&3; exit 0; }

# Whatever a killed build left.
for stale in "$cache"/.cross-aarch64-*; do
  [ -e "$stale" ] || continue
  awk -v p="$stale/" 'index($2, p) == 1 { print $2 }' /proc/mounts | sort -r | xargs -r -n1 umount -l
  rm -rf --one-file-system "$stale"
done

say "adding the aarch64 cross compiler to a copy of $base (a minute, once)"
work="$(mktemp -d "$cache/.cross-aarch64-XXXXXX")"
cleanup() {
  awk -v p="$work/" 'index($2, p) == 1 { print $2 }' /proc/mounts | sort -r | xargs -r -n1 umount -l
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
cp -a "$base" "$work/root"
cp /etc/resolv.conf "$work/root/etc/resolv.conf"
# In a private mount namespace: no mount outlives the install, however it ends.
unshare --mount --propagation private /bin/sh -ec '
  root=$1
  mount -t proc proc "$root/proc"
  mount --bind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/tmp"
  exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    /bin/sh -ec "apt-get -q update && apt-get -q install -y --no-install-recommends g++-10-aarch64-linux-gnu"
' sh "$work/root" > "$work/apt.log" 2>&1 || { tail -20 "$work/apt.log"; exit 1; }
rm -rf "$work"/root/var/cache/apt/archives/*.deb "$work"/root/var/lib/apt/lists/* "$work"/root/usr/share/doc/* \
  "$work"/root/usr/share/man/* "$work"/root/usr/share/locale/*
[ -x "$work/root/$compiler" ] || { echo "cross-aarch64: no $compiler after the install"; exit 1; }

mkdir "$work/made"
mv "$work/root" "$work/made/root"
mv "$work/made" "$made"
for old in "$cache"/cross-aarch64-*; do
  if [ "$old" != "$made" ] && cache_stale "$old"; then rm -rf --one-file-system "$old"; fi
done
say "done: $(du -sh "$made" | cut -f1) on disk in $made"
echo "$made/root" >&3
