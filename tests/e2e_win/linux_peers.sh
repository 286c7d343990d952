# The Linux peers of the runs under wine, sourced by their drivers: the service double over HTTPS
# with a fresh test CA, and OpenSSH's sshd on loopback as an agent endpoint. Each start sets
# variables the driver reads; stop_linux_peers ends what was started (call it from the trap).
#   start_service_double <folder>  sets double_pid, double_in (its input), http_port, https_port;
#                                  the CA is <folder>/tls/ca.pem
#   start_sshd <folder>            sets sshd_pid, sshd_port; its host key is
#                                  <folder>/sshd/host_ed25519.pub, its authorised keys
#                                  <folder>/sshd/authorized_keys (empty at first), its
#                                  log (DEBUG2) <folder>/sshd/log
peers_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
double_pid="" sshd_pid=""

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
  /usr/sbin/sshd -D -f "$folder/config" -E "$folder/log" </dev/null >/dev/null 2>&1 &
  sshd_pid=$!
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$sshd_port") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "sshd did not listen" >&2
  return 1
}

stop_linux_peers() {
  if [[ -n $sshd_pid ]]; then
    kill "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
  fi
  if [[ -n $double_pid ]]; then
    # The double ends when its standard input closes.
    exec {double_in}>&-
    wait "$double_pid" 2>/dev/null || true
  fi
}
