#!/bin/sh
# Runs a test program with HOME and the XDG folders in a fresh temporary folder, no X display,
# and either a private session bus with an unlocked Secret Service (gnome-keyring) or, with
# --no-bus, no reachable session bus at all.
set -eu
mode=keyring
if [ "${1:-}" = "--no-bus" ]; then
  mode=no-bus
  shift
fi
root=$(mktemp -d "${TMPDIR:-/tmp}/tw-keyring-XXXXXX")
trap 'rm -rf "$root"' EXIT INT TERM
mkdir -p "$root/home" "$root/run"
chmod 700 "$root/run"
export HOME="$root/home" XDG_DATA_HOME="$root/home/.local/share" XDG_CONFIG_HOME="$root/home/.config"
export XDG_RUNTIME_DIR="$root/run"
unset DISPLAY WAYLAND_DISPLAY
export TW_TEST_KEYRING_MODE="$mode"
if [ "$mode" = no-bus ]; then
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$root/run/no-bus"
  "$@"
  exit $?
fi
# The daemon runs in the foreground so that it ends with the test, not whenever it notices that
# the bus is gone; the test starts once it owns the Secret Service name.
dbus-run-session -- sh -c '
  printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
  daemon=$!
  tries=0
  until dbus-send --session --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
    tries=$((tries + 1))
    if [ $tries -gt 200 ]; then echo "gnome-keyring-daemon did not start" >&2; kill $daemon; exit 1; fi
    sleep 0.05
  done
  status=0
  "$@" || status=$?
  kill $daemon 2>/dev/null
  wait $daemon 2>/dev/null
  exit $status' sh "$@"
