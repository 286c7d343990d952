#!/usr/bin/env bash
# Builds the Windows libraries the cross-build links statically (mbedTLS, then libssh on it with
# the patches in third_party/libssh/patches and MinGW's zlib, and the brotli decoder) from Debian's
# source packages, into a prefix. Prints the prefix on its last line.
#
# The sources come through a private apt configuration (the machine's own apt setup is left as it
# is). A built prefix is kept in a cache folder keyed by the exact source versions and build
# flags; a machine without it builds from nothing.
#   TESSELWICK_WIN_DEPS_CACHE   cache folder (default ${XDG_CACHE_HOME:-~/.cache}/tesselwick-win-deps)
#   TESSELWICK_JOBS             parallel compile jobs (default: nproc)
#   TESSELWICK_WIN_DEPS_KEEP    keep the work folder (sources, build logs) for a look after a failure
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${TESSELWICK_JOBS:-$(nproc)}
cache=${TESSELWICK_WIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tesselwick-win-deps}
mkdir -p "$cache"
log() { echo "windows-deps: $*" >&2; }

for tool in apt-get dpkg-source patch x86_64-w64-mingw32-gcc-posix cmake ninja; do
  command -v "$tool" >/dev/null || { log "$tool is missing (scripts/install-deps.sh)"; exit 1; }
done

# The patch set, build options and cache lock that the native libssh has too.
source "$root/scripts/libssh-build.sh"
lock_cache "$cache"
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
source "$root/scripts/debian-source.sh"
debian_source_setup "$cache/apt"

mbedtls_version=$(source_version mbedtls)
libssh_version=$(source_version libssh)
[[ -n $mbedtls_version && -n $libssh_version ]] ||
  { log "no source package of mbedtls or libssh in the apt lists"; exit 1; }

# Everything that changes the result is in the key.
flags_mbedtls="THREADING_C THREADING_PTHREAD Release static"
flags_libssh="MBEDTLS Release static patches-$libssh_patches_sum"
# Contents only, so every checkout of the same sources shares the prefix.
toolchain_sum=$(cat "$root/cmake/mingw-w64.cmake" "$0" "$root/scripts/debian-source.sh" \
  "$root/scripts/libssh-build.sh" | sha256sum | cut -c1-12)
key=$(printf '%s|%s|%s|%s|%s|%s' "$mbedtls_version" "$libssh_version" "$flags_mbedtls" \
  "$flags_libssh" "$toolchain_sum" "$(x86_64-w64-mingw32-gcc-posix -dumpfullversion)" |
  sha256sum | cut -c1-16)
prefix=$cache/prefix-$key

# The brotli decoder (the embedded front end) is added to a prefix on its own, marked by its
# version and patch set, so that a prefix built before it keeps its libssh.
brotli_version=$(source_version brotli)
[[ -n $brotli_version ]] || { log "no source package of brotli in the apt lists"; exit 1; }
brotli_patches=("$root"/third_party/brotli/patches/*.patch)
[[ -f ${brotli_patches[0]} ]] || brotli_patches=()
brotli_sum=$(cat /dev/null "${brotli_patches[@]}" | sha256sum | cut -c1-12)
brotli_mark=$prefix/.brotli-$brotli_version-$brotli_sum
add_brotli() {
  [[ -f $brotli_mark ]] && return 0
  local work
  work=$(mktemp -d "${TMPDIR:-/tmp}/tesselwick-win-brotli.XXXXXX")
  log "building the brotli decoder $brotli_version"
  fetch_source "$work" brotli
  local src
  src=$(find "$work" -maxdepth 1 -type d -name 'brotli-*' | head -n1)
  [[ -d $src ]] || { log "unpacked brotli sources not found"; rm -rf "$work"; return 1; }
  apply_patches brotli "$src" "${brotli_patches[@]}" || { rm -rf "$work"; return 1; }
  rm -f "$prefix"/.brotli-*
  cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="$(reproducible_flags "$work")" \
    -DBUILD_SHARED_LIBS=OFF -DBROTLI_DISABLE_TESTS=ON \
    >"$work/configure.log" 2>&1 &&
    cmake --build "$work/build" -j "$jobs" --target brotlidec-static >"$work/build.log" 2>&1 ||
    { tail -50 "$work"/*.log >&2; rm -rf "$work"; return 1; }
  check_reproducible "$work" "$work"/build/libbrotli{dec,common}-static.a || { rm -rf "$work"; return 1; }
  mkdir -p "$prefix/lib" "$prefix/include"
  cp "$work/build/libbrotlidec-static.a" "$work/build/libbrotlicommon-static.a" "$prefix/lib/"
  cp -r "$src/c/include/brotli" "$prefix/include/"
  rm -rf "$work"
  touch "$brotli_mark"
}

if [[ -f $prefix/.complete ]]; then
  log "mbedtls $mbedtls_version, libssh $libssh_version: cached in $prefix"
  add_brotli
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tesselwick-win-deps.XXXXXX")
trap '[[ -n ${TESSELWICK_WIN_DEPS_KEEP:-} ]] || rm -rf "$work"' EXIT
rm -rf "$prefix"
start=$SECONDS
log "fetching mbedtls $mbedtls_version and libssh $libssh_version sources"
fetch_source "$work" mbedtls libssh

common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_FLAGS="$(reproducible_flags "$work")" -DBUILD_SHARED_LIBS=OFF
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_POSITION_INDEPENDENT_CODE=OFF)

mbedtls_src=$(find "$work" -maxdepth 1 -type d -name 'mbedtls-*' | head -n1)
libssh_src=$(find "$work" -maxdepth 1 -type d -name 'libssh-*' | head -n1)
[[ -d $mbedtls_src && -d $libssh_src ]] || { log "unpacked sources not found"; exit 1; }
patch_libssh "$libssh_src"

# libssh shares one random generator between threads, so mbedTLS needs its locking.
(cd "$mbedtls_src" && python3 scripts/config.py set MBEDTLS_THREADING_C &&
  python3 scripts/config.py set MBEDTLS_THREADING_PTHREAD)
log "building mbedtls"
cmake -S "$mbedtls_src" -B "$work/build-mbedtls" "${common[@]}" -DENABLE_PROGRAMS=OFF \
  -DENABLE_TESTING=OFF -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON \
  -DMBEDTLS_FATAL_WARNINGS=OFF >"$work/mbedtls-configure.log" 2>&1 ||
  { cat "$work/mbedtls-configure.log" >&2; exit 1; }
cmake --build "$work/build-mbedtls" -j "$jobs" --target install >"$work/mbedtls-build.log" 2>&1 ||
  { tail -50 "$work/mbedtls-build.log" >&2; exit 1; }

log "building libssh"
cmake -S "$libssh_src" -B "$work/build-libssh" "${common[@]}" -DWITH_MBEDTLS=ON \
  -DMBEDTLS_INCLUDE_DIR="$prefix/include" -DMBEDTLS_SSL_LIBRARY="$prefix/lib/libmbedtls.a" \
  -DMBEDTLS_CRYPTO_LIBRARY="$prefix/lib/libmbedcrypto.a" \
  -DMBEDTLS_X509_LIBRARY="$prefix/lib/libmbedx509.a" -DWITH_GCRYPT=OFF "${libssh_features[@]}" \
  -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include \
  -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a \
  >"$work/libssh-configure.log" 2>&1 || { tail -50 "$work/libssh-configure.log" >&2; exit 1; }
cmake --build "$work/build-libssh" -j "$jobs" --target install >"$work/libssh-build.log" 2>&1 ||
  { tail -50 "$work/libssh-build.log" >&2; exit 1; }

check_reproducible "$work" "$prefix"/lib/*.a
printf 'mbedtls %s\nlibssh %s\n' "$mbedtls_version" "$libssh_version" >"$prefix/.complete"
add_brotli
log "built in $((SECONDS - start)) s into $prefix"
echo "$prefix"
