#!/usr/bin/env bash
# Every test of the project on a fresh Debian 12 machine: installs what is missing, builds the
# front end, the native program and the Windows cross-build, then runs all suites. Every stage
# prints its wall time, and the run ends with a table of them. A failed stage does not stop the
# ones after it that can still run: the run fails at the end and names every stage that failed.
#
# What each build is for, so nothing is built or run twice without a reason:
# - GCC, optimised, -Werror: the shipped programs with the compiler and optimiser of the Windows
#   build, and the unit suites run as that compiler made them.
# - clang ASan + UBSan (scripts/test-deep.sh): the build the suites run in, end-to-end ones
#   included, and the fuzz targets. On a small machine it keeps to the unit suites; the
#   end-to-end suites are then built and run in the GCC build instead, so every suite runs once.
# - clang TSan: the threaded parts only.
# - MinGW-w64: the Windows programs and their tests under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
run_start=$SECONDS

source scripts/stages.sh
source scripts/xvfb.sh
TESSELWICK_STAGE_LOG=$(mktemp "${TMPDIR:-/tmp}/tesselwick-stages.XXXXXX")
export TESSELWICK_STAGE_LOG

finish() {
  local rc=$?
  if [[ -n $frontend_pid ]]; then
    kill -- -"$frontend_pid" 2>/dev/null || true
    wait "$frontend_pid" 2>/dev/null || true
    cat "$frontend_log"
  fi
  if [[ -n $frontend_log ]]; then rm -f "$frontend_log"; fi
  stop_test_display
  stage_table
  printf '   %-58s %6d s\n' "whole run" $((SECONDS - run_start))
  local failed
  failed=$(failed_stages)
  rm -f "$TESSELWICK_STAGE_LOG"
  if ((rc == 0)) && [[ -n $failed ]]; then rc=1; fi
  if ((rc != 0)); then
    echo "== test: FAILED (exit code $rc)${failed:+; failed stages:}" >&2
    [[ -z $failed ]] || sed 's/^/   /' <<<"$failed" >&2
  fi
  exit "$rc"
}
trap finish EXIT
# A signal ends the run through the exit trap, so the display goes with it.
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# Without the packages nothing else can run.
stage "install check" scripts/install-deps.sh
# From here on a failed stage fails the run at its end (finish), not at once.

# Every security fix of the distribution's packages of the libraries built from source is
# patched or explained; the check's own cases first.
stage "CVE check: its own cases" scripts/cve-check-test.sh || true
stage "CVE check: libraries built from source" scripts/cve-check.sh || true

stage "style: clang-format" scripts/format-check.sh || true

frontend_pid=""
frontend_log=""
if [[ -f app/frontend/package.json ]]; then
  if ! stage "front end: npm ci" bash -c 'cd app/frontend && npm ci --no-audit --no-fund'; then
    skip_stage "front end: build and tests" "npm ci failed"
  elif ((jobs >= 6)); then
    # The browser tests mostly wait on the browser, so on a large machine they run beside the
    # native stages (after the build that both need) and report at the end.
    if stage "front end: build" bash -c 'cd app/frontend && npm run build'; then
      frontend_log=$(mktemp "${TMPDIR:-/tmp}/tesselwick-frontend.XXXXXX")
      # Half the cores: the builds beside them want the rest.
      setsid bash -c 'source scripts/stages.sh
        stage "front end: tests (beside the native stages)" bash -c \
          "cd app/frontend && npx vitest run --maxWorkers=$1"' _ $((jobs / 2)) >"$frontend_log" 2>&1 &
      frontend_pid=$!
    else
      skip_stage "front end: tests" "its build failed"
    fi
  else
    stage "front end: build and tests" bash -c 'cd app/frontend && npm test' || true
  fi
fi

# The same rule as the deep stage's (TESSELWICK_ASAN_SCOPE): who runs the end-to-end suites.
source scripts/deep-scope.sh
native_targets=(tesselwick_app tesselwickctl unit_tests)
native_labels=(-L unit)
native_scope="programs and unit suites"
native_suites=unit
if [[ $asan_scope != all ]]; then
  native_targets=(all)
  native_labels=()
  native_scope=all
  native_suites=all
fi
# Line tables only (-g1): backtraces keep file and line, and GCC skips the variable tracking that
# full debug information costs at -O2; nobody steps through the test command's build.
native_built=1
stage "native: GCC build ($native_scope)" bash -c '
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null &&
    cmake --build build -j "$1" --target "${@:2}"' _ "$jobs" "${native_targets[@]}" || native_built=0

if [[ -x scripts/test-windows.sh ]]; then
  stage "Windows: whole stage" scripts/test-windows.sh || true
fi

# One private X server with a window manager for every suite that touches the desktop.
if ((native_built)); then
  start_test_display
  stage "native: GCC suites ($native_suites)" bash -c \
    'cd build && ctest --output-on-failure -j "$1" --timeout 600 "${@:2}"' _ "$jobs" \
    "${native_labels[@]}" || true
  stop_test_display
else
  skip_stage "native: GCC suites ($native_suites)" "the GCC build failed"
fi

stage "deep: whole stage" scripts/test-deep.sh || true

if [[ -n $frontend_pid ]]; then
  frontend_rc=0
  wait "$frontend_pid" || frontend_rc=$?
  # Test workers that outlived their runner are the group's too.
  kill -- -"$frontend_pid" 2>/dev/null || true
  frontend_pid=""
  cat "$frontend_log"
  # Its stage line is in the log already; a runner that died before writing it still fails.
  if ((frontend_rc != 0)) && [[ -z $(failed_stages) ]]; then exit "$frontend_rc"; fi
fi
