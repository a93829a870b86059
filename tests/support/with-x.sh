#!/usr/bin/env bash
# with-x.sh CMD...: runs CMD on a private Xvfb display with a window manager
# (openbox), a compositor-free tray host (trayer) and a private D-Bus session.
# Everything started here is stopped when CMD ends. WITH_X_SIZE=1920x1080.
set -euo pipefail
size="${WITH_X_SIZE:-1920x1080}"
tmp=$(mktemp -d)
pids=()
cleanup() {
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
# -displayfd picks a free display number.
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$tmp/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s "$tmp/display" ]] && break; sleep 0.05; done
export DISPLAY=":$(cat "$tmp/display")"
export XDG_RUNTIME_DIR="$tmp/run"; mkdir -m 700 -p "$XDG_RUNTIME_DIR"
export HOME="${WITH_X_HOME:-$tmp/home}"; mkdir -p "$HOME"
eval "$(dbus-launch --sh-syntax)"
pids+=("$DBUS_SESSION_BUS_PID")
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
if [[ "${WITH_X_TRAY:-1}" == 1 ]]; then
  trayer --edge top --align right --widthtype pixel --width 160 --height 24 --SetDockType true >/dev/null 2>&1 &
  pids+=($!)
fi
# Wait until the window manager owns the screen.
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1 && break; sleep 0.05; done
sleep 0.3
export QTWEBENGINE_DISABLE_SANDBOX=1
"$@"
