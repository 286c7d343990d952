#!/usr/bin/env bash
# Builds the native libssh that the programs link statically: Debian's source package with the
# patches in third_party/libssh/patches, on OpenSSL and zlib, into a prefix. Prints the prefix
# on its last line. cmake/Libssh.cmake runs it at configure time.
#
# Sourced (scripts/windows-deps.sh does), it only defines what both builds share:
#   libssh_patches_sum    a digest of the patch set, for cache keys
#   patch_libssh SRC      applies the patch set to unpacked sources
#   apply_patches NAME SRC PATCH...   applies patches in the order given
#   libssh_features       the library's build options: only the parts the programs call
#   lock_cache DIR        waits for, then holds, the lock of a cache folder until the script ends
#   reproducible_flags W  compiler flags that keep the work folder W out of the objects, so that
#                         two builds of one source are the same bytes
#   check_reproducible W LIB...   fails when a library still holds the work folder's path
#
# A built prefix is kept in a cache folder keyed by the source version, the patches and the
# build flags; a machine without it builds from nothing.
#   TESSELWICK_LIBSSH_CACHE   cache folder (default ${XDG_CACHE_HOME:-~/.cache}/tesselwick-libssh)
#   TESSELWICK_JOBS           parallel compile jobs (default: nproc)
#   TESSELWICK_LIBSSH_CC      with the next: the compiler of an instrumented build
#   TESSELWICK_LIBSSH_INSTRUMENT   sanitizer and coverage flags of the build that links the
#                             library, so that the sanitizers see inside it too (default: none)

libssh_patch_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../third_party/libssh/patches" && pwd)
libssh_patches_sum=$(cat "$libssh_patch_dir"/*.patch | sha256sum | cut -c1-12)

apply_patches() {  # library src patch...
  local name=$1 src=$2 p
  shift 2
  for p in "$@"; do
    patch -d "$src" -p1 --forward --quiet <"$p" >&2 || { echo "$name: $(basename "$p") does not apply" >&2; return 1; }
  done
}

patch_libssh() {
  apply_patches libssh "$1" "$libssh_patch_dir"/*.patch
}

# A fix for a part that is not built cannot be missing: SFTP, GSSAPI, PCAP, PKCS#11, libnacl,
# DSA, blowfish, the none cipher, the examples and the library's own tests stay out. The server,
# group exchange and zlib are called. This release has no option for SCP or ProxyCommand.
libssh_features=(-DWITH_SERVER=ON -DWITH_GEX=ON -DWITH_ZLIB=ON -DWITH_SFTP=OFF -DWITH_GSSAPI=OFF
  -DWITH_PCAP=OFF -DWITH_PKCS11_URI=OFF -DWITH_NACL=OFF -DWITH_DSA=OFF -DWITH_BLOWFISH_CIPHER=OFF
  -DWITH_INSECURE_NONE=OFF -DFUZZ_TESTING=OFF -DWITH_EXAMPLES=OFF -DUNIT_TESTING=OFF
  -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF -DWITH_BENCHMARKS=OFF -DWITH_SYMBOL_VERSIONING=OFF)

# Builds of one cache folder at the same time (GCC and sanitizers, or two first runs) wait for
# one another: the second would otherwise delete the prefix the first is filling.
lock_cache() {
  exec 9>"$1/lock"
  flock 9
}

reproducible_flags() {
  echo "-ffile-prefix-map=$1=."
}

# Fails, naming them, when libraries built in the work folder W still hold its path.
check_reproducible() {  # W library...
  local work=$1 f bad=0
  shift
  for f in "$@"; do
    if grep -qF "$work" "$f"; then echo "$(basename "$f") holds its build folder $work" >&2; bad=1; fi
  done
  return "$bad"
}

[[ ${BASH_SOURCE[0]} == "$0" ]] || return 0

set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${TESSELWICK_JOBS:-$(nproc)}
cache=${TESSELWICK_LIBSSH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tesselwick-libssh}
mkdir -p "$cache"
log() { echo "libssh-build: $*" >&2; }

instrument=${TESSELWICK_LIBSSH_INSTRUMENT:-}
cc=cc
if [[ -n $instrument ]]; then
  cc=${TESSELWICK_LIBSSH_CC:?TESSELWICK_LIBSSH_CC names the compiler of an instrumented build}
fi
for tool in apt-get dpkg-source patch "$cc" cmake ninja; do
  command -v "$tool" >/dev/null || { log "$tool is missing (scripts/install-deps.sh)"; exit 1; }
done

# Only the flags above reach the library: not those of whichever build runs this.
unset CC CXX CFLAGS CXXFLAGS LDFLAGS
lock_cache "$cache"

codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
source "$root/scripts/debian-source.sh"
debian_source_setup "$cache/apt"
libssh_version=$(source_version libssh)
[[ -n $libssh_version ]] || { log "no source package of libssh in the apt lists"; exit 1; }

# Instrumented: line tables for the reports, -O1 as the builds that link it. The flags go into
# CMAKE_C_FLAGS, which the configure checks link with too.
opt="-O3 -DNDEBUG"
[[ -z $instrument ]] || opt="-O1 -g1 -DNDEBUG -fno-omit-frame-pointer"
script_sum=$(cat "$0" "$root/scripts/debian-source.sh" | sha256sum | cut -c1-12)
key=$(printf '%s|%s|%s|%s|%s|%s' "$libssh_version" "OpenSSL static PIC $opt $instrument" "$libssh_patches_sum" \
  "$script_sum" "$("$cc" --version | head -n1)" \
  "$(dpkg-query -W -f='${Version}' libssl-dev zlib1g-dev 2>/dev/null)" | sha256sum | cut -c1-16)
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

log "building libssh${instrument:+ ($instrument)}"
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="$(reproducible_flags "$work") $instrument" -DCMAKE_C_FLAGS_RELEASE="$opt" \
  -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_INSTALL_LIBDIR=lib -DWITH_GCRYPT=OFF -DWITH_MBEDTLS=OFF "${libssh_features[@]}" \
  >"$work/configure.log" 2>&1 || { tail -50 "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j "$jobs" --target install >"$work/build.log" 2>&1 ||
  { tail -50 "$work/build.log" >&2; exit 1; }

# ASan and UBSan name the source files as given to the compiler, which the prefix map does not
# reach: the same bytes only for the plain library, which is the one that ships.
[[ -n $instrument ]] || check_reproducible "$work" "$prefix"/lib/*.a
printf 'libssh %s\n' "$libssh_version" >"$prefix/.complete"
log "built in $((SECONDS - start)) s into $prefix"
echo "$prefix"
