#!/usr/bin/env bash
# Installs what is missing, builds, and runs tesselwick_app in this desktop session.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z ${DISPLAY:-} ]]; then
  cat >&2 <<'TEXT'
Tesselwick is a desktop application: it needs an X desktop session, and DISPLAY is not set.
Run this script from a terminal inside your desktop session, or see "Running without a desktop"
in README.md to try it on a virtual display.
TEXT
  exit 1
fi
scripts/install-deps.sh
if [[ -f app/frontend/package.json ]]; then
  (cd app/frontend && npm ci --no-audit --no-fund && npm run build)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The programs only: the tests are the test command's to build.
cmake --build build -j "$(nproc)" --target tesselwick_app tesselwickctl
# Both programs lie in build/bin, as installed: the application runs its control client from there.
exec build/bin/tesselwick_app "$@"
