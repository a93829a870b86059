#!/usr/bin/env bash
# with-sway.sh CMD...: runs CMD (as root) beside a headless Wayland session:
# sway (WLR_BACKENDS=headless, pixman renderer, XWayland on, output
# HEADLESS-1 1600x900 on a solid #00ff00 background) run by an unprivileged
# user made for the tests (sway refuses root), with that session's own home
# (empty at the start), D-Bus bus, PipeWire and wireplumber. CMD gets:
#   WITH_SWAY_USER      the session's user; run session clients with
#   WITH_SWAY_RUN       a command prefix that runs a program as that user in
#                       the session's environment: $WITH_SWAY_RUN grim out.png
#   WAYLAND_DISPLAY, DISPLAY (XWayland, only that user may connect),
#   XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS of the session.
#   WITH_SWAY_SHARE     a folder that user can read: copy there what it runs,
#                       since a clone below a private folder is out of its reach
#                       (the folders' modes are never changed)
# WITH_SWAY_PORTAL=DIR starts xdg-desktop-portal on the session bus with the
# portal descriptions of DIR (XDG_DESKTOP_PORTAL_DIR, a copy in
# WITH_SWAY_SHARE) and XDG_CURRENT_DESKTOP "sway"; without it no portal runs.
# WITH_SWAY_BACKEND="CMD ARGS" runs a portal backend (as the session's user)
# before it, and WITH_SWAY_BACKEND_NAME is the bus name to wait for (its
# program is copied into WITH_SWAY_SHARE first). WITH_SWAY_SCALE=N scales the output by N: its pixels stay
# 1600x900, XWayland sees its logical size (1600x900 / N). Where sway,
# XWayland or PipeWire is missing, or the session cannot start, CMD is
# skipped with exit 77.
set -euo pipefail
user="${WITH_SWAY_USER:-cvn-wayland}"
for tool in sway Xwayland pipewire wireplumber dbus-daemon runuser useradd; do
  command -v "$tool" >/dev/null || { echo "with-sway.sh: no $tool here: skipped" >&2; exit 77; }
done
[[ $(id -u) -eq 0 ]] || { echo "with-sway.sh: needs root to run the session as a user of its own: skipped" >&2; exit 77; }
# One session at a time: XWayland's socket is found as the newest one of
# the session's user.
exec 9>/tmp/cvn-with-sway.lock
flock 9
id "$user" >/dev/null 2>&1 || useradd -m -s /bin/sh "$user"
# shellcheck source=session-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/session-lib.sh"
chmod 755 "$tmp"
share="$tmp/share"
mkdir -m 755 "$share"
run="$tmp/run"
mkdir -m 700 "$run"
chown "$user" "$run"

# A home of the session's own: what a program stores there (a web view's
# storage, the portal's permissions) never reaches the next session.
home="$tmp/home"
mkdir -m 700 "$home"
chown "$user" "$home"
export XDG_RUNTIME_DIR="$run"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$run/bus"
export WAYLAND_DISPLAY=wayland-1
as_user=(runuser -u "$user" -- env HOME="$home" XDG_RUNTIME_DIR="$run" DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS"
  WAYLAND_DISPLAY="$WAYLAND_DISPLAY" XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland)

"${as_user[@]}" dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" >"$tmp/dbus.log" 2>&1 &
pids+=($!)
wait_for "$run/bus" "${pids[-1]}" || { echo "with-sway.sh: the session bus did not start: skipped" >&2; exit 77; }

printf '%s\n' 'output HEADLESS-1 resolution 1600x900 position 0 0 bg #00ff00 solid_color' 'xwayland enable' \
  'default_border none' 'focus_follows_mouse no' \
  'for_window [title=".*"] floating enable' >"$tmp/sway.config"
[[ -z "${WITH_SWAY_SCALE:-}" ]] || echo "output HEADLESS-1 scale $WITH_SWAY_SCALE" >>"$tmp/sway.config"
"${as_user[@]}" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman WLR_HEADLESS_OUTPUTS=1 \
  sway --config "$tmp/sway.config" >"$tmp/sway.log" 2>&1 &
pids+=($!)
if ! wait_for "$run/$WAYLAND_DISPLAY" "${pids[-1]}"; then
  echo "with-sway.sh: sway did not start: skipped" >&2
  tail -n 5 "$tmp/sway.log" >&2 || true
  exit 77
fi
# XWayland listens on the first free display once sway runs (it starts on
# the first client); the socket is the session user's.
display=""
for _ in $(seq 200); do
  socket=$(find /tmp/.X11-unix -maxdepth 1 -user "$user" -newer "$tmp/sway.config" -name 'X*' 2>/dev/null | head -n1)
  [[ -n "$socket" ]] && { display=":${socket##*/X}"; break; }
  sleep 0.05
done
[[ -n "$display" ]] || { echo "with-sway.sh: XWayland did not come up: skipped" >&2; tail -n 20 "$tmp/sway.log" >&2; exit 77; }
export DISPLAY="$display"

"${as_user[@]}" pipewire >"$tmp/pipewire.log" 2>&1 &
pids+=($!)
wait_for "$run/pipewire-0" "${pids[-1]}" || { echo "with-sway.sh: PipeWire did not start: skipped" >&2; exit 77; }
"${as_user[@]}" wireplumber >"$tmp/wireplumber.log" 2>&1 &
pids+=($!)

has_name() {
  "${as_user[@]}" dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    "string:$1" 2>/dev/null | grep -q 'boolean true'
}
if [[ -n "${WITH_SWAY_BACKEND:-}" ]]; then
  read -r backend_program backend_args <<<"$WITH_SWAY_BACKEND"
  cp "$backend_program" "$share/"
  # shellcheck disable=SC2086 # its arguments
  "${as_user[@]}" "$share/${backend_program##*/}" $backend_args >"$tmp/backend.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 400); do
    has_name "$WITH_SWAY_BACKEND_NAME" && break
    kill -0 "${pids[-1]}" 2>/dev/null || { echo "with-sway.sh: the portal backend ended" >&2; cat "$tmp/backend.log" >&2; exit 1; }
    sleep 0.05
  done
fi
if [[ -n "${WITH_SWAY_PORTAL:-}" ]]; then
  [[ -x /usr/libexec/xdg-desktop-portal ]] || { echo "with-sway.sh: no xdg-desktop-portal here: skipped" >&2; exit 77; }
  cp -r "$WITH_SWAY_PORTAL" "$share/portals"
  "${as_user[@]}" XDG_DESKTOP_PORTAL_DIR="$share/portals" DISPLAY="$DISPLAY" /usr/libexec/xdg-desktop-portal -r \
    >"$tmp/portal.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do
    has_name org.freedesktop.portal.Desktop && break
    kill -0 "${pids[-1]}" 2>/dev/null || { echo "with-sway.sh: xdg-desktop-portal did not start" >&2; exit 1; }
    sleep 0.05
  done
fi

export WITH_SWAY_USER="$user"
export WITH_SWAY_RUN="runuser -u $user -- env HOME=$home XDG_RUNTIME_DIR=$run DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY=$WAYLAND_DISPLAY DISPLAY=$DISPLAY XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland"
export WITH_SWAY_LOGS="$tmp"
export WITH_SWAY_SHARE="$share"
export QTWEBENGINE_DISABLE_SANDBOX=1
"$@"
