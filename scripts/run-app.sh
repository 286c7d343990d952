#!/usr/bin/env bash
# Installs what is missing, builds, and runs tesselwick_app in this desktop session.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
if [[ -f app/frontend/package.json ]]; then
  (cd app/frontend && npm ci --no-audit --no-fund && npm run build)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
exec build/app/shell/tesselwick_app "$@"
