#!/usr/bin/env bash
# The format check in a small repository of its own: it passes a formatted tree and fails one
# that differs, a .clang-format that clang-format cannot read, and a file it cannot open.
# format_check_test.sh <scripts/format-check.sh>
set -uo pipefail
script=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# expect <case> <exit code> <text the output holds>
expect() {
  local out rc
  out=$(bash "$work/repo/scripts/format-check.sh" 2>&1)
  rc=$?
  if [[ $rc != "$2" || $out != *"$3"* ]]; then
    echo "$1: exit $rc, wanted $2 with \"$3\"; it said:"
    echo "$out"
    failed=1
  fi
}

fresh() {
  rm -rf "$work/repo"
  mkdir -p "$work/repo/scripts"
  cp "$script" "$work/repo/scripts/format-check.sh"
  cd "$work/repo" || exit 1
  git init -q
  printf 'BasedOnStyle: Google\n' >.clang-format
  printf 'int a;\n' >a.cc
  printf 'int b;\n' >b.h
  git add -A
}

fresh
expect "formatted" 0 "format: 2 files as .clang-format has them"
printf 'int  a;\n' >a.cc
expect "differing file" 1 "   a.cc"
fresh
printf 'BasedOnStyle: Nonesuch\n' >.clang-format
expect "unreadable .clang-format" 1 "Error reading"
fresh
rm b.h
expect "missing file" 1 "format: clang-format failed"
exit $failed
