#!/usr/bin/env bash
# with-x.sh CMD...: runs CMD on a private Xvfb display with a window manager
# (openbox), a compositor-free tray host (trayer) and a private D-Bus session.
# Everything started here is stopped when CMD ends. WITH_X_SIZE=1920x1080,
# WITH_X_DEPTH=24. WITH_X_SERVER=dummy runs Xorg with the dummy video driver
# instead of Xvfb (several RandR outputs, DUMMY0..15, that xrandr can place
# and unplug); where that server cannot start, CMD is skipped with exit 77.
set -euo pipefail
SUPPORT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
size="${WITH_X_SIZE:-1920x1080}"
depth="${WITH_X_DEPTH:-24}"
server="${WITH_X_SERVER:-xvfb}"
# shellcheck source=session-lib.sh
source "$SUPPORT/session-lib.sh"
# -displayfd picks a free display number.
if [[ "$server" == dummy ]]; then
  if ! command -v Xorg >/dev/null; then echo "with-x.sh: no Xorg here: skipped" >&2; exit 77; fi
  mkdir -p "$tmp/xorg.conf.d"
  printf '%s\n' 'Section "ServerFlags"' '  Option "AutoAddDevices" "false"' '  Option "AutoAddGPU" "false"' \
    '  Option "DontVTSwitch" "true"' 'EndSection' 'Section "Device"' '  Identifier "dummy"' '  Driver "dummy"' \
    '  VideoRam 256000' 'EndSection' 'Section "Monitor"' '  Identifier "monitor"' '  HorizSync 5.0-1000.0' \
    '  VertRefresh 5.0-200.0' 'EndSection' 'Section "Screen"' '  Identifier "screen"' '  Device "dummy"' \
    '  Monitor "monitor"' "  DefaultDepth $depth" '  SubSection "Display"' "    Depth $depth" \
    '    Virtual 4096 2160' '  EndSubSection' 'EndSection' >"$tmp/xorg.conf"
  Xorg -displayfd 3 -config "$tmp/xorg.conf" -configdir "$tmp/xorg.conf.d" -logfile "$tmp/xorg.log" \
    -nolisten tcp -noreset -novtswitch -sharevts 3>"$tmp/display" >/dev/null 2>&1 &
else
  Xvfb -displayfd 3 -screen 0 "${size}x${depth}" -nolisten tcp -noreset 3>"$tmp/display" >/dev/null 2>&1 &
fi
pids+=($!)
for _ in $(seq 200); do
  [[ -s "$tmp/display" ]] && break
  kill -0 "${pids[0]}" 2>/dev/null || break
  sleep 0.05
done
if [[ ! -s "$tmp/display" ]]; then
  if [[ "$server" == dummy ]]; then echo "with-x.sh: Xorg with the dummy driver did not start: skipped" >&2; exit 77; fi
  echo "with-x.sh: the X server did not start" >&2
  exit 1
fi
export DISPLAY=":$(cat "$tmp/display")"
export XDG_RUNTIME_DIR="$tmp/run"; mkdir -m 700 -p "$XDG_RUNTIME_DIR"
export HOME="${WITH_X_HOME:-$tmp/home}"; mkdir -p "$HOME"
eval "$(dbus-launch --sh-syntax --config-file="$SUPPORT/private-bus.conf")"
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
