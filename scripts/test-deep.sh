#!/usr/bin/env bash
# The deep stage of the test command, built with clang: the suites under ASan + UBSan, each fuzz
# target for a bounded time from its seed corpus, and the threaded parts under TSan. How much of
# it runs follows the machine's cores (scripts/deep-scope.sh). Each stage prints its wall time.
#   TESSELWICK_DEEP_STAGES   any of "asan fuzz tsan" (default all three)
#   TESSELWICK_ASAN_SCOPE, TESSELWICK_FUZZ_BUDGET, TESSELWICK_FUZZ_SECONDS: scripts/deep-scope.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
stages=${TESSELWICK_DEEP_STAGES:-asan fuzz tsan}
source scripts/stages.sh
source scripts/deep-scope.sh
fuzz_seconds=$(fuzz_seconds_for "$(find fuzz/corpus -mindepth 1 -maxdepth 1 | wc -l)")

wants() { [[ " $stages " == *" $1 "* ]]; }
# A failing stage does not stop the later ones; the script fails at the end.
failed=()

symbolizer=$(command -v llvm-symbolizer || ls /usr/lib/llvm-*/bin/llvm-symbolizer 2>/dev/null | tail -1 || true)
export ASAN_SYMBOLIZER_PATH=$symbolizer TSAN_SYMBOLIZER_PATH=$symbolizer
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export LSAN_OPTIONS=suppressions=$root/fuzz/sanitizers/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=suppressions=$root/fuzz/sanitizers/ubsan.supp:print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=suppressions=$root/fuzz/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1

# -O1 and line tables only: what the sanitizers need for fast runs and reports with file and
# line, at a good part less compile time than -O2 with full debug information. Each build links
# a libssh built with its own sanitizers and coverage (cmake/Libssh.cmake), cached by those flags.
configure() {  # build-dir, extra options...
  local dir=$1
  shift
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" "$@" >/dev/null
}

source scripts/xvfb.sh
start_test_display
trap stop_test_display EXIT

# Each step fails the build on its own: `set -e` does not reach into a function that is the
# left side of `||`.
asan_build() {
  configure build-asan -DTESSELWICK_SANITIZE=address,undefined -DTESSELWICK_FUZZ=ON || return 1
  # A reduced run picks suites by label: a test with neither label would silently drop out.
  local unlabelled
  unlabelled=$(cd build-asan && ctest -N --show-only=json-v1 | python3 -c '
import json, sys
for t in json.load(sys.stdin)["tests"]:
    labels = [l for p in t.get("properties", []) if p["name"] == "LABELS" for l in p["value"]]
    if "unit" not in labels and "e2e" not in labels:
        print(t["name"])') || return 1
  if [[ -n $unlabelled ]]; then
    echo "test-deep: these tests are labelled neither unit nor e2e: $unlabelled" >&2
    return 1
  fi
  if [[ $asan_scope == all ]]; then
    cmake --build build-asan -j "$jobs"
  else
    local fuzz_targets
    fuzz_targets=$(cd fuzz/corpus && for t in *; do printf 'fuzz_%s ' "$t"; done)
    # shellcheck disable=SC2086
    cmake --build build-asan -j "$jobs" --target unit_tests $fuzz_targets
  fi
}

asan_built=0
if wants asan || wants fuzz; then
  if stage "deep: ASan + UBSan build (with fuzz targets; $asan_scope suites)" asan_build; then
    asan_built=1
  else
    failed+=("ASan build")
  fi
fi

if wants asan && ((!asan_built)); then
  skip_stage "deep: $asan_scope suites under ASan + UBSan" "the ASan build failed"
elif wants asan; then
  scope_args=()
  [[ $asan_scope == all ]] || scope_args=(-L unit)
  stage "deep: $asan_scope suites under ASan + UBSan" \
    bash -c 'cd build-asan && ctest --output-on-failure -j "$1" --timeout 900 "${@:2}"' _ "$jobs" \
    "${scope_args[@]}" || failed+=(asan)
fi

if wants fuzz && ((!asan_built)); then
  skip_stage "deep: fuzz targets" "the ASan build failed"
elif wants fuzz; then
  # New inputs go to a scratch folder: the seed corpora in the tree stay as they are.
  work=$root/build-asan/fuzz-run
  rm -rf "$work"
  mkdir -p "$work"
  run_target() {
    local name=$1
    mkdir -p "$work/$name"
    if "$root/build-asan/fuzz/fuzz_$name" -max_total_time="$fuzz_seconds" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/$name-" \
        "$work/$name" "$root/fuzz/corpus/$name" >"$work/$name.log" 2>&1; then
      echo "   $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" | grep -o '[0-9]*$') runs"
    else
      echo "   $name: FAILED (input kept as $work/$name-*)"
      tail -40 "$work/$name.log"
      return 1
    fi
  }
  export -f run_target
  export work root fuzz_seconds
  targets=$(cd fuzz/corpus && ls)
  # shellcheck disable=SC2086
  stage "deep: fuzz targets, ${fuzz_seconds} s each" \
    bash -c 'printf "%s\n" $1 | xargs -P "$2" -I{} bash -c "run_target {}"' _ "$targets" "$jobs" ||
    failed+=(fuzz)
fi

if wants tsan; then
  # Channels, owned threads and the wake event (tw_base_test), the child reaper and processes
  # (tw_platform_test), bridge and SSH server (tw_host_test, e2e_ssh_test), session cache and
  # tunnel supervisor (tw_connector_test).
  tsan_tests=(tw_base_test tw_platform_test tw_host_test tw_connector_test e2e_ssh_test)
  tsan_build() {
    configure build-tsan -DTESSELWICK_SANITIZE=thread &&
      cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]}" tesselwickctl
  }
  if stage "deep: TSan build" tsan_build; then
    regex="^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
    stage "deep: threaded suites under TSan" \
      bash -c 'cd build-tsan && ctest --output-on-failure -j "$1" --timeout 900 -R "$2"' _ "$jobs" \
      "$regex" || failed+=(tsan)
  else
    failed+=("TSan build")
    skip_stage "deep: threaded suites under TSan" "the TSan build failed"
  fi
fi

if ((${#failed[@]})); then
  echo "== deep: failed: $(IFS=,; echo "${failed[*]}")"
  exit 1
fi
