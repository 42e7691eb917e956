#!/bin/sh
# First process of the test guest: mounts the 9p share, runs its job.sh with
# the output kept in the share, and powers off. The job's status is written to
# the share too, since the machine's own exit status says nothing.
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH HOME=/root LANG=C.UTF-8
mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sysfs /sys
mountpoint -q /dev || mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm
mountpoint -q /dev/pts || mount -t devpts devpts /dev/pts
mountpoint -q /dev/shm || mount -t tmpfs tmpfs /dev/shm
mountpoint -q /tmp || mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs tmpfs /run
hostname guest
mkdir -p /share
if mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 share /share; then
  echo "guest: running job"
  cd /share && sh /share/job.sh > /share/job.log 2>&1
  echo "$?" > /share/status
  echo "guest: job ended with status $(cat /share/status)"
  cd /
  umount /share
else
  echo "guest: cannot mount the share"
fi
sync
mount -o remount,ro /
echo 1 > /proc/sys/kernel/sysrq
echo o > /proc/sysrq-trigger
sleep 30
