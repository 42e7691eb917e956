#!/usr/bin/env bash
# Builds the launcher-linux that script/bundle ships: compiled in a Debian 11
# root (gcc 10, glibc 2.31, see root.sh) and bound to symbol versions no newer
# than GLIBC_2.17 (glibc217.cpp), so it starts wherever a current Java runtime
# does (Debian 11, Ubuntu 20.04, RHEL 8 and 9 among them). Rebuilt only when
# its sources or this recipe change; prints the launcher's path on standard
# output, progress on standard error. Needs root (chroot) unless up to date.
# With --aarch64, the launcher of the linux-arm64 target instead: cross-compiled
# by gcc 10 against Debian 11's glibc for aarch64 (cross-root.sh), whose oldest
# symbol versions are GLIBC_2.17 already.
#
#   linux/portable/build.sh [--aarch64] [OUTPUT_FOLDER]
#   (default: build/portable, with --aarch64 build/portable-aarch64)
set -euo pipefail
exec 3>&1 1>&2
here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
arch=x86-64
if [ "${1:-}" = --aarch64 ]; then
  arch=aarch64
  shift
fi
default_out="$source_dir/build/portable"
[ "$arch" = x86-64 ] || default_out="$source_dir/build/portable-$arch"
out="${1:-$default_out}"
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac
launcher="$out/launcher-linux"

# jni.h from the JDK that javac belongs to, as the host build takes it.
jdk="${JDK_HOME:-$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")}"
[ -f "$jdk/include/jni.h" ] || { echo "portable: no jni.h under $jdk/include"; exit 1; }

# The sources as the compiler sees them: the launch core, the Linux host (the
# sources of launcher-linux in CMakeLists.txt), and the headers. Staged apart and
# keyed before the lock is taken: whoever may not write $out still gets an
# up-to-date launcher.
staged="$(mktemp -d)"
trap 'rm -rf "$staged"' EXIT
stage() {
  local src=$1
  mkdir -p "$src/core" "$src/linux" "$src/include"
  cp "$source_dir"/core/*.cpp "$source_dir"/core/*.h "$src/core/"
  cp "$source_dir"/linux/*.cpp "$source_dir"/linux/*.h "$src/linux/"
  [ "$arch" = aarch64 ] || cp "$here/glibc217.cpp" "$src/linux/"
  cp "$jdk/include/jni.h" "$jdk/include/linux/jni_md.h" /usr/include/picojson.h "$src/include/"
}
stage "$staged"
root_recipe=("$here/root.sh")
[ "$arch" = x86-64 ] || root_recipe+=("$here/cross-root.sh")
key="$( (cd "$staged" && find . -type f | LC_ALL=C sort | xargs sha256sum; echo "$arch"; cat "$here/build.sh" "${root_recipe[@]}") |
  sha256sum | cut -c1-16)"
up_to_date() { [ -x "$launcher" ] && [ "$(cat "$launcher.key" 2>/dev/null)" = "$key" ]; }
if up_to_date; then
  echo "$launcher" >&3
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "portable: $launcher is missing or older than its sources; compiling it needs root" \
    "(debootstrap and chroot into the Debian 11 root): run linux/portable/build.sh$([ "$arch" = x86-64 ] || echo " --$arch") as root"
  exit 1
fi

mkdir -p "$out"
exec 9>"$out/.lock"
flock 9
# Another build may have finished while this one waited.
if up_to_date; then
  echo "$launcher" >&3
  exit 0
fi
src="$out/src"
rm -rf "$src"
stage "$src"

start=$SECONDS
if [ "$arch" = x86-64 ]; then
  root="$("$here/root.sh")"
  compiler=g++-10
  # What would resolve to a version above GLIBC_2.17 is bound to the older one.
  link=,--wrap=memcpy
else
  root="$("$here/cross-root.sh")"
  compiler=aarch64-linux-gnu-g++-10
  link=
fi
echo "portable: compiling the $arch launcher-linux in the Debian 11 root"
rm -f "$launcher" "$launcher.key" "$launcher.new"
# What the host build does for launcher-linux in Release, with gcc 10 and the
# old symbol versions. The libraries are named here, without the libm that g++
# adds: the one math function used (modf, by picojson) the C library exports too.
sources=($(cd "$src" && ls core/*.cpp linux/*.cpp))
flags=(-std=c++17 -O3 -DNDEBUG -Wall -Wextra -Werror -ffunction-sections -fdata-sections
  -I/mnt/src/core -I/mnt/src/linux -isystem /mnt/src/include
  -nodefaultlibs -Wl,--gc-sections,--as-needed$link -s)
libraries=(-ldl -Wl,-Bstatic -lstdc++ -Wl,-Bdynamic -lgcc -lgcc_eh -lc -lgcc -lgcc_eh)
# A private mount namespace: the cached root is seen read-only, and no mount
# outlives the build, however it ends.
unshare --mount --propagation private /bin/sh -ec '
  root=$1 src=$2 out=$3; shift 3
  mount --bind "$root" "$root"
  mount -o remount,bind,ro "$root"
  mount -t tmpfs tmpfs "$root/tmp"
  mount --bind -o ro "$src" "$root/mnt/src"
  mount --bind "$out" "$root/mnt/out"
  exec chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"
' sh "$root" "$src" "$out" \
  "$compiler" "${flags[@]}" "${sources[@]/#//mnt/src/}" -o /mnt/out/launcher-linux.new "${libraries[@]}"
mv "$out/launcher-linux.new" "$launcher"
echo "$key" > "$launcher.key"
echo "portable: built $launcher in $((SECONDS - start)) s"
echo "$launcher" >&3
