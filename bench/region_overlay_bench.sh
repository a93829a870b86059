#!/usr/bin/env bash
# Runs bench/region_overlay_bench.mjs on a 1920 x 1080 Xvfb of its own, in a
# network namespace of its own where the machine allows one.
# Usage: bench/region_overlay_bench.sh [runs]   (CORVANE_TEST_BUILD: build-test)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CORVANE_TEST_BUILD="${CORVANE_TEST_BUILD:-$ROOT/build-test}"
isolate=()
if command -v ip >/dev/null && unshare -n true 2>/dev/null; then
  isolate=(unshare -n sh -c 'ip link set lo up && exec "$@"' isolate)
fi
WITH_X_SIZE=1920x1080 exec "${isolate[@]}" "$ROOT/tests/support/with-x.sh" node "$ROOT/bench/region_overlay_bench.mjs" "$@"
