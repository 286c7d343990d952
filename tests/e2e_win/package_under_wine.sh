#!/usr/bin/env bash
# The Windows Installer package under wine, in a fresh wine prefix of its own (the test changes
# the prefix's screen scale and installs into its user profile): builds the next version from the
# same source (<build>-next, programs only), signs its package with a test key, offers it from
# the update server over HTTPS with a test CA that the prefix trusts, then runs
# tw_e2e_win_package.exe.
#   package_under_wine.sh <Windows build folder>
# Needs DISPLAY. TESSELWICK_JOBS: compile jobs for the next version. Prints one summary line last.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
: "${DISPLAY:?package_under_wine.sh needs DISPLAY}"

version=$(sed -n 's/^project(tesselwick VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
next=${version%.*}.$((${version##*.} + 1))
package=$build/tesselwick-$version.msi
[[ -f $package ]] || { echo "package_under_wine: $package was not built" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tw-e2e-win-package.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all
# No desktop entries on the host for the Start-menu shortcut.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
boot_pid="" server_pid="" server_in=""
cleanup() {
  local rc=$?
  [[ -n $boot_pid ]] && kill "$boot_pid" 2>/dev/null && wait "$boot_pid" 2>/dev/null
  if [[ -n $server_pid ]]; then
    [[ -n $server_in ]] && exec {server_in}>&-
    wait "$server_pid" 2>/dev/null || true
  fi
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT

"$wine" wineboot --init >"$work/wineboot.log" 2>&1 &
boot_pid=$!

# The next version: the same configuration but the version, and no tests.
next_build=$build-next
setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
cmake -S "$root" -B "$next_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$(setting CMAKE_CXX_COMPILER_LAUNCHER)" \
  -DCMAKE_C_COMPILER_LAUNCHER="$(setting CMAKE_C_COMPILER_LAUNCHER)" \
  -DTESSELWICK_WIN_DEPS="$(setting TESSELWICK_WIN_DEPS)" \
  -DTESSELWICK_WEBVIEW2_SDK="$(setting TESSELWICK_WEBVIEW2_SDK)" \
  -DTESSELWICK_TESTS=OFF -DTESSELWICK_VERSION_OVERRIDE="$next" >"$work/next-build.log"
cmake --build "$next_build" -j "${TESSELWICK_JOBS:-$(nproc)}" --target tesselwick_msi \
  >>"$work/next-build.log" 2>&1 || { cat "$work/next-build.log" >&2; exit 1; }

# The update server with its test CA, and the test key the updater trusts.
server=$work/server
mkdir -p "$server/files"
cp "$next_build/tesselwick-$next.msi" "$server/files/"
"$root/tests/service_double/make_test_ca.sh" "$server/tls"
mkfifo "$work/server.in" "$work/server.out"
python3 "$root/tests/e2e_updater/update_server.py" "$server" "$server/tls/server.pem" \
  "$server/tls/server.key" <"$work/server.in" >"$work/server.out" &
server_pid=$!
exec {server_in}>"$work/server.in"
read -r word _ https_port <"$work/server.out"
[[ $word == PORTS ]] || { echo "package_under_wine: the update server did not start" >&2; exit 1; }
sign=$here/minisign_test_key.py
export TW_E2E_UPDATE_PUBKEY=$("$sign" new "$work/key")
export TW_E2E_NEXT_SIGNATURE=$("$sign" sign "$work/key" "$server/files/tesselwick-$next.msi")
# The trusted key's signature of a package that differs from the one served by one byte.
cp "$server/files/tesselwick-$next.msi" "$work/tesselwick-$next.msi"
printf x >>"$work/tesselwick-$next.msi"
export TW_E2E_FORGED_SIGNATURE=$("$sign" sign "$work/key" "$work/tesselwick-$next.msi")
# By name: wine matches the certificate's DNS names only.
export TW_E2E_UPDATE_BASE=https://localhost:$https_port TW_E2E_UPDATE_FOLDER="Z:$server"

if ! wait "$boot_pid"; then
  boot_pid=""
  cat "$work/wineboot.log" >&2
  exit 1
fi
boot_pid=""
(cd "$build/bin" && "$wine" tw_win_trust_ca.exe add "Z:$server/tls/ca.pem")

export TW_E2E_MSI="Z:$package" TW_E2E_MSI_NEXT="Z:$server/files/tesselwick-$next.msi"
export TW_E2E_VERSION=$version TW_E2E_NEXT_VERSION=$next
rc=0
(cd "$build/bin" && timeout -k 10 500 "$wine" tw_e2e_win_package.exe --gtest_color=no) \
  >"$work/package.log" 2>&1 || rc=$?
if ((rc != 0)); then
  grep -vE '^\[       OK \]|^\[ RUN      \]' "$work/package.log" || true
  echo "test-windows: package under wine: failed (exit code $rc)"
  exit 1
fi
echo "test-windows: package under wine: $(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\./\1/p' "$work/package.log") passed"
