# Debian packages the build, the tests and the demo need.
packages=(
  cmake ninja-build g++ clang clang-format libclang-rt-14-dev valgrind libgtest-dev googletest picojson-dev
  openjdk-17-jdk-headless util-linux
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine64 python3 python3-pefile
  wixl msitools osslsigncode icoutils openssl unzip
  debootstrap debian-archive-keyring e2fsprogs qemu-system-x86 qemu-user-static
  dpkg-dev lintian rpm apt-utils gnupg createrepo-c dnf rhino openjfx desktop-file-utils libasound2 libfreetype6 libgif7 libharfbuzz0b libjpeg62-turbo liblcms2-2
  libpng16-16 libx11-6 libxext6 libxi6 libxrender1 libxtst6
  xvfb x11-utils xdg-utils libfile-mimeinfo-perl shared-mime-info systemd
)

# Installs the packages above, and those given as arguments, that are missing.
ensure_packages() {
  local missing=() package
  for package in "${packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}

# Every configure preset that has a test preset of the same name.
preset_names() {
  python3 -c 'import json; print(" ".join(p["name"] for p in json.load(open("CMakePresets.json"))["testPresets"]))'
}
