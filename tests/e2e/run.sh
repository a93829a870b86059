#!/usr/bin/env bash
# The application end to end: every tests/e2e/*.test.mjs runs on a display
# of its own (tests/support/with-x.sh), so launches never meet across files;
# files named *-notray.test.mjs get a display without a tray host, files
# named *-dummy.test.mjs Xorg with the dummy driver (several monitors; such a
# file is skipped where that server cannot start). A file whose first line is
# "// needs: pulse keyring" (either or both) also gets a private PulseAudio
# server (tests/support/with-pulse.sh) and an unlocked gnome-keyring
# (with-keyring.sh); "display WxH" there gives the file a screen of that size
# (default 1920x1080). Files named *-wayland.test.mjs run in a headless
# Wayland session instead (tests/support/with-sway.sh) with the desktop
# portal and its stand-in screen-cast backend; skipped where it cannot start.
# "// needs: scale N" there scales that session's output by N.
# CORVANE_TEST_BUILD (default build-test) holds corvane-desktop and the
# framework's test host.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
export CORVANE_TEST_BUILD="${CORVANE_TEST_BUILD:-$ROOT/build-test}"
# Each file in a network namespace of its own where this machine allows one:
# the application's single-instance socket is one per namespace, so a launch
# here never meets a running instance outside (a developer's, another run's),
# and the traffic stays on loopback.
isolate=()
if command -v ip >/dev/null && unshare -n true 2>/dev/null; then
  isolate=(unshare -n sh -c 'ip link set lo up && exec "$@"' isolate)
fi
passed=0
failed=0
for file in tests/e2e/*.test.mjs; do
  echo "# e2e: $file"
  tray=1
  [[ "$file" == *-notray.test.mjs ]] && tray=0  # a display without a tray host
  wrappers=()
  needs=$(head -n1 "$file")
  [[ "$needs" == "// needs:"*pulse* ]] && wrappers+=(tests/support/with-pulse.sh)
  [[ "$needs" == "// needs:"*keyring* ]] && wrappers+=(tests/support/with-keyring.sh)
  server=xvfb
  [[ "$file" == *-dummy.test.mjs ]] && server=dummy
  size=1920x1080
  [[ "$needs" =~ ^//\ needs:.*display\ ([0-9]+x[0-9]+) ]] && size=${BASH_REMATCH[1]}
  run_file() {
    if [[ "$file" == *-wayland.test.mjs ]]; then
      scale=1
      [[ "$needs" =~ ^//\ needs:.*scale\ ([0-9]+) ]] && scale=${BASH_REMATCH[1]}
      WITH_SWAY_PORTAL="$ROOT/tests/platform_portal/portals" WITH_SWAY_SCALE=$scale \
        WITH_SWAY_BACKEND="$CORVANE_TEST_BUILD/cvn_portal_stand_in 1600 900 $scale" \
        WITH_SWAY_BACKEND_NAME=org.freedesktop.impl.portal.desktop.cvntest \
        timeout 300 "${isolate[@]}" tests/support/with-sway.sh node --test "$file"
      return
    fi
    WITH_X_SIZE=$size WITH_X_SERVER=$server WITH_X_TRAY=$tray timeout 300 "${isolate[@]}" tests/support/with-x.sh "${wrappers[@]}" node --test "$file"
  }
  out=$(mktemp)
  run_file >"$out" 2>&1
  rc=$?
  if [[ $rc -ne 0 && $rc -ne 77 ]]; then
    # A real X server and window manager under a busy machine: a file that fails
    # runs once more, on a fresh display. Its first run is shown in full, its
    # counts renamed so that only the second run counts; a pass there is named.
    sed -E 's/^(#|ℹ) (pass|fail) /\1 first run: \2 /' "$out"
    echo "# e2e: $file failed; running it once more"
    run_file >"$out" 2>&1
    rc=$?
    [[ $rc -eq 0 ]] && echo "# e2e FLAKY: $file passed only when run again"
  fi
  cat "$out"
  rm -f "$out"
  if [[ $rc -eq 0 ]]; then
    passed=$((passed + 1))
  elif [[ $rc -eq 77 ]]; then
    echo "# e2e skipped: $file (its display server cannot start here)"
  else
    failed=$((failed + 1))
    echo "# e2e FAILED: $file"
  fi
done
echo "e2e: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
