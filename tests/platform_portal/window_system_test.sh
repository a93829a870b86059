#!/usr/bin/env bash
# window_system_test.sh APP: in a Wayland session (tests/support/with-sway.sh)
# the application runs on the session's X server (XWayland), also where the
# desktop sets QT_QPA_PLATFORM for its own programs, unless its own setting
# CORVANE_QT_PLATFORM names another platform; without an X server it says so
# in one line and ends with a non-zero code. The session's user runs a copy
# of APP from the session's shared folder.
set -uo pipefail
app="$WITH_SWAY_SHARE/${1##*/}"
cp "$1" "$app"
fails=0
check() { if eval "$2"; then echo "ok - $1"; else echo "not ok - $1"; fails=$((fails + 1)); fi; }

# Starts: environment, what the start must say (one line) or "x11" (it runs on XWayland).
cases=(
  "env -u DISPLAY|no X server is set"
  "env -u DISPLAY QT_QPA_PLATFORM=wayland|no X server is set"
  "env DISPLAY=:97|the X server :97 cannot be reached"
  "env CORVANE_QT_PLATFORM=cvn-none|Could not find the Qt platform plugin \"cvn-none\""
  "env|x11"
  "env QT_QPA_PLATFORM=wayland|x11"
)
for case in "${cases[@]}"; do
  start="${case%%|*}"
  want="${case#*|}"
  if [[ "$want" != x11 ]]; then
    # shellcheck disable=SC2086 # the start's words
    err=$(timeout 30 $WITH_SWAY_RUN $start "$app" 2>&1 >/dev/null); rc=$?
    check "$start: ends with a non-zero code and says \"$want\"" '[[ $rc -ne 0 && "$err" == *"$want"* ]]'
    [[ "$start" == *CORVANE_QT_PLATFORM* ]] ||
      check "$start: in one line" '[[ $(printf "%s\n" "$err" | wc -l) -eq 1 ]]'
    continue
  fi
  # With an X server: the application's connection shows on XWayland.
  # shellcheck disable=SC2086 # the start's words
  $WITH_SWAY_RUN $start QTWEBENGINE_DISABLE_SANDBOX=1 "$app" >"$WITH_SWAY_LOGS/app.log" 2>&1 &
  app_pid=$!
  on_x=no
  for _ in $(seq 300); do
    if $WITH_SWAY_RUN xwininfo -root -tree 2>/dev/null | grep -q 'Qt Selection Owner for corvane-desktop'; then on_x=yes; break; fi
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  check "$start (WAYLAND_DISPLAY set): the application runs on XWayland" '[[ $on_x == yes ]]'
  kill "$app_pid" 2>/dev/null
  wait "$app_pid" 2>/dev/null
  # The next start must not find this one's window.
  gone=no
  for _ in $(seq 100); do
    $WITH_SWAY_RUN xwininfo -root -tree 2>/dev/null | grep -q 'Qt Selection Owner for corvane-desktop' || { gone=yes; break; }
    sleep 0.1
  done
  check "$start: ends when told" '[[ $gone == yes ]]'
  [[ $on_x == yes ]] || cat "$WITH_SWAY_LOGS/app.log" >&2
done
[[ $fails -eq 0 ]]
