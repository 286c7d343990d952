#!/usr/bin/env bash
# The desktop application as a whole: start-up time to a ready control bridge and to a shown
# window "main", then the idle process's memory and CPU over 60 seconds.
# Usage: bench/shell_bench.sh <build-dir> [runs] [idle-seconds]
# Runs on a private Xvfb + openbox inside its own session bus (dbus-run-session).
set -euo pipefail

build=${1:?usage: bench/shell_bench.sh <build-dir> [runs] [idle-seconds]}
build=$(cd "$build" && pwd)
runs=${2:-5}
idle=${3:-60}

if [[ -z ${TW_SHELL_BENCH_INNER:-} ]]; then
  cmake --build "$build" --target tesselwick_app tesselwickctl >/dev/null
  export TW_SHELL_BENCH_INNER=1
  exec dbus-run-session -- "$0" "$@"
fi

app_bin=$build/bin/tesselwick_app
ctl=$build/bin/tesselwickctl
work=$(mktemp -d)
chmod 700 "$work"
xvfb="" wm="" app=""
cleanup() {
  [[ -n $app ]] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null
  [[ -n $wm ]] && kill "$wm" 2>/dev/null && wait "$wm" 2>/dev/null
  [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

display=""
for n in $(seq $((700 + $$ % 200)) 999); do
  if [[ ! -e /tmp/.X$n-lock && ! -e /tmp/.X11-unix/X$n ]]; then display=:$n; break; fi
done
[[ -n $display ]] || { echo "no free X display number" >&2; exit 1; }
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=$display
for _ in $(seq 200); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.05; done
openbox >/dev/null 2>&1 &
wm=$!
sleep 0.5

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# One launch in fresh folders; sets $bridge_ms and $window_ms and leaves the app in $app.
launch() {
  local folder=$work/run-$1
  mkdir -p "$folder"/{home,config,data,runtime}
  chmod 700 "$folder/runtime"
  local start
  bridge_ms="" window_ms=""
  start=$(now_ms)
  HOME=$folder/home XDG_CONFIG_HOME=$folder/config XDG_DATA_HOME=$folder/data \
    XDG_RUNTIME_DIR=$folder/runtime NO_AT_BRIDGE=1 "$app_bin" >/dev/null 2>"$folder/err" &
  app=$!
  local socket=$folder/runtime/tesselwick-control-$app
  for _ in $(seq 4000); do
    if [[ -z $bridge_ms ]] && TESSELWICK_BRIDGE_SOCKET=$socket "$ctl" bridge status --json \
      >/dev/null 2>&1; then
      bridge_ms=$(($(now_ms) - start))
    fi
    if [[ -z $window_ms ]]; then
      local w
      w=$(xdotool search --all --pid "$app" --name '^Tesselwick$' 2>/dev/null | tail -1 || true)
      if [[ -n $w ]] && xwininfo -id "$w" 2>/dev/null | grep -q IsViewable; then
        window_ms=$(($(now_ms) - start))
      fi
    fi
    [[ -n $bridge_ms && -n $window_ms ]] && break
    sleep 0.005
  done
  bridge_ms=${bridge_ms:-timeout} window_ms=${window_ms:-timeout}
}

stop_app() {
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  app=""
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "== start-up ($runs runs, fresh folders each)"
bridges=() windows=()
for i in $(seq "$runs"); do
  launch "$i"
  echo "run $i: control bridge ready ${bridge_ms} ms, window main shown ${window_ms} ms"
  bridges+=("$bridge_ms") windows+=("$window_ms")
  stop_app
done
echo "median: control bridge $(printf '%s\n' "${bridges[@]}" | median) ms," \
  "window $(printf '%s\n' "${windows[@]}" | median) ms"

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# The web view's own processes are children of the application.
web_rss_kb() {
  local total=0 child
  for child in $(pgrep -P "$1" 2>/dev/null || true); do
    if grep -q WebKit "/proc/$child/cmdline" 2>/dev/null; then
      total=$((total + $(rss_kb "$child")))
    fi
  done
  echo "$total"
}

echo "== idle for ${idle} s after start-up"
launch idle
sleep 5
hz=$(getconf CLK_TCK)
t0=$(cpu_ticks "$app")
rss0=$(rss_kb "$app")
sleep "$idle"
t1=$(cpu_ticks "$app")
rss1=$(rss_kb "$app")
web=$(web_rss_kb "$app")
cpu_ms=$(((t1 - t0) * 1000 / hz))
echo "tesselwick_app resident: $((rss0 / 1024)) MiB at start of idle, $((rss1 / 1024)) MiB after"
echo "web view processes resident: $((web / 1024)) MiB"
echo "CPU of tesselwick_app over ${idle} s: ${cpu_ms} ms" \
  "(the computer-use probe runs tesselwickctl every 5 s; per probe cycle" \
  "$((cpu_ms * 5 / idle)) ms)"
stop_app
