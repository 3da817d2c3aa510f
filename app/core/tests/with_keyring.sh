#!/usr/bin/env bash
# Runs a test program inside a private D-Bus session with an unlocked gnome-keyring, so the
# secret service the keychain adapter talks to is really there. Temporary HOME and runtime
# folders keep the keyring files out of the real ones; they are removed on every exit. The
# keyring daemon leaves by itself when its D-Bus session ends.
set -euo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/runtime" && chmod 700 "$tmp/runtime"
export HOME="$tmp" XDG_RUNTIME_DIR="$tmp/runtime" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config"
exec dbus-run-session -- bash -c '
  printf testpassword | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' keyring "$@"
