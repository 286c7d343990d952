#!/usr/bin/env bash
# Windows cross-build and its tests: builds build-win with MinGW-w64, then runs every Windows test
# executable under wine64 in a fresh wine prefix of its own, on the caller's X display or on a
# private Xvfb. Fails when the build or any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${TESSELWICK_WIN_BUILD_DIR:-$root/build-win}
jobs=${TESSELWICK_JOBS:-$(nproc)}
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
source scripts/stages.sh

for tool in x86_64-w64-mingw32-g++-posix "$wine" "$wineserver"; do
  command -v "$tool" >/dev/null || { echo "test-windows: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

prefix=$(mktemp -d "${TMPDIR:-/tmp}/tesselwick-wine.XXXXXX")
logs=$prefix-logs
mkdir -p "$logs"
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
own_display=0
boot_pid=""

cleanup() {
  local rc=$?
  [[ -n $boot_pid ]] && kill "$boot_pid" 2>/dev/null && wait "$boot_pid" 2>/dev/null
  # Only the wineserver of this prefix: it takes its own wine processes down with it.
  "$wineserver" -k >/dev/null 2>&1 || true
  ((own_display)) && stop_test_display
  rm -rf "$prefix" "$logs"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [[ -z ${DISPLAY:-} ]]; then
  source scripts/xvfb.sh
  start_test_display
  own_display=1
fi

# The prefix boots (about 8 s, mostly waiting; a minute on a loaded machine) while the compiler
# works, within a time limit of its own, since the wait for it would otherwise have none.
"$wineserver" -p >/dev/null 2>&1
timeout -k 10 300 "$wine" wineboot --init >"$logs/wineboot.log" 2>&1 &
boot_pid=$!

start=$SECONDS
# Static libssh and mbedTLS for the cross-build (cached after the first run).
deps=$(TESSELWICK_JOBS=$jobs scripts/windows-deps.sh | tail -n1)
stage_done "Windows: libraries" "$start"
start=$SECONDS
# The WebView2 SDK (header and loader DLL) through NuGet, pinned (cached after the first run).
webview2=$(scripts/webview2-sdk.sh | tail -n1)
echo "test-windows: WebView2 SDK took $((SECONDS - start)) s"
start=$SECONDS
# Unoptimised and without debug information: half the compile time of an optimised build on a
# small CI machine (the native build already shows the optimiser's warnings).
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 \
  -DTESSELWICK_WIN_DEPS="$deps" -DTESSELWICK_WEBVIEW2_SDK="$webview2" >/dev/null
cmake --build "$build" -j "$jobs"
stage_done "Windows: MinGW build" "$start"

if ! wait "$boot_pid"; then
  boot_pid=""
  cat "$logs/wineboot.log" >&2
  echo "test-windows: wineboot failed" >&2
  exit 1
fi
boot_pid=""

mapfile -t tests < <(grep -v '^$' "$build/windows-tests.txt")
((${#tests[@]})) || { echo "test-windows: no Windows tests were built" >&2; exit 1; }

# Runs the executables `jobs` at a time; each gets a time limit so a hang cannot stall CI.
start=$SECONDS
# The SSH server under wine against the Linux OpenSSH client, beside the unit programs: it
# mostly waits (refusal delays), so it shares the time instead of adding to it.
(
  rc=0
  timeout -k 10 600 tests/e2e_win/ssh_under_wine.sh "$build" >"$logs/ssh_under_wine.log" 2>&1 || rc=$?
  echo "$rc" >"$logs/ssh_under_wine.rc"
) &
e2e_pid=$!
names=()
running=()
all=()
for exe in "${tests[@]}"; do
  # Only the test runs count here, not the X server this script may have started.
  while ((${#running[@]} >= jobs)); do
    wait -n "${running[@]}" 2>/dev/null || true
    alive=()
    for pid in "${running[@]}"; do kill -0 "$pid" 2>/dev/null && alive+=("$pid"); done
    running=("${alive[@]}")
  done
  name=$(basename "$exe" .exe)
  names+=("$name")
  (
    cd "$(dirname "$exe")"
    rc=0
    timeout -k 10 600 "$wine" "$exe" --gtest_color=no >"$logs/$name.log" 2>&1 || rc=$?
    echo "$rc" >"$logs/$name.rc"
  ) &
  running+=($!)
  all+=($!)
done
for pid in "${all[@]}"; do wait "$pid" 2>/dev/null || true; done
wait "$e2e_pid" 2>/dev/null || true

failed=()
# windows_stage_done NAME START FAILED_BEFORE: the stage's line, failed when it added to `failed`.
windows_stage_done() {
  if ((${#failed[@]} > $3)); then
    stage_done "$1" "$2" "failed: ${failed[*]:$3}"
  else
    stage_done "$1" "$2"
  fi
}
for name in "${names[@]}"; do
  rc=$(cat "$logs/$name.rc" 2>/dev/null || echo "?")
  if [[ $rc == 0 ]]; then
    passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\./\1/p' "$logs/$name.log")
    skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}, listed below:/\1/p' "$logs/$name.log")
    echo "test-windows: $name: ${passed:-0} passed${skipped:+, $skipped skipped}"
    grep -E '^\[  SKIPPED \] [A-Za-z_][^ ]*$' "$logs/$name.log" | sed 's/^/  /' || true
  else
    failed+=("$name")
    echo "== $name failed under wine (exit code $rc):"
    grep -vE '^\[       OK \]|^\[ RUN      \]' "$logs/$name.log" || true
  fi
done
rc=$(cat "$logs/ssh_under_wine.rc" 2>/dev/null || echo "?")
if [[ $rc == 0 ]]; then
  echo "test-windows: $(tail -n1 "$logs/ssh_under_wine.log")"
else
  failed+=(ssh_under_wine)
  echo "== ssh_under_wine failed (exit code $rc):"
  cat "$logs/ssh_under_wine.log"
fi
windows_stage_done "Windows: ${#tests[@]} test programs and the SSH run under wine" "$start" 0

# One test program from the program folder, alone: `name` for its log, `label` for the summary.
run_alone() {
  local name=$1 label=$2 exe=$3 before=${#failed[@]}
  start=$SECONDS
  if (cd "$build/bin" && timeout -k 10 300 "$wine" "$exe" --gtest_color=no) >"$logs/$name.log" 2>&1; then
    echo "test-windows: $label: $(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\./\1/p' "$logs/$name.log") passed"
  else
    failed+=("$name")
    echo "== $name failed:"
    grep -vE '^\[       OK \]|^\[ RUN      \]' "$logs/$name.log" || true
  fi
  windows_stage_done "Windows: $label" "$start" "$before"
}

# --- tesselwick_app.exe itself under wine: start, control pipe, SSH server, tray, second launch,
# exit. Alone, since it tells the application's listening socket by when it appears.
run_alone shell_under_wine "the application under wine" tw_e2e_win_shell.exe

# --- The control commands' keys, text, clicks, drags and wheel into Notepad under wine. Alone,
# since the foreground window and the pointer are the whole desktop's.
run_alone notepad_under_wine "input into Notepad under wine" tw_e2e_win_notepad.exe

# --- The connector under wine, against Linux peers: the service double over HTTPS with its test
# CA in this prefix's Root store (and refused without it), agent tunnels to a local sshd.
start=$SECONDS before=${#failed[@]}
tests/e2e_win/connector_under_wine.sh "$build" || failed+=(connector_under_wine)
windows_stage_done "Windows: connector under wine" "$start" "$before"
# --- end of the connector block

# --- The whole road under wine: registration over HTTPS, the tunnel to a local sshd, the agent's
# OpenSSH client through its forward to the desktop SSH server and the engine behind it.
start=$SECONDS before=${#failed[@]}
if timeout -k 10 300 tests/e2e_win/road_under_wine.sh "$build" >"$logs/road_under_wine.log" 2>&1; then
  echo "test-windows: $(tail -n1 "$logs/road_under_wine.log")"
else
  failed+=(road_under_wine)
  echo "== road_under_wine failed:"
  cat "$logs/road_under_wine.log"
fi
windows_stage_done "Windows: the road under wine" "$start" "$before"
# --- The installer package under wine, in a prefix of its own: a quiet install, the installed
# programs and their resources, the window at two screen scales, the signed update to the next
# version and its restart, a refused downgrade and the uninstall
# (tests/e2e_win/package_under_wine.sh, which also builds the next version).
start=$SECONDS before=${#failed[@]}
timeout -k 10 1800 tests/e2e_win/package_under_wine.sh "$build" || failed+=(package_under_wine)
windows_stage_done "Windows: the installer package under wine" "$start" "$before"
# --- end of the installer package block

if ((${#failed[@]})); then
  echo "test-windows: FAILED: ${failed[*]}" >&2
  exit 1
fi
