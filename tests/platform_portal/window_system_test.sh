#!/usr/bin/env bash
# window_system_test.sh APP: in a Wayland session (tests/support/with-sway.sh)
# the application runs on the session's X server (XWayland) unless the user
# chose a Qt platform; without an X server it says so in one line and ends
# with a non-zero code.
set -uo pipefail
app="$1"
fails=0
check() { if eval "$2"; then echo "ok - $1"; else echo "not ok - $1"; fails=$((fails + 1)); fi; }

err=$($WITH_SWAY_RUN env -u DISPLAY "$app" 2>&1 >/dev/null); rc=$?
check "no X server: a non-zero exit" '[[ $rc -ne 0 ]]'
check "no X server: one line that says so" '[[ $(printf "%s\n" "$err" | wc -l) -eq 1 && "$err" == *XWayland* ]]'
err=$($WITH_SWAY_RUN env DISPLAY=:97 "$app" 2>&1 >/dev/null); rc=$?
check "an X server that does not answer: a non-zero exit and one line" \
  '[[ $rc -ne 0 && $(printf "%s\n" "$err" | wc -l) -eq 1 && "$err" == *":97 cannot be reached"* ]]'

# With an X server: the application's connection shows on XWayland.
$WITH_SWAY_RUN env QTWEBENGINE_DISABLE_SANDBOX=1 "$app" >"$WITH_SWAY_LOGS/app.log" 2>&1 &
app_pid=$!
on_x=no
for _ in $(seq 300); do
  if $WITH_SWAY_RUN xwininfo -root -tree 2>/dev/null | grep -q 'Qt Selection Owner for corvane-desktop'; then on_x=yes; break; fi
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
check "WAYLAND_DISPLAY set, QT_QPA_PLATFORM unset: the application runs on XWayland" '[[ $on_x == yes ]]'
kill "$app_pid" 2>/dev/null
wait "$app_pid" 2>/dev/null
[[ $fails -eq 0 ]] || { cat "$WITH_SWAY_LOGS/app.log" >&2; exit 1; }
