#!/usr/bin/env bash
# The connector's network side under wine, driven from Linux: starts the service double over
# HTTPS with a fresh test CA and OpenSSH's sshd as an agent endpoint, runs the Windows test
# program once without the CA in the wine prefix's Root store and once with it.
#   connector_under_wine.sh <Windows build folder>
# Uses the caller's WINEPREFIX (a booted prefix with its wineserver running).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
wine=/usr/lib/wine/wine64
bin=$build/bin
: "${WINEPREFIX:?connector_under_wine.sh needs WINEPREFIX set}"

work=$(mktemp -d "${TMPDIR:-/tmp}/tw-e2e-win-connector.XXXXXX")
source "$here/linux_peers.sh"
peer_pids=()
cleanup() {
  local rc=$?
  local pid
  for pid in "${peer_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  stop_linux_peers
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT

start_service_double "$work"
export TW_E2E_SERVICE_HTTP=http://127.0.0.1:$http_port
# By name: wine matches the certificate's DNS names only, not its IP address entries.
export TW_E2E_SERVICE_HTTPS=https://localhost:$https_port

# The agent endpoint; the Windows test writes its client key into the authorised keys.
start_sshd "$work"
export TW_E2E_SSHD_PORT=$sshd_port
export TW_E2E_SSHD_HOST_KEY="$(cut -d' ' -f1,2 "$work/sshd/host_ed25519.pub")"
export TW_E2E_SSHD_USER=$(id -un)
export TW_E2E_SSHD_AUTHORIZED_KEYS="Z:$work/sshd/authorized_keys"

# Hand-made agent endpoints that break the protocol (tests/e2e_tunnel/endpoint_peer.py), one
# per scenario, for the WinEndpointPeer tests; each prints what it saw of the tunnel.
ssh-keygen -q -t ed25519 -N "" -C "" -f "$work/peer_host"
peer_scenarios=(small-packet window closed group)
for scenario in "${peer_scenarios[@]}"; do
  RAW_SSH_PEER_PID_FILE=$work/connector.pid \
    /usr/bin/python3 "$here/../e2e_tunnel/endpoint_peer.py" "$scenario" "$work/peer_host" any \
    >"$work/peer-$scenario.out" 2>&1 &
  peer_pids+=($!)
done
for scenario in "${peer_scenarios[@]}"; do
  listening=""
  for _ in $(seq 300); do
    listening=$(sed -n 's/^listening \([0-9]*\)$/\1/p' "$work/peer-$scenario.out")
    [[ -n $listening ]] && break
    sleep 0.1
  done
  [[ -n $listening ]] || { echo "the endpoint peer $scenario did not listen" >&2; exit 1; }
  variable=TW_E2E_PEER_$(tr 'a-z-' 'A-Z_' <<<"$scenario")
  export "$variable=$listening $(cut -d' ' -f1,2 "$work/peer_host.pub")"
done

# An agent endpoint that sends each request itself and writes the tunnel's answers to a file;
# it holds its session while its input is open.
ssh-keygen -q -t ed25519 -N "" -C "" -f "$work/endpoint_key"
mkfifo "$work/peer.in"
sleep 100000 >"$work/peer.in" &
peer_pids+=($!)
/usr/bin/python3 "$here/../support/ssh_reply_peer.py" endpoint "$work/endpoint_key" tunnel_endpoint \
  <"$work/peer.in" >"$work/peer.out" 2>"$work/peer.err" &
peer_pid=$!
peer_pids+=($peer_pid)
for _ in $(seq 600); do
  grep -q '^port [0-9]*$' "$work/peer.out" && break
  kill -0 "$peer_pid" 2>/dev/null || { echo "the reply peer ended: $(cat "$work/peer.err")" >&2; exit 1; }
  sleep 0.1
done
export TW_E2E_REPLY_PEER_PORT=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$work/peer.out")
export TW_E2E_REPLY_PEER_HOST_KEY="$(cut -d' ' -f1,2 "$work/endpoint_key.pub")"
export TW_E2E_REPLY_PEER_RESULT="Z:$work/peer.out"

run() {
  local name=$1
  shift
  local rc=0 runner child=""
  (cd "$bin" && exec timeout -k 10 300 "$wine" tw_e2e_win_connector.exe --gtest_color=no "$@") \
    >"$work/$name.log" 2>&1 &
  runner=$!
  # The test program's process, whose memory the endpoint peers watch.
  for _ in $(seq 200); do
    child=$(cat "/proc/$runner/task/$runner/children" 2>/dev/null || true)
    [[ -n $child ]] && break
    sleep 0.05
  done
  echo "$child" >"$work/connector.pid"
  wait "$runner" || rc=$?
  if ((rc != 0)); then
    echo "== connector under wine, $name: failed (exit code $rc)"
    grep -vE '^\[       OK \]|^\[ RUN      \]' "$work/$name.log" || true
    echo "-- sshd log:"
    tail -n 20 "$work/sshd/log" || true
    return 1
  fi
  echo "test-windows: connector under wine, $name: $(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\./\1/p' "$work/$name.log") passed"
}

failed=0
run untrusted --gtest_filter='WinHttps.Untrusted*' || failed=1
ca="Z:$work/tls/ca.pem"
(cd "$bin" && "$wine" tw_win_trust_ca.exe add "$ca")
run trusted --gtest_filter='-WinHttps.Untrusted*' || failed=1

# A relay that alters one bit of the first packet after the key exchange (its ciphertext, then
# its tag), in front of an sshd that speaks AES-GCM alone: the tunnel closes the connection
# first and never logs in.
start_sshd "$work/gcm" "Ciphers aes256-gcm@openssh.com"
export TW_E2E_GCM_SSHD_HOST_KEY="$(cut -d' ' -f1,2 "$work/gcm/sshd/host_ed25519.pub")"
export TW_E2E_GCM_SSHD_AUTHORIZED_KEYS="Z:$work/gcm/sshd/authorized_keys"
for spot in ciphertext tag; do
  start_tamper_relay "$work" "$sshd_port" to-client "$spot" 0
  export TW_E2E_TAMPER_PORT=$relay_port
  run "altered-$spot" --gtest_filter='WinConnector.AnAlteredAesGcm*' || failed=1
  side=$(tampered_end 30)
  stop_tamper_relay
  [[ $side == victim ]] ||
    { echo "== connector under wine: an altered packet ($spot) did not end the tunnel (${side:-open})"; failed=1; }
done
unset TW_E2E_TAMPER_PORT
if grep -q "Accepted publickey" "$work/gcm/sshd/log"; then
  echo "== connector under wine: the tunnel logged in past an altered packet"
  failed=1
fi
(cd "$bin" && "$wine" tw_win_trust_ca.exe remove "$ca") || failed=1

# What sshd read of the tunnels: identification, offers and a forwarded channel's window.
tr -d '\r' <"$work/sshd/log" >"$work/sshd.log"
sed -n '/peer client KEXINIT proposal/,/first_kex_follows/p' "$work/sshd.log" >"$work/offer.txt"
while IFS='|' read -r file text; do
  grep -qF "$text" "$work/$file" || { echo "== connector under wine: sshd did not read \"$text\""; failed=1; }
done <<'SEEN'
sshd.log|debug1: Remote protocol version 2.0, remote software version kovik_0.62.6
offer.txt|debug2: KEX algorithms: curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256,ext-info-c,ext-info-s,kex-strict-c-v00@openssh.com,kex-strict-s-v00@openssh.com [preauth]
offer.txt|debug2: host key algorithms: ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa [preauth]
offer.txt|debug2: ciphers ctos: chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr [preauth]
offer.txt|debug2: MACs stoc: hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256 [preauth]
offer.txt|debug2: compression ctos: none,zlib,zlib@openssh.com [preauth]
sshd.log|open confirm rwindow 2097152 rmax 32768
SEEN
((failed)) || echo "test-windows: connector under wine: sshd read the tunnel's identification, offers and window"

# What the endpoint peers saw of the tunnel: tiny packets refused, the window's excess met with
# a disconnect and little kept, the small group never got a session.
for pid in "${peer_pids[@]}"; do timeout 30 tail --pid="$pid" -f /dev/null || true; done
peer_failed=0
said() { sed '1d' "$work/peer-$1.out"; }
[[ $(said small-packet) == "forward granted
max 0: refused 1 Maximum packet size too small
max 10: refused 1 Maximum packet size too small
max 1023: refused 1 Maximum packet size too small
max 1024: echoed pong
then: echoed pong" ]] || peer_failed=1
window_lines=$(said window)
channel=$(sed -n 's/^channel \([0-9]*\)$/\1/p' <<<"$window_lines")
grew=$(sed -n 's/^grew \([0-9]*\) MiB$/\1/p' <<<"$window_lines")
[[ -n $channel && -n $grew ]] && ((grew < 16)) &&
  grep -qxE "disconnect 2 channel $channel: peer ignored channel window|cut off after [0-9]+ bytes" <<<"$window_lines" ||
  peer_failed=1
[[ $(said closed) == "forward granted
closed" ]] || peer_failed=1
[[ $(said group) == "no session: "* ]] || peer_failed=1
if ((peer_failed)); then
  echo "== connector under wine: the endpoint peers saw other answers:"
  for scenario in "${peer_scenarios[@]}"; do sed "s/^/  $scenario: /" "$work/peer-$scenario.out"; done
  failed=1
else
  echo "test-windows: connector under wine: the endpoint peers saw the protocol breaches refused"
fi
exit "$failed"
