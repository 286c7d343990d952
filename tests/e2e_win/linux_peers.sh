# The Linux peers of the runs under wine, sourced by their drivers: the service double over HTTPS
# with a fresh test CA, OpenSSH's sshd on loopback as an agent endpoint, and the relay that
# alters one AES-GCM packet. Each start sets variables the driver reads; stop_linux_peers ends
# what was started (call it from the trap).
#   start_service_double <folder>  sets double_pid, double_in (its input), http_port, https_port;
#                                  the CA is <folder>/tls/ca.pem
#   start_sshd <folder> [line...]  sets sshd_pid, sshd_port; its host key is
#                                  <folder>/sshd/host_ed25519.pub, its authorised keys
#                                  <folder>/sshd/authorized_keys (empty at first), its
#                                  log (DEBUG2) <folder>/sshd/log; the lines go into its
#                                  configuration. Each call starts one more.
#   start_tamper_relay <folder> <tamper_relay.py's arguments>
#                                  sets relay_port; one relay at a time
#   tampered_end <seconds>         prints which side ("victim" or "peer") first closed the
#                                  connection that carried the altered packet, once it did
#   stop_tamper_relay              ends the relay
peers_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
double_pid="" sshd_pid="" relay_pid="" relay_out=""
sshd_pids=()

start_service_double() {
  local folder=$1 word
  "$peers_root/tests/service_double/make_test_ca.sh" "$folder/tls"
  mkfifo "$folder/double.in" "$folder/double.out"
  python3 "$peers_root/tests/service_double/service_double.py" --cert "$folder/tls/server.pem" \
    --key "$folder/tls/server.key" <"$folder/double.in" >"$folder/double.out" &
  double_pid=$!
  exec {double_in}>"$folder/double.in"
  read -r word http_port https_port <"$folder/double.out"
  [[ $word == PORTS ]] || { echo "the service double did not start" >&2; return 1; }
}

start_sshd() {
  local folder=$1/sshd
  shift
  mkdir -p "$folder" /run/sshd
  ssh-keygen -q -t ed25519 -N "" -C "" -f "$folder/host_ed25519"
  : >"$folder/authorized_keys"
  sshd_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$folder/config" <<CONFIG
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $folder/host_ed25519
AuthorizedKeysFile $folder/authorized_keys
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
AllowTcpForwarding remote
PasswordAuthentication no
KbdInteractiveAuthentication no
PidFile none
LogLevel DEBUG2
CONFIG
  (($#)) && printf '%s\n' "$@" >>"$folder/config"
  /usr/sbin/sshd -D -f "$folder/config" -E "$folder/log" </dev/null >/dev/null 2>&1 &
  sshd_pid=$!
  sshd_pids+=("$sshd_pid")
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$sshd_port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "sshd did not listen" >&2
  return 1
}

start_tamper_relay() {
  local folder=$1 word=""
  shift
  rm -f "$folder/relay.in"
  mkfifo "$folder/relay.in"
  relay_out=$folder/relay.out
  : >"$relay_out"
  python3 "$peers_root/tests/support/tamper_relay.py" "$@" <"$folder/relay.in" >"$relay_out" &
  relay_pid=$!
  # The relay ends when this closes.
  exec {relay_in}>"$folder/relay.in"
  for _ in $(seq 300); do
    read -r word relay_port <"$relay_out" || true
    [[ $word == port ]] && return 0
    sleep 0.1
  done
  echo "the tamper relay did not start" >&2
  return 1
}

tampered_end() {
  local deadline=$((SECONDS + $1)) number side
  while ((SECONDS < deadline)); do
    number=$(sed -n 's/^tampered \([0-9]*\)$/\1/p' "$relay_out" | head -n1)
    side=""
    [[ -n $number ]] && side=$(sed -n "s/^closed $number \([a-z]*\)$/\1/p" "$relay_out")
    [[ -n $side ]] && { echo "$side"; return 0; }
    sleep 0.1
  done
}

stop_tamper_relay() {
  [[ -n $relay_pid ]] || return 0
  exec {relay_in}>&-
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=""
}

stop_linux_peers() {
  local pid
  stop_tamper_relay
  for pid in "${sshd_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n $double_pid ]]; then
    # The double ends when its standard input closes.
    exec {double_in}>&-
    wait "$double_pid" 2>/dev/null || true
  fi
}
