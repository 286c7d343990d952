#!/usr/bin/env bash
# The deep stage of the test command, built with clang: the unit and end-to-end suites once more
# under ASan + UBSan, each fuzz target for a bounded time from its seed corpus, and the threaded
# parts under TSan. Each stage prints its real, user and sys seconds.
#   TESSELWICK_FUZZ_SECONDS  seconds per fuzz target (default 20)
#   TESSELWICK_DEEP_STAGES   any of "asan fuzz tsan" (default all three)
#   TESSELWICK_ASAN_SCOPE    "all" suites or "unit" only (default: all on 4 cores or more)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
fuzz_seconds=${TESSELWICK_FUZZ_SECONDS:-20}
stages=${TESSELWICK_DEEP_STAGES:-asan fuzz tsan}
TIMEFORMAT="   %R s real, %U s user, %S s sys"

wants() { [[ " $stages " == *" $1 "* ]]; }
# A failing stage does not stop the later ones; the script fails at the end.
failed=()

symbolizer=$(command -v llvm-symbolizer || ls /usr/lib/llvm-*/bin/llvm-symbolizer 2>/dev/null | tail -1 || true)
export ASAN_SYMBOLIZER_PATH=$symbolizer TSAN_SYMBOLIZER_PATH=$symbolizer
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export LSAN_OPTIONS=suppressions=$root/fuzz/sanitizers/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=suppressions=$root/fuzz/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1

configure() {  # build-dir, extra options...
  local dir=$1
  shift
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

source scripts/xvfb.sh
start_test_display
trap stop_test_display EXIT

# On a machine of fewer than 4 cores the ASan + UBSan run keeps to the unit suites, whose build is
# about half of the whole, so the test command stays within its time limit there.
asan_scope=${TESSELWICK_ASAN_SCOPE:-$( ((jobs >= 4)) && echo all || echo unit)}

if wants asan || wants fuzz; then
  echo "== deep: ASan + UBSan build (clang, with fuzz targets; $asan_scope suites)"
  time {
    configure build-asan -DTESSELWICK_SANITIZE=address,undefined -DTESSELWICK_FUZZ=ON
    # A reduced run picks suites by label: a test with neither label would silently drop out.
    unlabelled=$(cd build-asan && ctest -N --show-only=json-v1 | python3 -c '
import json, sys
for t in json.load(sys.stdin)["tests"]:
    labels = [l for p in t.get("properties", []) if p["name"] == "LABELS" for l in p["value"]]
    if "unit" not in labels and "e2e" not in labels:
        print(t["name"])')
    if [[ -n $unlabelled ]]; then
      echo "test-deep: these tests are labelled neither unit nor e2e: $unlabelled" >&2
      exit 1
    fi
    if [[ $asan_scope == all ]]; then
      cmake --build build-asan -j "$jobs"
    else
      fuzz_targets=$(cd fuzz/corpus && for t in *; do printf 'fuzz_%s ' "$t"; done)
      # shellcheck disable=SC2086
      cmake --build build-asan -j "$jobs" --target unit_tests $fuzz_targets
    fi
  }
fi

if wants asan; then
  echo "== deep: $asan_scope suites under ASan + UBSan"
  scope_args=()
  [[ $asan_scope == all ]] || scope_args=(-L unit)
  time (cd build-asan && ctest --output-on-failure -j "$jobs" --timeout 900 "${scope_args[@]}") ||
    failed+=(asan)
fi

if wants fuzz; then
  echo "== deep: fuzz targets, ${fuzz_seconds} s each"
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
  time (printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_target {}') || failed+=(fuzz)
fi

if wants tsan; then
  echo "== deep: threaded parts under TSan"
  # Bridge and SSH server (tw_host_test, e2e_ssh_test), channels (tw_platform_test), session
  # cache and tunnel supervisor (tw_connector_test).
  tsan_tests=(tw_host_test tw_platform_test tw_connector_test e2e_ssh_test)
  time {
    configure build-tsan -DTESSELWICK_SANITIZE=thread
    cmake --build build-tsan -j "$jobs" --target "${tsan_tests[@]}" tesselwickctl
  }
  regex="^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
  time (cd build-tsan && ctest --output-on-failure -j "$jobs" --timeout 900 -R "$regex") ||
    failed+=(tsan)
fi

if ((${#failed[@]})); then
  echo "== deep: failed: ${failed[*]}"
  exit 1
fi
