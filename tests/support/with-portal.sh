#!/usr/bin/env bash
# with-portal.sh CMD...: runs CMD on a private D-Bus session bus with
# PipeWire and wireplumber, where the real desktop portal frontend
# (xdg-desktop-portal, started on demand by the bus) finds its backends in
# the portal descriptions of WITH_PORTAL_DIR (XDG_DESKTOP_PORTAL_DIR) for the
# desktop "cvntest". WITH_PORTAL=none gives a bus on which nothing can be
# started: no portal at all. Where PipeWire or the portal is missing, CMD is
# skipped with exit 77.
set -euo pipefail
for tool in pipewire wireplumber dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "with-portal.sh: no $tool here: skipped" >&2; exit 77; }
done
[[ -x /usr/libexec/xdg-desktop-portal ]] || { echo "with-portal.sh: no xdg-desktop-portal here: skipped" >&2; exit 77; }
# shellcheck source=session-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/session-lib.sh"

export XDG_RUNTIME_DIR="$tmp/run"; mkdir -m 700 "$XDG_RUNTIME_DIR"
export HOME="$tmp/home"; mkdir "$HOME"
export XDG_CURRENT_DESKTOP=cvntest
export XDG_DESKTOP_PORTAL_DIR="${WITH_PORTAL_DIR:-$tmp/none}"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
unset DISPLAY WAYLAND_DISPLAY
config=(--session)
if [[ "${WITH_PORTAL:-}" == none ]]; then
  config=(--config-file="$(dirname "${BASH_SOURCE[0]}")/private-bus.conf")
fi
dbus-daemon "${config[@]}" --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" >"$tmp/dbus.log" 2>&1 &
pids+=($!)
wait_for "$XDG_RUNTIME_DIR/bus" "${pids[-1]}" || { echo "with-portal.sh: the bus did not start" >&2; exit 1; }
pipewire >"$tmp/pipewire.log" 2>&1 &
pids+=($!)
wait_for "$XDG_RUNTIME_DIR/pipewire-0" "${pids[-1]}" || { echo "with-portal.sh: PipeWire did not start: skipped" >&2; exit 77; }
wireplumber >"$tmp/wireplumber.log" 2>&1 &
pids+=($!)
export WITH_PORTAL_LOGS="$tmp"
# What the bus started (the portal and its helpers) ends with the bus.
"$@"
