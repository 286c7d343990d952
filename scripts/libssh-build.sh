#!/usr/bin/env bash
# Builds the native libssh that the programs link statically: Debian's source package with the
# patches in third_party/libssh/patches, on OpenSSL and zlib, into a prefix. Prints the prefix
# on its last line. cmake/Libssh.cmake runs it at configure time.
#
# Sourced (scripts/windows-deps.sh does), it only defines what both builds share:
#   libssh_patches_sum    a digest of the patch set, for cache keys
#   patch_libssh SRC      applies the patch set to unpacked sources
#
# A built prefix is kept in a cache folder keyed by the source version, the patches and the
# build flags; a machine without it builds from nothing.
#   TESSELWICK_LIBSSH_CACHE   cache folder (default ${XDG_CACHE_HOME:-~/.cache}/tesselwick-libssh)
#   TESSELWICK_JOBS           parallel compile jobs (default: nproc)

libssh_patch_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../third_party/libssh/patches" && pwd)
libssh_patches_sum=$(cat "$libssh_patch_dir"/*.patch | sha256sum | cut -c1-12)

patch_libssh() {
  local p
  for p in "$libssh_patch_dir"/*.patch; do
    patch -d "$1" -p1 --forward --quiet <"$p" >&2 || { echo "libssh: $(basename "$p") does not apply" >&2; return 1; }
  done
}

[[ ${BASH_SOURCE[0]} == "$0" ]] || return 0

set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${TESSELWICK_JOBS:-$(nproc)}
cache=${TESSELWICK_LIBSSH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tesselwick-libssh}
mkdir -p "$cache"
log() { echo "libssh-build: $*" >&2; }

for tool in apt-get dpkg-source patch cc cmake ninja; do
  command -v "$tool" >/dev/null || { log "$tool is missing (scripts/install-deps.sh)"; exit 1; }
done

# The same library whichever build runs this (the sanitizer builds set CC=clang).
unset CC CXX CFLAGS CXXFLAGS LDFLAGS
# Builds configured at the same time (GCC, sanitizers) wait for one another here.
exec 9>"$cache/lock"
flock 9

codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
source "$root/scripts/debian-source.sh"
debian_source_setup "$cache/apt"
libssh_version=$(source_version libssh)
[[ -n $libssh_version ]] || { log "no source package of libssh in the apt lists"; exit 1; }

flags="OpenSSL zlib SERVER Release static PIC no-gssapi no-pcap"
script_sum=$(cat "$0" "$root/scripts/debian-source.sh" | sha256sum | cut -c1-12)
key=$(printf '%s|%s|%s|%s|%s|%s' "$libssh_version" "$flags" "$libssh_patches_sum" "$script_sum" \
  "$(cc -dumpfullversion)" "$(dpkg-query -W -f='${Version}' libssl-dev zlib1g-dev 2>/dev/null)" |
  sha256sum | cut -c1-16)
prefix=$cache/prefix-$key

if [[ -f $prefix/.complete ]]; then
  log "libssh $libssh_version: cached in $prefix"
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tesselwick-libssh.XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$prefix"
start=$SECONDS
log "fetching libssh $libssh_version sources"
fetch_source "$work" libssh
src=$(find "$work" -maxdepth 1 -type d -name 'libssh-*' | head -n1)
[[ -d $src ]] || { log "unpacked sources not found"; exit 1; }
patch_libssh "$src"

log "building libssh"
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_INSTALL_LIBDIR=lib -DWITH_GCRYPT=OFF -DWITH_MBEDTLS=OFF -DWITH_SERVER=ON -DWITH_ZLIB=ON \
  -DWITH_GSSAPI=OFF -DWITH_NACL=OFF -DWITH_PCAP=OFF -DWITH_EXAMPLES=OFF -DUNIT_TESTING=OFF \
  -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF -DWITH_SYMBOL_VERSIONING=OFF \
  >"$work/configure.log" 2>&1 || { tail -50 "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j "$jobs" --target install >"$work/build.log" 2>&1 ||
  { tail -50 "$work/build.log" >&2; exit 1; }

printf 'libssh %s\n' "$libssh_version" >"$prefix/.complete"
log "built in $((SECONDS - start)) s into $prefix"
echo "$prefix"
