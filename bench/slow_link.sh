#!/usr/bin/env bash
# The agent's road over a slow link: bench_tunnel with the agent and its endpoint sshd in one
# network namespace and the application's side (our desktop SSH server and tunnel, and OpenSSH's
# `ssh -N -R` with its sshd) in another, joined by a link that delays each way (a vde hub and
# wirefilter: this kernel has no netem). For each delay it prints the link's round trip, then
# bench_tunnel's figures, each with the round trip sampled through its series; a series whose
# median round trip strays from the set one by more than 20 % is marked, and the script then
# ends with status 2 once every delay has run.
# Usage (as root): bench/slow_link.sh <build-dir>   (configured with -DTESSELWICK_BENCH=ON)
#   TW_SLOW_LINK_MS   delays each way in milliseconds, one run each (default "25 50": round
#                     trips of 50 and 100 ms)
#   TW_BENCH_ROUNDS   interleaved rounds per transfer figure (default 10)
set -euo pipefail
build=$(cd "${1:?usage: bench/slow_link.sh <build-dir>}" && pwd)
delays=${TW_SLOW_LINK_MS:-25 50}
for tool in ip vde_switch wirefilter; do
  command -v "$tool" >/dev/null || { echo "slow_link: $tool is missing (vde-switch, vde-wirefilter, iproute2)" >&2; exit 1; }
done
cmake --build "$build" -j3 --target bench_tunnel >/dev/null

agent_ns=tw-slow-agent-$$ app_ns=tw-slow-app-$$
agent_ip=10.231.41.1 app_ip=10.231.41.2
work=$(mktemp -d "${TMPDIR:-/tmp}/tw-slow-link.XXXXXX")
switch_pid="" filter_group=""
take_down() {
  [[ -n $filter_group ]] && kill -- -"$filter_group" 2>/dev/null || true
  [[ -n $switch_pid ]] && kill "$switch_pid" 2>/dev/null || true
  filter_group="" switch_pid=""
  rm -f "$work/switch.pid"
  ip netns del "$agent_ns" 2>/dev/null || true
  ip netns del "$app_ns" 2>/dev/null || true
}
cleanup() {
  local rc=$?
  take_down
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT

# A connection to a closed port is refused after one round trip of the link.
rtt() {
  ip netns exec "$app_ns" bash -c 'start=$(date +%s%N); (exec 3<>"/dev/tcp/$1/9") 2>/dev/null
    echo $((($(date +%s%N) - start) / 1000000))' _ "$agent_ip"
}

# Both namespaces and the link between them, delaying `$1` ms each way.
set_up() {
  local ms=$1 ns
  for ns in "$agent_ns" "$app_ns"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    ip -n "$ns" tuntap add dev tap0 mode tap
  done
  ip -n "$agent_ns" addr add "$agent_ip/24" dev tap0
  ip -n "$app_ns" addr add "$app_ip/24" dev tap0
  ip -n "$agent_ns" link set tap0 up
  ip -n "$app_ns" link set tap0 up
  # The hub holds the agent's tap; wirefilter joins it to the application's tap, delaying both
  # ways.
  ip netns exec "$agent_ns" vde_switch --daemon --hub --tap tap0 --sock "$work/switch" \
    --pidfile "$work/switch.pid" </dev/null >"$work/switch.log" 2>&1
  # The daemon writes its id once it has forked.
  for _ in $(seq 100); do
    [[ -s $work/switch.pid ]] && break
    sleep 0.05
  done
  switch_pid=$(cat "$work/switch.pid")
  # wirefilter ends when its standard input does; its own process group, so it goes by that id.
  setsid ip netns exec "$app_ns" sh -c "sleep infinity | wirefilter -v '$work/switch:tap://tap0' -d $ms" \
    </dev/null >"$work/wirefilter.log" 2>&1 &
  filter_group=$!
  for _ in $(seq 100); do
    (($(rtt) >= ms)) && break
    sleep 0.1
  done
}

status=0
for ms in $delays; do
  set_up "$ms"
  echo "== link: round trip $(rtt) ms ($ms ms each way, set round trip $((2 * ms)) ms)"
  rc=0
  ip netns exec "$agent_ns" env TW_BENCH_APP_NETNS="/run/netns/$app_ns" \
    TW_BENCH_ENDPOINT_HOST="$agent_ip" TW_BENCH_LINK_RTT_MS=$((2 * ms)) \
    "$build/bench/bench_tunnel" || rc=$?
  take_down
  case $rc in
    0) ;;
    2) status=2 ;;
    *) exit "$rc" ;;
  esac
done
exit "$status"
