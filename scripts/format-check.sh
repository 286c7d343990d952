#!/usr/bin/env bash
# Fails, naming each file, when a C or C++ file of the repository differs from .clang-format;
# `--fix` formats them instead. Deliberate exceptions sit between `// clang-format off` and `on`.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.cc' '*.h')
if [[ ${1:-} == --fix ]]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 20 clang-format -i
  exit
fi
# Each differing line is reported as "file:line:col: error: code should be clang-formatted" and
# the two lines that show it; anything else clang-format says (a .clang-format it cannot read, a
# file it cannot open) is an error of its own, and so is a failure that names no differing line.
command -v clang-format >/dev/null || { echo "format: clang-format is not installed" >&2; exit 1; }
report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -P "$(nproc)" -n 20 clang-format --dry-run -Werror >"$report" 2>&1 || status=$?
drift=$(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' \
  "$report" | sort -u)
other=$(awk '/: error: code should be clang-formatted/ { shown = 2; next }
             shown > 0 { shown--; next } { print }' "$report")
if [[ -n $other ]] || { ((status != 0)) && [[ -z $drift ]]; }; then
  echo "format: clang-format failed (exit code $status):" >&2
  head -n 20 <<<"$other" >&2
  exit 1
fi
if [[ -n $drift ]]; then
  echo "These files differ from .clang-format (scripts/format-check.sh --fix formats them):"
  sed 's/^/   /' <<<"$drift"
  exit 1
fi
echo "format: ${#files[@]} files as .clang-format has them"
