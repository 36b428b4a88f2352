#!/usr/bin/env bash
# RATIO page_redraw_200: a status poll's redraw of the page's folder table of
# 200 folders with one folder's progress changed, against setting the same
# rows' escaped markup once through one innerHTML, in headless Chromium with
# the page served by the release build's page test server.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
server="$BUILD_DIR/apps/desktop/ui_tests/page_test_server"
if [ ! -x "$server" ]; then
  echo "# $server is not built" >&2
  exit 1
fi
if ! command -v node >/dev/null || [ ! -x /usr/bin/chromium ] || [ ! -d "$root/apps/desktop/ui_tests/node_modules/playwright-core" ]; then
  echo "# node, chromium or playwright-core missing: run scripts/install-deps" >&2
  exit 1
fi
TERVOX_PAGE_SERVER="$server" node "$root/bench/page/redraw.mjs"
