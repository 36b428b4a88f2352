#!/usr/bin/env bash
# The desktop program's start against a bare WebKitGTK window program
# (bench/shell/bare_webview) that loads a blank page from the same kind of
# custom scheme and answers one script message: from the exec to the first
# answer the page receives (for tervox-sync its first `app_version`), as the
# preloaded webview probe records it. Both run in one Xvfb session with
# software rendering and a private session bus and keyring, best of 5,
# interleaved, after one start of each that warms the caches and makes the
# program's profile. Then the resident memory of each, idle, 10 s after
# start: the program's own and with WebKit's processes.
# Needs BUILD_DIR (the release build) and WORK_DIR (scratch space).
set -euo pipefail
: "${BUILD_DIR:?BUILD_DIR must name the release build}"
: "${WORK_DIR:?WORK_DIR must name a scratch folder}"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../lib/desktop_section.bash"

for tool in apps/desktop/entry/tervox-sync bench/shell/bare_webview bench/shell/app_start_timer \
            testing/webview_probe/libtervox_webview_probe.so; do
  if [[ ! -e "$BUILD_DIR/$tool" ]]; then
    echo "# app-start: $BUILD_DIR/$tool not built" >&2
    exit 1
  fi
done

cat >"$WORK_DIR/measure.sh" <<'MEASURE'
set -euo pipefail
source "$LIB/timing.bash"
timer="$BUILD_DIR/bench/shell/app_start_timer"
probe="$BUILD_DIR/testing/webview_probe/libtervox_webview_probe.so"
ours=("$BUILD_DIR/apps/desktop/entry/tervox-sync")
bare=("$BUILD_DIR/bench/shell/bare_webview" "$WORK_DIR/bare")
"$timer" time "$probe" -- "${ours[@]}" >/dev/null
"$timer" time "$probe" -- "${bare[@]}" >/dev/null
best_ours="" best_bare=""
for _ in 1 2 3 4 5; do
  best_ours=$(min "$best_ours" "$("$timer" time "$probe" -- "${ours[@]}")")
  best_bare=$(min "$best_bare" "$("$timer" time "$probe" -- "${bare[@]}")")
done
read -r ours_own ours_all < <("$timer" rss 10 -- "${ours[@]}")
read -r bare_own bare_all < <("$timer" rss 10 -- "${bare[@]}")
echo "# app-start: exec to the first answer: tervox-sync ${best_ours} ms, bare WebKitGTK window ${best_bare} ms (best of 5, Xvfb, software rendering)"
echo "# app-start: idle resident memory 10 s after start: tervox-sync $((ours_own / 1024)) MiB ($((ours_all / 1024)) MiB with WebKit's processes), bare window $((bare_own / 1024)) MiB ($((bare_all / 1024)) MiB with WebKit's processes)"
ratio app_start_ready "$best_ours" "$best_bare"
MEASURE

LIB="$here/../lib" desktop_section "$WORK_DIR/measure.sh"
