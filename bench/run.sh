#!/usr/bin/env bash
# Runs every benchmark: the in-process control round trip, then the whole-process comparison
# of `tesselwickctl bridge status --json` with `xdotool getmouselocation` on one private Xvfb.
# Usage: bench/run.sh <build-dir>   (a build configured with -DTESSELWICK_BENCH=ON)
set -euo pipefail

# The application's tray needs a session bus.
if [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} ]]; then exec dbus-run-session -- "$0" "$@"; fi

build=${1:?usage: bench/run.sh <build-dir>}
build=$(cd "$build" && pwd)
cmake --build "$build" --target bench_control_roundtrip tesselwick_app tesselwickctl >/dev/null

work=$(mktemp -d)
chmod 700 "$work"
xvfb=""
app=""
cleanup() {
  [[ -n $app ]] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null
  [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A display number nobody holds.
display=""
for n in $(seq $((300 + $$ % 300)) 699); do
  if [[ ! -e /tmp/.X$n-lock && ! -e /tmp/.X11-unix/X$n ]]; then display=:$n; break; fi
done
[[ -n $display ]] || { echo "no free X display number" >&2; exit 1; }
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=$display
for _ in $(seq 200); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.05; done

echo "== in-process control round trip"
"$build/bench/bench_control_roundtrip"

XDG_RUNTIME_DIR=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config HOME=$work \
  NO_AT_BRIDGE=1 "$build/bin/tesselwick_app" &
app=$!
export TESSELWICK_BRIDGE_SOCKET=$work/tesselwick-control-$app
ctl=$build/bin/tesselwickctl
for _ in $(seq 200); do "$ctl" bridge status --json >/dev/null 2>&1 && break; sleep 0.05; done
"$ctl" bridge status --json >/dev/null

echo "== whole process: tesselwickctl bridge status --json vs xdotool getmouselocation"
# Xvfb answers a new client late (tens of ms) when the previous one has only just gone, so
# back-to-back runs mostly measure that; the settled runs leave it 0.2 s between runs (not
# timed), as an agent's commands would.
if command -v hyperfine >/dev/null; then
  # A loaded X server now and then refuses a connection and xdotool exits 1; such runs are kept
  # (-i), which can only flatter xdotool.
  echo "-- back to back"
  hyperfine -N -i --warmup 20 --runs 300 "$ctl bridge status --json" "xdotool getmouselocation"
  echo "-- settled"
  hyperfine -N -i --warmup 5 --runs 300 --prepare "sleep 0.2" \
    "$ctl bridge status --json" "xdotool getmouselocation"
else
  runs=300
  for cmd in "$ctl bridge status --json" "xdotool getmouselocation"; do
    total=0
    for _ in $(seq $runs); do
      sleep 0.2
      start=$(date +%s%N)
      $cmd >/dev/null || true
      total=$((total + $(date +%s%N) - start))
    done
    echo "$cmd (settled): mean $((total / runs / 1000)) µs over $runs runs"
  done
fi
