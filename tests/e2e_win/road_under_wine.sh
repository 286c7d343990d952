#!/usr/bin/env bash
# The whole road under wine: the desktop SSH server and the connector run under wine; the
# connector registers over HTTPS with the service double (its test CA in the prefix's Root
# store), whose answer lists an agent behind a local sshd; the connector's tunnel pins sshd's
# host key and opens the remote forward; the agent's OpenSSH client goes through that forward
# to the desktop server and runs the control client, whose engine answers.
#   road_under_wine.sh <Windows build folder>
# Runs in the caller's wine prefix (WINEPREFIX, a started wineserver) and on its DISPLAY.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
wine=${TESSELWICK_WINE:-/usr/lib/wine/wine64}
bin=$build/bin
: "${WINEPREFIX:?}" "${DISPLAY:?}"

work=$(mktemp -d "${TMPDIR:-/tmp}/tesselwick-road-wine.XXXXXX")
source "$here/linux_peers.sh"
host_pid="" holder_pid="" crowd_pid="" trusted=""
windows_path() { local p=${1//\//\\}; echo "Z:$p"; }
cleanup() {
  local rc=$?
  if [[ -n $crowd_pid ]]; then
    kill "$crowd_pid" 2>/dev/null || true
    wait "$crowd_pid" 2>/dev/null || true
  fi
  if [[ -n $holder_pid ]]; then
    kill "$holder_pid" 2>/dev/null || true
    wait "$holder_pid" 2>/dev/null || true
  fi
  if [[ -n $host_pid ]]; then
    # Its input has ended with the holder; it stops on its own, or is made to.
    for _ in $(seq 50); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  [[ -n $trusted ]] && (cd "$bin" && "$wine" tw_win_trust_ca.exe remove "$trusted") || true
  stop_linux_peers
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
fail() {
  echo "road_under_wine: FAILED: $*" >&2
  [[ -f $work/host.err ]] && sed 's/^/  host: /' "$work/host.err" >&2
  [[ -f $work/sshd/log ]] && tail -n 20 "$work/sshd/log" | sed 's/^/  sshd: /' >&2
  exit 1
}

start_service_double "$work"
start_sshd "$work"
trusted=$(windows_path "$work/tls/ca.pem")
(cd "$bin" && "$wine" tw_win_trust_ca.exe add "$trusted")

# The service's answer to the registration: one agent, behind sshd, with the agent's own key.
ssh-keygen -q -t ed25519 -N '' -C '' -f "$work/agent"
remote_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 - "$work/agent.pub" "$work/sshd/host_ed25519.pub" "$sshd_port" "$remote_port" "$(id -un)" \
  >"$work/answer.json" <<'PY'
import json, sys
key = lambda path: " ".join(open(path).read().split()[:2])
print(json.dumps({"method": "PUT", "path": "/connectors/capabilities/computer", "answer": {
    "status": 200, "json": {"tunnels": [{
        "agentId": "agent-road", "authorizedKey": key(sys.argv[1]), "host": "127.0.0.1",
        "hostPublicKey": key(sys.argv[2]), "port": int(sys.argv[3]),
        "remotePort": int(sys.argv[4]), "username": sys.argv[5]}]}}}))
PY
curl -sf -X POST -H 'Content-Type: application/json' --data-binary "@$work/answer.json" \
  "http://127.0.0.1:$http_port/_double/default" >/dev/null || fail "the double took no answer"

# The host writes its connector's public key into sshd's authorised keys before it says "port".
mkfifo "$work/in"
: >"$work/host.out"
sleep 100000 >"$work/in" &
holder_pid=$!
# By name: wine matches the certificate's DNS names only.
WINEPATH="$(windows_path "$build/pwsh-standin")" "$wine" "$bin/tw_win_ssh_host.exe" road \
  "$(windows_path "$work/data")" "https://localhost:$https_port" \
  "$(windows_path "$work/sshd/authorized_keys")" \
  <"$work/in" >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
deadline=$((SECONDS + 30))
until tr -d '\r' <"$work/host.out" | grep -q '^port [0-9]*$'; do
  kill -0 "$host_pid" 2>/dev/null || fail "the test host ended before it served"
  ((SECONDS < deadline)) || fail "the test host printed no port"
  sleep 0.1
done

# The agent's side: sshd listens on the forwarded port once the tunnel is up, and the desktop
# server admits the agent's key once the registration brought it.
agent=(ssh -p "$remote_port" -i "$work/agent" -o StrictHostKeyChecking=no
  -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o IdentitiesOnly=yes -o LogLevel=ERROR
  -o ConnectTimeout=30 tesselwick@127.0.0.1)
deadline=$((SECONDS + 40))
rc=1
while ((SECONDS < deadline)); do
  rc=0
  timeout 60 "${agent[@]}" 'tesselwickctl.exe bridge status --json' >"$work/status.json" \
    2>"$work/status.err" || rc=$?
  ((rc == 0)) && break
  sleep 0.2
done
((rc == 0)) || fail "the agent's command exited $rc: $(cat "$work/status.err")"
curl -sf "http://127.0.0.1:$http_port/_double/requests" >"$work/requests.json" ||
  fail "the double's requests could not be read"
python3 - "$work/status.json" "$work/requests.json" "$work/sshd/authorized_keys" <<'PY' ||
import json, sys
reply = json.load(open(sys.argv[1]))
assert reply["success"] is True and reply["data"]["state"] == "ready", reply
registrations = [r for r in json.load(open(sys.argv[2]))
                 if r["path"] == "/connectors/capabilities/computer"]
assert registrations and all(r["tls"] for r in registrations), registrations
key = open(sys.argv[3]).read().strip()
assert json.loads(registrations[0]["body"])["publicKey"] == key, registrations[0]
PY
  fail "the engine's answer or the registration is not what the road gives"

# Another local user fills the desktop server's door with silent connections and reopens each
# one it closes; the agent's commands through the tunnel still get in, every one of them.
desktop_port=$(tr -d '\r' <"$work/host.out" | sed -n 's/^port \([0-9]*\)$/\1/p' | head -n1)
# A newcomer that is not the tunnel's is closed before the server's greeting.
turned_away() {
  python3 - "$desktop_port" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.settimeout(20)
try:
    sys.exit(1 if s.recv(1) else 0)
except ConnectionError:
    sys.exit(0)
except OSError:
    sys.exit(1)
PY
}
crowd_note="no crowd: it runs as another user, which needs root"
if ((EUID == 0)); then
  for size in 150 1000; do
    setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 \
      "$here/../support/silent_crowd.py" "$desktop_port" "$size" >"$work/crowd.out" 2>&1 &
    crowd_pid=$!
    deadline=$((SECONDS + 60))
    until grep -q '^holding$' "$work/crowd.out"; do
      kill -0 "$crowd_pid" 2>/dev/null || fail "the crowd of $size ended: $(cat "$work/crowd.out")"
      ((SECONDS < deadline)) || fail "the crowd of $size never held its connections"
      sleep 0.1
    done
    deadline=$((SECONDS + 30))
    until turned_away; do
      ((SECONDS < deadline)) || fail "the crowd of $size did not fill the door"
      sleep 0.2
    done
    for i in 1 2 3; do
      timeout 60 "${agent[@]}" 'tesselwickctl.exe bridge status --json' >"$work/crowd.json" \
        2>"$work/crowd.err" || fail "beside a crowd of $size the agent's login $i failed: $(cat "$work/crowd.err")"
      grep -q '"success":true' "$work/crowd.json" || fail "beside a crowd of $size: $(cat "$work/crowd.json")"
    done
    kill "$crowd_pid" 2>/dev/null || true
    wait "$crowd_pid" 2>/dev/null || true
    crowd_pid=""
  done
  crowd_note="beside another user's crowd of 150 and 1,000 silent connections"
fi
echo "road_under_wine: registration over HTTPS, the tunnel through sshd and the agent's command through it to the engine, $crowd_note"
