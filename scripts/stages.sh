# Sourced: wall time of the test command's stages. Each stage prints its time as it ends and, when
# TESSELWICK_STAGE_LOG names a file, adds a line to it, so scripts/test.sh can end with one table
# of every stage, those of the scripts it calls included.

# stage_done NAME START_SECONDS [STATUS]: prints and logs the time since START_SECONDS.
stage_done() {
  local name=$1 start=$2 status=${3:-ok}
  local took=$((SECONDS - start))
  if [[ $status == ok ]]; then echo "== $name: $took s"; else echo "== $name: $took s, $status"; fi
  if [[ -n ${TESSELWICK_STAGE_LOG:-} ]]; then
    printf '%s\t%s\t%s\n' "$name" "$took" "$status" >>"$TESSELWICK_STAGE_LOG"
  fi
}

# stage NAME COMMAND...: runs the command as one stage; its exit status is the command's.
stage() {
  local name=$1 start=$SECONDS rc=0
  shift
  echo "== $name"
  "$@" || rc=$?
  if ((rc)); then
    stage_done "$name" "$start" "failed, exit code $rc"
  else
    stage_done "$name" "$start"
  fi
  return "$rc"
}

# skip_stage NAME REASON: logs a stage that could not run because one it needs failed.
skip_stage() {
  stage_done "$1" "$SECONDS" "skipped: $2"
}

# failed_stages: the names of the logged stages that failed, one a line.
failed_stages() {
  [[ -s ${TESSELWICK_STAGE_LOG:-} ]] || return 0
  awk -F '\t' '$3 ~ /^failed/ { print $1 }' "$TESSELWICK_STAGE_LOG"
}

# stage_table: the logged stages, their times and the total.
stage_table() {
  [[ -s ${TESSELWICK_STAGE_LOG:-} ]] || return 0
  echo "== stages (wall time)"
  awk -F '\t' '{ printf "   %-58s %6d s%s\n", $1, $2, ($3 == "ok" ? "" : "  " $3) }' \
    "$TESSELWICK_STAGE_LOG"
}
