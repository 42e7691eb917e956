#!/usr/bin/env bash
# Makes a root of a Debian release for the tests that install into one, each
# through an overlay of its own, so one cached root serves several tests at
# once: release_test.py installs jarwick's .deb there as a user would (python3,
# the release's default JDK, Rhino to bundle and the .deb format's tools already
# there, so the install needs no download; an ordinary user, `tester`, bundles);
# repository_test.py enrols it in a test repository with the download page's
# commands (curl); on Debian 12, bundle_package_test.py, bundle_integration_test.py
# and bundle_commands_test.py install their .debs there by dpkg (no lists: what they depend on,
# the X libraries that java.desktop links, is there already), whose triggers and
# enabling need the desktop databases' tools and init-system-helpers, and ask
# xdg-mime, which reads the types' globs with mimetype (libfile-mimeinfo-perl,
# only recommended); bundle_integration_test.py boots it with systemd-nspawn.
# Each release gets the packages of the tests that use it.
# Cached outside the checkout, keyed on this script and the release, built only
# when missing; prints the root's folder on standard output, progress on
# standard error. Needs root (debootstrap, chroot).
#
#   tests/roots/debian.sh SUITE
set -euo pipefail
exec 3>&1 1>&2
suite=${1:?usage: debian.sh SUITE}
mirror=http://deb.debian.org/debian
release=(python3 default-jdk-headless rhino dpkg-dev lintian)
repository=(curl)
# What the package tests' .debs depend on (dpkg-shlibdeps of a java.desktop runtime: the
# X libraries), and what their triggers, enabling and xdg-mime need.
desktop=(desktop-file-utils shared-mime-info xdg-utils libfile-mimeinfo-perl init-system-helpers
  libasound2 libfreetype6 libgif7 libharfbuzz0b libjpeg62-turbo liblcms2-2 libpng16-16
  libx11-6 libxext6 libxi6 libxrender1 libxtst6)
# What boots the root in a container, for a service's life under systemd.
booted=(systemd systemd-sysv dbus)
case "$suite" in
  bullseye) packages=("${release[@]}" "${repository[@]}") ;;
  bookworm) packages=("${repository[@]}" "${desktop[@]}" "${booted[@]}") ;;
  trixie) packages=("${release[@]}") ;;
  *) echo "debian.sh: no test uses $suite (bullseye, bookworm or trixie)"; exit 1 ;;
esac
source "$(dirname "$0")/../../script/lib/cache.sh"
key="$( (cat "$0"; echo "$suite") | sha256sum | cut -c1-16)"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/launcher-tests"
made="$cache/debian-$suite-$key"
start=$SECONDS

say() { printf '%s: [%4ds] %s\n' "$suite" $((SECONDS - start)) "$*"; }

# The finished root appears in one rename, so its folder is the sign it is whole.
[ -d "$made/root" ] && { cache_used "$made"; echo "$made/root" >&3; exit 0; }
mkdir -p "$cache"
# One build at a time; whoever waited finds the finished root.
exec 9>"$cache/.lock-debian-$suite"
flock 9
[ -d "$made/root" ] && { echo "$made/root" >&3; exit 0; }
[ "$(id -u)" -eq 0 ] || { echo "$suite: building the root needs root (debootstrap, chroot)"; exit 1; }

# Whatever a killed build left: debootstrap's mounts first.
for stale in "$cache"/.debian-"$suite"-*; do
  [ -e "$stale" ] || continue
  awk -v p="$stale/" 'index($2, p) == 1 { print $2 }' /proc/mounts | sort -r | xargs -r -n1 umount -l
  rm -rf --one-file-system "$stale"
done

say "building the $suite root in $made (minutes, once)"
work="$(mktemp -d "$cache/.debian-$suite-XXXXXX")"
root="$work/root"
cleanup() {
  awk -v p="$work/" 'index($2, p) == 1 { print $2 }' /proc/mounts | sort -r | xargs -r -n1 umount -l
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
say "debootstrap"
debootstrap --variant=minbase "$suite" "$root" "$mirror" > "$work/debootstrap.log" 2>&1 ||
  { tail -20 "$work/debootstrap.log" "$root/debootstrap/debootstrap.log" 2>/dev/null; exit 1; }
# apt orders the configuration of many packages where debootstrap's --include may not.
say "apt-get install ${packages[*]}"
unshare --mount --propagation private /bin/sh -ec '
  root=$1; shift
  mount -t proc proc "$root/proc"
  mount --bind /dev "$root/dev"
  exec chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    /bin/sh -ec "apt-get update; apt-get install -y --no-install-recommends $*; apt-get clean
      useradd --create-home --shell /bin/sh tester"
' sh "$root" "${packages[@]}" > "$work/install.log" 2>&1 || { tail -20 "$work/install.log"; exit 1; }
# The mirror stays in sources.list for tests that fetch from it; its lists go.
rm -rf "$root"/var/lib/apt/lists/* "$root"/usr/share/man/* "$root"/usr/share/locale/*
# Where the release test binds the release's files.
mkdir -p "$root/mnt/release"

mkdir "$work/made"
mv "$root" "$work/made/root"
mv "$work/made" "$made"
# Roots of earlier recipes, once unused for a day, are of no further use.
for old in "$cache"/debian-"$suite"-*; do
  if [ "$old" != "$made" ] && cache_stale "$old"; then rm -rf --one-file-system "$old"; fi
done
say "done: $(du -sh "$made" | cut -f1) on disk"
echo "$made/root" >&3
