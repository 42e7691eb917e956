# Debian packages the build, the tests and the demo need, on Debian 12 and 13.
# Where the releases name a thing differently, "NAME|NAME" lists the names,
# newest first, and the first one this release has is installed: the libraries
# renamed for the 64-bit time_t (Debian 13's t64 names; the old name is then
# only a virtual package) and the JDK (17 on Debian 12, 21 on Debian 13). The
# clang runtime is that of the release's default clang (14 on Debian 12, 19 on
# Debian 13). xauth, which xvfb-run needs, is only xvfb's recommendation.
packages=(
  cmake ninja-build g++ clang clang-format libclang-rt-dev valgrind libgtest-dev googletest picojson-dev
  'openjdk-21-jdk-headless|openjdk-17-jdk-headless' util-linux
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine64 python3 python3-pefile
  wixl msitools osslsigncode icoutils openssl unzip
  debootstrap debian-archive-keyring e2fsprogs qemu-system-x86 qemu-user-static
  dpkg-dev lintian rpm apt-utils gnupg createrepo-c dnf rhino openjfx desktop-file-utils 'libasound2t64|libasound2'
  libfreetype6 libgif7 libharfbuzz0b libjpeg62-turbo liblcms2-2 'libpng16-16t64|libpng16-16' libx11-6 libxext6 libxi6
  libxrender1 libxtst6 xvfb xauth x11-utils xdg-utils libfile-mimeinfo-perl shared-mime-info systemd systemd-container
)

# The names of the installed packages and of what they provide, one a line: an
# old name that a renamed package provides counts as installed.
installed_names() {
  dpkg-query -W -f='${db:Status-Status} ${Package} ${Provides}\n' 2>/dev/null |
    awk '$1 == "installed" { $1 = ""; print }' | sed -E 's/\([^)]*\)//g; s/[ ,]+/\n/g; s/:[a-z0-9]+//g' |
    sed '/^$/d' | sort -u
}

# The first of the names in "NAME|NAME..." that apt has as a real package (the
# last one where it has none, for apt to explain).
available_name() {
  local names name
  IFS='|' read -ra names <<<"$1"
  for name in "${names[@]}"; do
    apt-cache show --no-all-versions "$name" >/dev/null 2>&1 && { echo "$name"; return; }
  done
  echo "${names[-1]}"
}

# Installs the packages above, and those given as arguments, that are missing.
ensure_packages() {
  local missing=() entry names name found
  local -A installed=()
  for name in $(installed_names); do installed[$name]=1; done
  for entry in "${packages[@]}" "$@"; do
    IFS='|' read -ra names <<<"$entry"
    found=
    for name in "${names[@]}"; do
      [ -n "${installed[$name]:-}" ] && { found=1; break; }
    done
    [ -n "$found" ] || missing+=("$entry")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update
  local chosen=()
  for entry in "${missing[@]}"; do
    chosen+=("$(available_name "$entry")")
  done
  echo "installing: ${chosen[*]}"
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${chosen[@]}"
}

# Every configure preset that has a test preset of the same name.
preset_names() {
  python3 -c 'import json; print(" ".join(p["name"] for p in json.load(open("CMakePresets.json"))["testPresets"]))'
}
