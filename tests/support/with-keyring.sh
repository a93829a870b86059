#!/usr/bin/env bash
# with-keyring.sh CMD...: runs CMD in a private D-Bus session with an unlocked
# gnome-keyring (login collection, password "test-password").
set -euo pipefail
SUPPORT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp"
export XDG_RUNTIME_DIR="$tmp/run"; mkdir -m 700 -p "$XDG_RUNTIME_DIR"
export CVN_KEYRING_PASSWORD="test-password"
# The keyring must be unlocked before any client call, or activation starts a
# daemon without a login collection. The daemon claims its bus name after the
# unlocking command has returned: the command waits for that name.
exec dbus-run-session --config-file="$SUPPORT/private-bus.conf" -- bash -c '
  printf %s "$CVN_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  gdbus wait --session --timeout 60 org.freedesktop.secrets
  exec "$@"' bash "$@"
