# Sourced: how much the deep stage does on this machine, by a stated budget. The whole test
# command is to stay within 35 min on 2 cores and 15 min on 8. On 2 cores the front end, the GCC
# build and suites and the Windows stage take about 19 of those, which leaves the deep stage
# about 15 (it takes about 10): the ASan + UBSan build of the unit suites and fuzz targets, their
# run, the fuzzing and the TSan stage. Of those, a machine without the cache spends about 50 s in
# each of the two builds on its own libssh, instrumented as the build that links it. The end-to-end suites under ASan would cost another build of half the tree, so below 4
# cores they run in the GCC build instead; from 4 cores up every suite runs under ASan.
#   TESSELWICK_ASAN_SCOPE         "all" suites or "unit" only under ASan + UBSan
#   TESSELWICK_FUZZ_BUDGET        wall seconds for all fuzz targets together (default 60)
#   TESSELWICK_FUZZ_SECONDS       seconds per fuzz target (default: the budget shared out)
deep_jobs=$(nproc)
asan_scope=${TESSELWICK_ASAN_SCOPE:-$( ((deep_jobs >= 4)) && echo all || echo unit)}
case $asan_scope in
  all | unit) ;;
  *) echo "TESSELWICK_ASAN_SCOPE must be all or unit, not $asan_scope" >&2; exit 1 ;;
esac

# The targets fuzz `jobs` at a time: each gets its share of the budget, 20 s at most (the full
# scope, reached from 8 cores) and 5 s at least.
fuzz_seconds_for() {  # number of fuzz targets
  local budget=${TESSELWICK_FUZZ_BUDGET:-60} n=$1 s
  if [[ -n ${TESSELWICK_FUZZ_SECONDS:-} ]]; then
    echo "$TESSELWICK_FUZZ_SECONDS"
    return
  fi
  ((n > 0)) || n=1
  s=$((budget * deep_jobs / n))
  ((s > 20)) && s=20
  ((s < 5)) && s=5
  echo "$s"
}
