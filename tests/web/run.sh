#!/usr/bin/env bash
# Page tests in Chromium against the production build of the page.
#   CVN_WEB_DIST   the built page (default build-test/web-dist; built once here when absent)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"

export CVN_WEB_DIST="$(realpath -m "${CVN_WEB_DIST:-$ROOT/build-test/web-dist}")"
if [[ ! -f "$CVN_WEB_DIST/index.html" ]]; then
  echo "[web] building the page into $CVN_WEB_DIST" >&2
  # The test build's loopback settings, as ./dev configures build-test.
  CORVANE_API_ORIGIN="${CORVANE_API_ORIGIN:-http://127.0.0.1:3000}" \
  CORVANE_RELAY_ORIGIN="${CORVANE_RELAY_ORIGIN:-ws://127.0.0.1:3001}" \
  CORVANE_SERVICE_DOMAIN="${CORVANE_SERVICE_DOMAIN:-127.0.0.1}" \
  CORVANE_UPDATE_ENDPOINT="${CORVANE_UPDATE_ENDPOINT:-http://127.0.0.1:3000/desktop/latest-{{target}}.json}" \
  CORVANE_ALLOW_LOCAL_ORIGINS="${CORVANE_ALLOW_LOCAL_ORIGINS:-1}" \
  CORVANE_STUN_URLS="${CORVANE_STUN_URLS-}" \
    npx vite build --config web/vite.config.ts --outDir "$CVN_WEB_DIST" --emptyOutDir --logLevel warn
fi

shopt -s nullglob
tests=(tests/web/*.test.mjs)
if ((${#tests[@]} == 0)); then
  echo "[web] no page tests" >&2
  exit 0
fi
exec node --test --test-concurrency=2 --test-reporter=spec "${tests[@]}"
