#!/usr/bin/env bash
# The desktop SSH server under wine, reached by the Linux OpenSSH client: a listed Ed25519 key
# runs the control client through the server and gets the X screen back as a PNG; refusals
# take their delay and end at the attempt cap; a closed channel ends the child's whole job.
#
#   tests/e2e_win/ssh_under_wine.sh <Windows build folder>
# Runs in the caller's wine prefix (WINEPREFIX, a started wineserver) and on its DISPLAY.
set -euo pipefail
build=$(cd "$1" && pwd)
wine=${TESSELWICK_WINE:-/usr/lib/wine/wine64}
: "${WINEPREFIX:?}" "${DISPLAY:?}"

work=$(mktemp -d "${TMPDIR:-/tmp}/tesselwick-ssh-wine.XXXXXX")
host_pid="" holder_pid="" master_pid="" client_pid=""
# For its tampering relay alone.
source "$(dirname "$0")/linux_peers.sh"
cleanup() {
  local rc=$?
  stop_tamper_relay
  for pid in $client_pid $master_pid $holder_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n $host_pid ]]; then
    # Its input has ended with the holder; it stops on its own, or is made to.
    for _ in $(seq 50); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT

checks=0
fail() {
  echo "ssh_under_wine: FAILED: $*" >&2
  [[ -f $work/host.err ]] && sed 's/^/  host: /' "$work/host.err" >&2
  exit 1
}
pass() {
  checks=$((checks + 1))
  echo "ssh_under_wine: ok: $*"
}
windows_path() { local p=${1//\//\\}; echo "Z:$p"; }

ssh-keygen -q -t ed25519 -N '' -C '' -f "$work/agent"
awk '{print $2}' "$work/agent.pub" >"$work/authorized"
bad=()
for i in $(seq 12); do
  ssh-keygen -q -t ed25519 -N '' -C '' -f "$work/other$i"
  bad+=(-i "$work/other$i")
done

# The server looks for pwsh.exe on PATH first: the stand-in's folder comes first there.
mkfifo "$work/in"
: >"$work/host.out"
sleep 100000 >"$work/in" &
holder_pid=$!
WINEPATH="$(windows_path "$build/pwsh-standin")" "$wine" "$build/bin/tw_win_ssh_host.exe" serve \
  "$(windows_path "$work/data")" "$(windows_path "$work/authorized")" \
  <"$work/in" >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
port=""
for _ in $(seq 300); do
  port=$(tr -d '\r' <"$work/host.out" | sed -n 's/^port \([0-9]*\)$/\1/p')
  [[ -n $port ]] && break
  kill -0 "$host_pid" 2>/dev/null || fail "the test host ended before it served"
  sleep 0.1
done
[[ -n $port ]] || fail "the test host printed no port"

base=(ssh -p "$port" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes
  -o IdentitiesOnly=yes -o LogLevel=ERROR -o ConnectTimeout=30)
as_agent=("${base[@]}" -i "$work/agent" tesselwick@127.0.0.1)

# --- what a peer that sends each message itself reads back (the table "desktop_server") ---
rc=0
timeout 300 /usr/bin/python3 "$(dirname "$0")/../support/ssh_reply_peer.py" client "$port" tesselwick \
  "$work/agent" desktop_server >"$work/replies.json" 2>"$work/replies.err" || rc=$?
[[ $rc == 0 ]] || fail "the reply peer exited $rc: $(cat "$work/replies.err")"
python3 - "$work/replies.json" <<'EOF' || fail "the answers on the wire differ: $(cat "$work/replies.json")"
import json, sys
result = json.load(open(sys.argv[1]))
sys.exit(0 if result["rows"] == 13 and not result["mismatches"] else 1)
EOF
pass "channel opens get their reasons, texts and language, keepalives their refusals, on the wire"

# --- the road: ssh -> server -> PowerShell stand-in -> control client -> bridge -> engine ---
rc=0
timeout 120 "${as_agent[@]}" 'tesselwickctl.exe screen --json' >"$work/screen.json" 2>"$work/screen.err" || rc=$?
[[ $rc == 0 ]] || fail "screen --json exited $rc: $(cat "$work/screen.err")"
size=$(xdpyinfo | sed -n 's/^ *dimensions: *\([0-9]*x[0-9]*\) pixels.*/\1/p')
python3 - "$work/screen.json" "$size" <<'EOF' || fail "the screen reply is not the X screen as a PNG"
import base64, json, struct, sys, zlib
reply = json.load(open(sys.argv[1]))
width, height = map(int, sys.argv[2].split("x"))
assert reply["success"] is True, reply
assert reply["data"]["bounds"] == {"x": 0, "y": 0, "width": width, "height": height}, reply["data"]
png = base64.b64decode(reply["data"]["image"]["base64"], validate=True)
assert png[:8] == b"\x89PNG\r\n\x1a\n"
pos, idat, header = 8, b"", None
while pos < len(png):
    length, kind = struct.unpack(">I4s", png[pos:pos + 8])
    body = png[pos + 8:pos + 8 + length]
    crc, = struct.unpack(">I", png[pos + 8 + length:pos + 12 + length])
    assert zlib.crc32(kind + body) == crc, kind
    if kind == b"IHDR":
        header = struct.unpack(">IIBB", body[:10])
    elif kind == b"IDAT":
        idat += body
    pos += 12 + length
w, h, depth, colour = header
assert (w, h, depth) == (width, height, 8), header
channels = {2: 3, 6: 4}[colour]
assert len(zlib.decompress(idat)) == h * (1 + w * channels)
EOF
pass "the control client's screen reply through the server is a ${size} PNG"

rc=0
timeout 60 "${as_agent[@]}" 'tw_win_ssh_host.exe unknown-mode' >"$work/usage.out" 2>"$work/usage.err" || rc=$?
[[ $rc == 2 ]] || fail "a command's exit code 2 came back as $rc"
grep -q '^usage: tw_win_ssh_host' "$work/usage.err" || fail "the command's standard error did not come back"
pass "exit status and standard error are relayed"

# --- what the client reads of the server: identification, offers and a channel's window ---
timeout 60 "${base[@]}" -vvv -i "$work/agent" tesselwick@127.0.0.1 'exit 0' 2>&1 | tr -d '\r' \
  >"$work/verbose.err" || true
sed -n '/peer server KEXINIT proposal/,/first_kex_follows/p' "$work/verbose.err" >"$work/offer.txt"
while IFS='|' read -r file text; do
  grep -qxF "$text" "$work/$file" || fail "the client did not read \"$text\": $(cat "$work/verbose.err")"
done <<'SEEN'
verbose.err|debug1: Remote protocol version 2.0, remote software version kovik_0.62.6
offer.txt|debug2: KEX algorithms: curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256,ext-info-c,ext-info-s,kex-strict-c-v00@openssh.com,kex-strict-s-v00@openssh.com
offer.txt|debug2: host key algorithms: ssh-ed25519
offer.txt|debug2: ciphers stoc: chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr
offer.txt|debug2: MACs ctos: hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256
offer.txt|debug2: compression ctos: none,zlib,zlib@openssh.com
offer.txt|debug2: compression stoc: none,zlib,zlib@openssh.com
verbose.err|debug2: channel 0: open confirm rwindow 2097152 rmax 32768
SEEN
pass "the client reads the identification, the offers and a channel's window and packet size"

# --- refusals: one unknown key is refused after the "none" probe's and its own delay ---
start=$(date +%s%N)
rc=0
timeout 60 "${base[@]}" -i "$work/other1" tesselwick@127.0.0.1 true 2>"$work/refused.err" || rc=$?
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
[[ $rc == 255 ]] && grep -q 'Permission denied' "$work/refused.err" ||
  fail "an unknown key was not refused: $(cat "$work/refused.err")"
((elapsed_ms >= 2000)) || fail "two refusals took only ${elapsed_ms} ms"
pass "an unknown key is refused, each refusal delayed (${elapsed_ms} ms for two)"

rc=0
timeout 120 "${base[@]}" "${bad[@]}" tesselwick@127.0.0.1 true 2>"$work/capped.err" || rc=$?
# Reason 14: no more authentication methods available.
grep -q ':14: Too many authentication attempts' "$work/capped.err" ||
  fail "twelve unknown keys did not meet the attempt cap: $(cat "$work/capped.err")"
pass "the attempt cap ends the connection with reason 14, \"Too many authentication attempts\""

# --- a closed channel ends the whole job: a mux client that goes makes its master close the
# session channel, while the connection serves on ---
mux=("${base[@]}" -i "$work/agent" -S "$work/mux")
"${mux[@]}" -M -N tesselwick@127.0.0.1 &
master_pid=$!
for _ in $(seq 300); do [[ -S $work/mux ]] && break; sleep 0.1; done
[[ -S $work/mux ]] || fail "the master connection did not come up"
"${mux[@]}" tesselwick@127.0.0.1 'tw_win_ssh_host.exe tree' >"$work/tree.out" 2>&1 &
client_pid=$!
pids=""
for _ in $(seq 300); do
  pids=$(tr -d '\r' <"$work/tree.out" | sed -n 's/^\([0-9]* [0-9]*\)$/\1/p')
  [[ -n $pids ]] && break
  sleep 0.1
done
[[ -n $pids ]] || fail "the tree command printed no process ids: $(cat "$work/tree.out")"
alive() { timeout 15 "${mux[@]}" tesselwick@127.0.0.1 "tw_win_ssh_host.exe alive $pids" | tr -d '\r' || true; }
[[ $(alive) == "1 1" ]] || fail "the child and its child were not running"
kill "$client_pid" 2>/dev/null || fail "the mux client ended early: $(cat "$work/tree.out")"
wait "$client_pid" 2>/dev/null || true
client_pid=""
state=""
deadline=$((SECONDS + 30))
while ((SECONDS < deadline)); do
  state=$(alive)
  [[ $state == "0 0" ]] && break
  sleep 0.2
done
[[ $state == "0 0" ]] || fail "after the close the tree still runs ($state)"
pass "closing the channel ended the child and its child; the connection went on"

# --- an altered AES-GCM packet: a relay flips one bit of the client's packet 2 MiB into the
# input of a command that writes it to a file; the server ends the connection at that packet,
# before the client, and the file is a prefix of what was sent ---
head -c 4194304 /dev/urandom >"$work/gcm-source"
for spot in ciphertext tag; do
  start_tamper_relay "$work" "$port" to-server "$spot" 2097152
  rm -f "$work/gcm-copy"
  rc=0
  # The base arguments with the relay's port.
  timeout 120 "${base[0]}" -p "$relay_port" "${base[@]:3}" -c aes256-gcm@openssh.com \
    -i "$work/agent" tesselwick@127.0.0.1 "tw_win_ssh_host.exe copy-in $(windows_path "$work/gcm-copy")" \
    <"$work/gcm-source" >/dev/null 2>"$work/gcm.err" || rc=$?
  side=$(tampered_end 60)
  stop_tamper_relay
  [[ $side == victim ]] || fail "an altered packet ($spot) did not make the server end the connection (${side:-open}): $(cat "$work/relay.out")"
  [[ $rc != 0 ]] || fail "the client saw no end at an altered packet ($spot)"
  size=$(stat -c %s "$work/gcm-copy" 2>/dev/null || echo 0)
  ((size < 4194304)) && cmp -s -n "$size" "$work/gcm-copy" "$work/gcm-source" ||
    fail "the command wrote bytes of an altered packet ($spot): $size bytes, not a prefix"
  pass "an altered AES-GCM packet ($spot) ends the connection; the command wrote a prefix of $size bytes"
done

# --- peers that break the protocol (tests/e2e_ssh/protocol_peer.py): a channel whose packets
# cannot carry data is refused while the connection serves on, and one that ignores the window
# is disconnected with little of its data kept ---
peer=$(dirname "$0")/../e2e_ssh/protocol_peer.py
# Under wine only wine's server holds the test host's sockets: the peers watch its process.
echo "$host_pid" >"$work/host.pid"
export RAW_SSH_PEER_PID_FILE=$work/host.pid
said=$(timeout 300 /usr/bin/python3 "$peer" small-packet "$port" "$work/agent" 'cmd /c echo {}' 2>&1) || true
[[ $said == "max 0: refused 1 Maximum packet size too small
max 10: refused 1 Maximum packet size too small
max 1023: refused 1 Maximum packet size too small
max 1024: output 1024
then: output alive" ]] || fail "the small-packet peer saw: $said"
pass "channels whose packets cannot carry data are refused; the connection serves on"

said=$(timeout 300 /usr/bin/python3 "$peer" window "$port" "$work/agent" 'tw_win_ssh_host.exe sleep' 2>&1) || true
channel=$(sed -n 's/^channel \([0-9]*\)$/\1/p' <<<"$said")
grew=$(sed -n 's/^grew \([0-9]*\) MiB$/\1/p' <<<"$said")
[[ -n $channel && -n $grew ]] && ((grew < 16)) &&
  grep -qxE "disconnect 2 channel $channel: peer ignored channel window|cut off after [0-9]+ bytes" <<<"$said" ||
  fail "the peer that ignores the window saw: $said"
pass "a peer that ignores the window is disconnected; the server grew by $grew MiB"

echo "ssh_under_wine: $checks checks passed"
