#!/usr/bin/env bash
# What the desktop program costs while nothing happens: the processor time
# (user + system) of tervox-sync and of WebKit's web and network processes
# below it over 60 s, signed in to the standalone service double with 200
# folders and nothing changing (the page polls the queue every 500 ms and
# the backup every 3 s), its window shown, against the same for the bare
# WebKitGTK window of bench/shell/bare_webview showing a blank page. Beside
# it the same with both windows hidden (closed to the tray), and the
# program's sign-in screen, which does not poll, against the bare window
# shown. Every figure is taken by bench/shell/idle_cpu 5 s after the page
# reported it was ready, one program at a time, in one Xvfb session with
# software rendering and a private session bus and keyring.
# Needs BUILD_DIR (the release build) and WORK_DIR (scratch space);
# IDLE_SECONDS, when set, measures that many seconds in place of 60.
set -euo pipefail
: "${BUILD_DIR:?BUILD_DIR must name the release build}"
: "${WORK_DIR:?WORK_DIR must name a scratch folder}"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../lib/desktop_section.bash"

for tool in apps/desktop/entry/tervox-sync testing/fake_service/tervox-fake-service bench/shell/bare_webview \
            bench/shell/idle_cpu testing/webview_probe/libtervox_webview_probe.so; do
  if [[ ! -e "$BUILD_DIR/$tool" ]]; then
    echo "# idle: $BUILD_DIR/$tool not built" >&2
    exit 1
  fi
done

# The program's page: signs in and adds the folders once, then reports how
# many folders it shows. The bare window's page: reports at once.
mkdir -p "$WORK_DIR/folders"
cat >"$WORK_DIR/signed_in.js" <<SCRIPT
  const session = await window.tervoxInvoke('session_status');
  if (session.signed_in) {
    const jobs = await window.tervoxInvoke('sync_jobs');
    probe('ready', jobs.length);
  } else {
    await window.tervoxInvoke('login', { request: { email: 'demo@tervox.test', password: 'demo-password' } });
    for (let i = 0; i < 200; i += 1) {
      const answer = await window.tervoxInvoke('add_job', {
        request: { id: crypto.randomUUID(), device_id: 'local-device', local_path: '$WORK_DIR/folders/f' + i,
                   mode: 'archive', encryption: 'plain' },
      });
      await window.tervoxInvoke('provision_sync_job', { jobId: answer.job_id });
    }
    location.reload();
  }
SCRIPT
echo "probe('ready', null);" >"$WORK_DIR/at_once.js"
for i in $(seq 0 199); do mkdir -p "$WORK_DIR/folders/f$i"; done

cat >"$WORK_DIR/measure.sh" <<'MEASURE'
set -euo pipefail
seconds=${IDLE_SECONDS:-60}
meter="$BUILD_DIR/bench/shell/idle_cpu"
ours="$BUILD_DIR/apps/desktop/entry/tervox-sync"
bare="$BUILD_DIR/bench/shell/bare_webview"

source "$LIB/service_double.bash"
trap 'kill "${service:-}" 2>/dev/null || true' EXIT
start_service_double idle

# idle NAME PROFILE SCRIPT shown|hidden PROGRAM...: "<own ms> <all ms>", and
# the page's "ready" detail in $WORK_DIR/NAME.ready.
idle() {
  local name=$1 profile=$2 script=$3 shown=$4
  shift 4
  rm -f "$WORK_DIR/$name.probe"
  XDG_DATA_HOME="$WORK_DIR/$profile" TERVOX_SERVICE_URL="$url" TERVOX_CA_FILE="$ca" \
    TERVOX_PROBE_MODE=script TERVOX_PROBE_SCRIPT="$WORK_DIR/$script" \
    "$meter" "$BUILD_DIR/testing/webview_probe/libtervox_webview_probe.so" "$WORK_DIR/$name.probe" "$seconds" \
    "$shown" -- "$@" || return 1
  awk '$1 == "ready" { print $2 }' "$WORK_DIR/$name.probe" >"$WORK_DIR/$name.ready"
}

# An idle that fails ends the section here (set -e).
signin=$(idle signin signin-home at_once.js shown "$ours")
shown=$(idle shown home signed_in.js shown "$ours")
hidden=$(idle hidden home signed_in.js hidden "$ours")
bare_shown=$(idle bare bare-home at_once.js shown "$bare" "$WORK_DIR/bare")
bare_hidden=$(idle bare_hidden bare-home at_once.js hidden "$bare" "$WORK_DIR/bare")
read -r signin_own signin_all <<<"$signin"
read -r shown_own shown_all <<<"$shown"
read -r hidden_own hidden_all <<<"$hidden"
bare_shown=${bare_shown#* }
bare_hidden=${bare_hidden#* }
for name in shown hidden; do
  if [[ "$(cat "$WORK_DIR/$name.ready")" != 200 ]]; then
    echo "# idle: the page showed $(cat "$WORK_DIR/$name.ready") folders instead of 200" >&2
    exit 1
  fi
done

ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) b = 1; printf "%.2f", a / b }'; }
echo "# idle: ${seconds} s, signed in, 200 folders, window shown: tervox-sync ${shown_own} ms of CPU, ${shown_all} ms with WebKit's processes; bare WebKitGTK window ${bare_shown} ms with its processes"
echo "# idle: window hidden: tervox-sync ${hidden_own} ms, ${hidden_all} ms with WebKit's processes; bare window hidden ${bare_hidden} ms (ratio $(ratio_of "$hidden_all" "$bare_hidden"))"
echo "# idle: sign-in screen, window shown: tervox-sync ${signin_own} ms, ${signin_all} ms with WebKit's processes (ratio $(ratio_of "$signin_all" "$bare_shown") over the bare window shown)"
echo "RATIO idle_cpu_signed_in $(ratio_of "$shown_all" "$bare_shown")"
MEASURE

LIB="$here/../lib" desktop_section "$WORK_DIR/measure.sh"
