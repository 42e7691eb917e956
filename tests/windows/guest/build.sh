#!/usr/bin/env bash
# Makes the emulated 32-bit x86 machine that runs launcher-windows.exe: a
# Debian 12 i386 root with Wine and python3 in an ext4 image, its kernel and a
# small initramfs, and a Wine prefix prepared by one boot. The result is cached
# outside the checkout, keyed on these scripts, and built only when missing;
# prints the guest's folder on standard output, progress on standard error.
# Needs root (debootstrap, chroot, binfmt_misc).
set -euo pipefail
# Standard output carries only the folder: whatever the tools print goes to standard error.
exec 3>&1 1>&2
here="$(cd "$(dirname "$0")" && pwd)"
mirror=http://deb.debian.org/debian
source "$(dirname "$0")/../../../script/lib/cache.sh"
key="$(cat "$here/build.sh" "$here/init.sh" | sha256sum | cut -c1-16)"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/launcher-tests"
guest="$cache/guest-i386-$key"
start=$SECONDS

say() { printf 'guest: [%4ds] %s\n' $((SECONDS - start)) "$*"; }

[ -f "$guest/root.ext4" ] && { cache_used "$guest"; echo "$guest" >&3; exit 0; }
mkdir -p "$cache"
# One build at a time; whoever waited finds the finished guest.
exec 9>"$cache/.lock"
flock 9
[ -f "$guest/root.ext4" ] && { cache_used "$guest"; echo "$guest" >&3; exit 0; }
[ "$(id -u)" -eq 0 ] || { echo "guest: building the i386 test guest needs root (debootstrap, chroot)"; exit 1; }

binfmt=/proc/sys/fs/binfmt_misc
registered="" mounted_binfmt=""
# Whatever a killed build left: its mounts first, and its binfmt_misc entry.
for stale in "$cache"/.building-*; do
  [ -e "$stale" ] || continue
  awk -v p="$stale/" 'index($2, p) == 1 { print $2 }' /proc/mounts | sort -r | xargs -r -n1 umount -l
  rm -rf --one-file-system "$stale"
  if [ -e "$binfmt/launcher-tests-i386" ]; then echo -1 > "$binfmt/launcher-tests-i386"; fi
done

say "building the i386 test guest in $guest (about 10 minutes, once)"
work="$(mktemp -d "$cache/.building-XXXXXX")"
root="$work/root"
cleanup() {
  for m in "$root/proc" "$root/sys"; do
    if mountpoint -q "$m" 2>/dev/null; then umount -l "$m"; fi
  done
  if [ -n "$registered" ]; then echo -1 > "$binfmt/$registered"; fi
  if [ -n "$mounted_binfmt" ]; then umount "$binfmt"; fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

say "debootstrap, first stage"
debootstrap --arch=i386 --variant=minbase --foreign bookworm "$root" "$mirror" > "$work/debootstrap.log" 2>&1 ||
  { tail -20 "$work/debootstrap.log"; exit 1; }

# The second stage runs i386 programs; where this kernel cannot, QEMU's user
# emulation runs them, registered only for the build.
if ! chroot "$root" /bin/true 2>/dev/null; then
  say "this kernel does not run i386 programs: registering qemu-i386-static with binfmt_misc"
  if [ ! -e "$binfmt/register" ]; then
    mount -t binfmt_misc binfmt_misc "$binfmt"
    mounted_binfmt=1
  fi
  registered="launcher-tests-i386"
  printf '%s' ":$registered:M::"'\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'":"'\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'":$(command -v qemu-i386-static):F" > "$binfmt/register"
  chroot "$root" /bin/true
fi

say "debootstrap, second stage"
chroot "$root" /debootstrap/debootstrap --second-stage > "$work/debootstrap.log" 2>&1 ||
  { tail -20 "$work/debootstrap.log" "$root/debootstrap/debootstrap.log" 2>/dev/null; exit 1; }

mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
cp /etc/resolv.conf "$root/etc/resolv.conf"
echo "deb $mirror bookworm main" > "$root/etc/apt/sources.list"
in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"
}
apt_install() {
  in_root apt-get install -y --no-install-recommends "$@" >> "$work/apt.log" 2>&1 ||
    { tail -30 "$work/apt.log"; exit 1; }
}

say "installing the kernel, wine, wine32 and python3"
in_root apt-get update > "$work/apt.log" 2>&1 || { tail -30 "$work/apt.log"; exit 1; }
apt_install initramfs-tools
# Only what boots from a virtio disk and mounts the 9p share: Debian's default
# initramfs takes many minutes to build under user emulation.
echo "MODULES=list" > "$root/etc/initramfs-tools/conf.d/test-guest"
printf '%s\n' virtio_pci virtio_blk ext4 crc32c_generic 9pnet_virtio 9p >> "$root/etc/initramfs-tools/modules"
apt_install linux-image-686
apt_install wine wine32 python3
in_root apt-get clean
rm -rf "$root"/var/lib/apt/lists/* "$root"/usr/share/doc/* "$root"/usr/share/man/* "$root"/usr/share/locale/*
cp "$here/init.sh" "$root/sbin/guest-init"
chmod 755 "$root/sbin/guest-init"
echo "guest" > "$root/etc/hostname"
: > "$root/etc/resolv.conf"
umount "$root/sys" "$root/proc"

mkdir "$work/guest"
cp "$root"/boot/vmlinuz-* "$work/guest/vmlinuz"
cp "$root"/boot/initrd.img-* "$work/guest/initrd.img"
size_mb=$(( $(du -sm "$root" | cut -f1) * 13 / 10 + 512 ))
say "making the ext4 image (${size_mb} MB)"
mke2fs -q -t ext4 -L guest -d "$root" "$work/guest/root.ext4" "${size_mb}M"
rm -rf --one-file-system "$root"

say "first boot: preparing the Wine prefix"
share="$work/share"
mkdir "$share"
cat > "$share/job.sh" <<'JOB'
set -e
export WINEPREFIX=/root/.wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot --init
wineserver -w
test -f /root/.wine/system.reg
JOB
if ! "$here/boot.sh" --writable --timeout 1500 "$work/guest" "$share" || [ "$(cat "$share/status" 2>/dev/null)" != 0 ]; then
  say "preparing the Wine prefix failed; the guest's output:"
  cat "$share/job.log" "$share/console.log" 2>/dev/null || true
  exit 1
fi

mv "$work/guest" "$guest"
# Guests of earlier recipes are of no further use, and each holds about 2 GB.
for old in "$cache"/guest-i386-*; do
  if [ "$old" != "$guest" ] && cache_stale "$old"; then rm -rf --one-file-system "$old"; fi
done
say "done: $(du -sh "$guest" | cut -f1) on disk in $guest"
echo "$guest" >&3
