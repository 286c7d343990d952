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
# npm ci and the front end's build run again only when what they read has changed: each leaves a
# stamp with the digest of its inputs (and the build, of what it made), and a stamp that still
# matches skips the step.
# The digest of the files and the node version; the build reads build_settings too.
digest() {
  { find "$@" -type f -print0 2>/dev/null | sort -z | xargs -0 -r sha256sum || true
    node --version; } | sha256sum | cut -d' ' -f1
}
build_settings() {
  local name
  for name in TESSELWICK_ENV NEXT_PUBLIC_TESSELWICK_ENV TESSELWICK_SERVICE_ADDRESS \
    TESSELWICK_SITE_ADDRESS TESSELWICK_FRONTEND_OUT_DIR; do
    printf '%s=%s\n' "$name" "${!name-}"
  done | sha256sum | cut -d' ' -f1
}
if [[ -f app/frontend/package.json ]]; then
  cd app/frontend
  ci_stamp=node_modules/.tesselwick-ci.stamp
  build_stamp=node_modules/.tesselwick-build.stamp
  ci_inputs=$(digest package.json package-lock.json)
  if [[ ! -f node_modules/.package-lock.json || $(cat "$ci_stamp" 2>/dev/null) != "$ci_inputs" ]]; then
    npm ci --no-audit --no-fund
    echo "$ci_inputs" >"$ci_stamp"
  fi
  build_inputs=$(digest src public scripts index.html package.json package-lock.json \
    vite.config.ts tsconfig.json)-$(build_settings)
  if [[ ! -f dist/index.html ||
    $(cat "$build_stamp" 2>/dev/null) != "$build_inputs $(digest dist)" ]]; then
    npm run build
    echo "$build_inputs $(digest dist)" >"$build_stamp"
  fi
  cd ../..
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The programs only: the tests are the test command's to build.
cmake --build build -j "$(nproc)" --target tesselwick_app tesselwickctl
# Both programs lie in build/bin, as installed: the application runs its control client from there.
exec build/bin/tesselwick_app "$@"
