#!/usr/bin/env bash
# Installs every Debian package that building and testing Tesselwick needs.
# Non-interactive and idempotent: it only calls apt-get when something is missing.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config clang-format git ca-certificates
  # the deep stage: clang with its sanitizer and libFuzzer runtimes, and the symbolizer
  clang libclang-rt-14-dev llvm-14
  nlohmann-json3-dev libssl-dev libcurl4-openssl-dev uuid-dev
  # libssh, built from Debian's source package with our patches (scripts/libssh-build.sh)
  dpkg-dev patch zlib1g-dev
  libx11-dev libxtst-dev libxext-dev libxres-dev libxfixes-dev
  libdeflate-dev libpng-dev libbrotli-dev brotli
  # benchmarks: the PNG encoders compared, and ImageMagick's import as the reference capture
  libspng-dev imagemagick
  # the agent's road over a slow link (bench/slow_link.sh): a delaying link between namespaces
  vde-switch vde-wirefilter
  libsecret-1-dev libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # Windows cross-build and its test runner
  g++-mingw-w64-x86-64-posix wine64 libz-mingw-w64-dev libgcrypt-mingw-w64-dev
  # the Windows Installer package (wixl) and its inspection tools
  wixl msitools
  # test peers and desktop
  xvfb openbox xterm xdotool xclip x11-utils
  openssh-client openssh-server
  dbus dbus-x11 gnome-keyring libsecret-tools libglib2.0-bin openssl hyperfine
  python3 python3-paramiko
  # front end
  nodejs npm chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node and npm may come from outside Debian's packages; accept what is on PATH.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
