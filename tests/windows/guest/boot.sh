#!/usr/bin/env bash
# Boots the i386 test guest once: it runs SHARE/job.sh, leaves job.log and
# status in SHARE and powers off. The root image stays unchanged unless
# --writable is given (used once, to prepare the Wine prefix).
# Usage: boot.sh [--writable] [--timeout SECONDS] GUEST_DIR SHARE
set -euo pipefail
snapshot=on timeout=1200
while [ $# -gt 2 ]; do
  case "$1" in
    --writable) snapshot=off; shift ;;
    --timeout) timeout="$2"; shift 2 ;;
    *) echo "boot.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
guest="$1" share="$2"
rm -f "$share/status" "$share/job.log"
# 'max' without SMAP: with SMAP this QEMU's emulation makes the guest kernel
# fault at an iret as soon as Wine runs.
status=0
timeout --signal=KILL "$timeout" qemu-system-i386 \
  -nodefaults -no-reboot -display none -monitor none -nic none \
  -accel tcg,thread=multi -smp 4 -cpu max,-smap -m 2048 \
  -kernel "$guest/vmlinuz" -initrd "$guest/initrd.img" \
  -append "root=/dev/vda rw console=ttyS0 panic=-1 init=/sbin/guest-init" \
  -drive "file=$guest/root.ext4,format=raw,if=virtio,snapshot=$snapshot" \
  -virtfs "local,path=$share,mount_tag=share,security_model=none,id=share" \
  -serial "file:$share/console.log" || status=$?
if [ "$status" -ne 0 ]; then
  echo "boot.sh: the machine ended with status $status (137 is the $timeout s limit)" >&2
fi
exit "$status"
