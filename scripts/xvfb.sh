# Sourced: starts Xvfb on a free display with openbox, and stops exactly those processes.
start_test_display() {
  local n=90
  while [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  TW_XVFB_PID=$!
  export DISPLAY=":$n"
  for _ in $(seq 100); do
    [[ -e /tmp/.X11-unix/X$n ]] && break
    sleep 0.05
  done
  openbox >/dev/null 2>&1 &
  TW_WM_PID=$!
  sleep 0.5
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
