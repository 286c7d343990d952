# Sourced: starts Xvfb on a free display with openbox, and stops exactly those processes.
# Xvfb picks the number itself (-displayfd) and takes it by its lock file, so test commands that
# start at the same moment never share a server.
start_test_display() {
  local told n=""
  told=$(mktemp -u "${TMPDIR:-/tmp}/tesselwick-xvfb.XXXXXX")
  mkfifo -m 600 "$told"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$told" >/dev/null 2>&1 &
  TW_XVFB_PID=$!
  # The number comes once the server listens; end of file when it failed.
  read -r -t 60 n <"$told" || true
  rm -f "$told"
  if [[ ! $n =~ ^[0-9]+$ ]]; then
    echo "xvfb: Xvfb did not start" >&2
    stop_test_display
    return 1
  fi
  export DISPLAY=":$n"
  openbox --sm-disable >/dev/null 2>&1 &
  TW_WM_PID=$!
  # Desktop tests expect a managed desktop: wait until openbox has announced itself.
  local _
  for _ in $(seq 400); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    kill -0 "$TW_WM_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "xvfb: openbox did not manage $DISPLAY" >&2
  stop_test_display
  return 1
}

stop_test_display() {
  local pid
  for pid in ${TW_WM_PID:-} ${TW_XVFB_PID:-}; do
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  TW_WM_PID=
  TW_XVFB_PID=
}
