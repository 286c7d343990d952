#!/usr/bin/env bash
# The connector's network side under wine, driven from Linux: starts the service double over
# HTTPS with a fresh test CA and OpenSSH's sshd as an agent endpoint, runs the Windows test
# program once without the CA in the wine prefix's Root store and once with it.
#   connector_under_wine.sh <Windows build folder>
# Uses the caller's WINEPREFIX (a booted prefix with its wineserver running).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
wine=/usr/lib/wine/wine64
bin=$build/bin
: "${WINEPREFIX:?connector_under_wine.sh needs WINEPREFIX set}"

work=$(mktemp -d "${TMPDIR:-/tmp}/tw-e2e-win-connector.XXXXXX")
double_pid=""
sshd_pid=""
cleanup() {
  local rc=$?
  if [[ -n $sshd_pid ]]; then
    kill "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
  fi
  if [[ -n $double_pid ]]; then
    # The double ends when its standard input closes.
    exec {double_in}>&-
    wait "$double_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT

"$root/tests/service_double/make_test_ca.sh" "$work/tls"
mkfifo "$work/double.in" "$work/double.out"
python3 "$root/tests/service_double/service_double.py" --cert "$work/tls/server.pem" \
  --key "$work/tls/server.key" <"$work/double.in" >"$work/double.out" &
double_pid=$!
exec {double_in}>"$work/double.in"
read -r word http_port https_port <"$work/double.out"
[[ $word == PORTS ]] || { echo "connector_under_wine: the service double did not start" >&2; exit 1; }
export TW_E2E_SERVICE_HTTP=http://127.0.0.1:$http_port
# By name: wine matches the certificate's DNS names only, not its IP address entries.
export TW_E2E_SERVICE_HTTPS=https://localhost:$https_port

# The agent endpoint: sshd on loopback with a host key of its own; the Windows test writes its
# client key into the authorised keys.
mkdir -p "$work/sshd" /run/sshd
ssh-keygen -q -t ed25519 -N "" -C "" -f "$work/sshd/host_ed25519"
: >"$work/sshd/authorized_keys"
sshd_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/sshd/config" <<CONFIG
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $work/sshd/host_ed25519
AuthorizedKeysFile $work/sshd/authorized_keys
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
AllowTcpForwarding remote
PasswordAuthentication no
KbdInteractiveAuthentication no
PidFile none
CONFIG
/usr/sbin/sshd -D -f "$work/sshd/config" -E "$work/sshd/log" </dev/null >/dev/null 2>&1 &
sshd_pid=$!
for _ in $(seq 200); do
  (exec 3<>"/dev/tcp/127.0.0.1/$sshd_port") 2>/dev/null && break
  sleep 0.05
done
export TW_E2E_SSHD_PORT=$sshd_port
export TW_E2E_SSHD_HOST_KEY="$(cut -d' ' -f1,2 "$work/sshd/host_ed25519.pub")"
export TW_E2E_SSHD_USER=$(id -un)
export TW_E2E_SSHD_AUTHORIZED_KEYS="Z:$work/sshd/authorized_keys"

run() {
  local name=$1
  shift
  local rc=0
  (cd "$bin" && timeout -k 10 300 "$wine" tw_e2e_win_connector.exe --gtest_color=no "$@") \
    >"$work/$name.log" 2>&1 || rc=$?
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
(cd "$bin" && "$wine" tw_win_trust_ca.exe remove "$ca") || failed=1
exit "$failed"
