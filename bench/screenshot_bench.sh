#!/usr/bin/env bash
# Runs bench/screenshot_bench.cpp on a 3840 x 2160 Xvfb of its own.
# Usage: bench/screenshot_bench.sh [runs]   (CORVANE_TEST_BUILD: build-test)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${CORVANE_TEST_BUILD:-$ROOT/build-test}"
WITH_X_SIZE=3840x2160 WITH_X_TRAY=0 exec "$ROOT/tests/support/with-x.sh" "$BUILD/bench/screenshot_bench" "$@"
