#!/usr/bin/env bash
# Every test of the project on a fresh Debian 12 machine: installs what is missing, builds the
# front end, the native program and the Windows cross-build, then runs all suites.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

scripts/install-deps.sh

echo "== front end"
if [[ -f app/frontend/package.json ]]; then
  (cd app/frontend && npm ci --no-audit --no-fund && npm run build && npm test)
fi

echo "== native build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

if [[ -x scripts/test-windows.sh ]]; then
  echo "== Windows cross-build"
  scripts/test-windows.sh
fi

echo "== native tests"
# One private X server with a window manager for every suite that touches the desktop.
source scripts/xvfb.sh
start_test_display
trap stop_test_display EXIT
# A signal ends the run through the exit trap, so the display goes with it.
trap 'exit 130' INT
trap 'exit 143' TERM HUP
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)
