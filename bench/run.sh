#!/usr/bin/env bash
# Every benchmark against its reference in the same interleaved run, as one table of ratios:
# the in-process control round trip (a bare Unix-socket echo), `tesselwickctl screen --json` at
# 1920x1080 and 3840x2160 (an XShm + libpng level 6 program, ImageMagick's `import`), the PNG's
# size, `bridge status` (xdotool), the window's memory (a minimal GTK + WebKitGTK window), the
# SSH server (OpenSSH sshd with an empty HOME) and the tunnel (an OpenSSH forward), and an agent's
# exec against the running tesselwick_app, signed in to the service double: straight to its SSH
# server (sshd with an empty HOME) and through its tunnel (an OpenSSH forward to that sshd).
# Usage: bench/run.sh <build-dir>   (a build configured with -DTESSELWICK_BENCH=ON; the
#   application's exec rows need -DTESSELWICK_APP_IDENTIFIER=local.tesselwick.vorra as well)
#   TW_BENCH_ROUNDS, TW_BENCH_RUNS, TW_BENCH_SSH=0: see bench/compare.py.
set -euo pipefail

build=${1:?usage: bench/run.sh <build-dir>}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

if [[ -z ${TW_BENCH_INNER:-} ]]; then
  cmake --build "$build" -j3 --target tesselwick_app tesselwickctl bench_control_roundtrip \
    bench_floor_screen bench_floor_web bench_ssh bench_tunnel bench_app_peers >/dev/null
  # The application's tray and the web views want a session bus.
  export TW_BENCH_INNER=1
  exec dbus-run-session -- "$0" "$@"
fi

exec python3 "$here/compare.py" "$build"
