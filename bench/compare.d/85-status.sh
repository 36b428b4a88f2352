#!/usr/bin/env bash
# The page's status poll: one `sync_runtime_status` and one `sync_jobs`
# through the command dispatcher over an index of 20 jobs and 100,000 files
# while the first job uploads, against a plain prepared-statement read of the
# rows those answers are built from, on a connection of its own
# (`status_poll_compare`, 2,000 polls, best of 7 on both sides).
# Needs BUILD_DIR (the release build) and WORK_DIR (scratch space).
set -euo pipefail
: "${BUILD_DIR:?BUILD_DIR must name the release build}"
: "${WORK_DIR:?WORK_DIR must name a scratch folder}"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/timing.bash"

bin="$BUILD_DIR/bench/commands/status_poll_compare"
if [[ ! -x "$bin" ]]; then
  echo "# status: $bin not built" >&2
  exit 1
fi
mkdir -p "$WORK_DIR"
read -r _ files polls ours ref status jobs < <("$bin" "$WORK_DIR")
echo "# status: $polls polls over $files files: through the dispatcher ${ours} ms (sync_runtime_status alone ${status} ms, sync_jobs alone ${jobs} ms), plain reads ${ref} ms (best of 7)"
awk -v a="$ours" -v b="$ref" 'BEGIN { if (b <= 0) b = 1; printf "RATIO status_poll_100k %.2f\n", a / b }'

# What the poll costs a user: the program signed in to the standalone service
# double with its window open and idle (the page polls the queue every 500 ms
# and the backup every 3 s), its CPU time over 60 s, its own and with
# WebKit's processes (its process group), in an Xvfb session with software
# rendering and a private session bus and keyring.
for tool in apps/desktop/entry/tervox-sync testing/fake_service/tervox-fake-service \
            testing/webview_probe/libtervox_webview_probe.so; do
  if [[ ! -e "$BUILD_DIR/$tool" ]]; then
    echo "# status: $BUILD_DIR/$tool not built" >&2
    exit 1
  fi
done
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cat >"$WORK_DIR/sign_in.js" <<'SCRIPT'
  const status = await window.tervoxInvoke('session_status');
  if (status.signed_in) {
    probe('ready', status.email);
  } else {
    await window.tervoxInvoke('login', { request: { email: 'demo@tervox.test', password: 'demo-password' } });
    location.reload();
  }
SCRIPT
cat >"$WORK_DIR/idle.sh" <<'IDLE'
set -euo pipefail
# CPU clock ticks of every process in process group $1.
group_ticks() {
  local total=0 stat
  for stat in /proc/[0-9]*/stat; do
    read -r -a f < <(sed 's/^.*) //' "$stat" 2>/dev/null) || continue
    # After the command name: state ppid pgrp ... utime (12th) stime (13th).
    [[ "${f[2]:-}" == "$1" ]] && total=$((total + f[11] + f[12]))
  done
  echo "$total"
}
own_ticks() { read -r -a f < <(sed 's/^.*) //' "/proc/$1/stat"); echo $((f[11] + f[12])); }

source "$LIB/service_double.bash"
trap 'kill "${service:-}" 2>/dev/null || true; [[ -n "${app:-}" ]] && kill -- "-$app" 2>/dev/null || true' EXIT
start_service_double status
mkdir -p "$WORK_DIR/home"
# The probe leaves LD_PRELOAD at load, so it is set by `env` after setsid:
# only the program loads it.
XDG_DATA_HOME="$WORK_DIR/home" TERVOX_SERVICE_URL="$url" TERVOX_CA_FILE="$ca" TERVOX_PROBE_MODE=script \
  TERVOX_PROBE_OUT="$WORK_DIR/probe.out" TERVOX_PROBE_SCRIPT="$WORK_DIR/sign_in.js" \
  setsid env LD_PRELOAD="$BUILD_DIR/testing/webview_probe/libtervox_webview_probe.so" \
  "$BUILD_DIR/apps/desktop/entry/tervox-sync" >/dev/null 2>"$WORK_DIR/app.err" &
app=$!
for _ in $(seq 1200); do grep -q '^ready ' "$WORK_DIR/probe.out" 2>/dev/null && break; sleep 0.05; done
if ! grep -q '^ready ' "$WORK_DIR/probe.out" 2>/dev/null; then
  echo "# status: the program did not sign in; its errors:" >&2
  cat "$WORK_DIR/app.err" >&2
  exit 1
fi
sleep 5
hz=$(getconf CLK_TCK)
own0=$(own_ticks "$app"); all0=$(group_ticks "$app")
sleep 60
own1=$(own_ticks "$app"); all1=$(group_ticks "$app")
echo "# status: window open and idle, signed in, 60 s: tervox-sync $(((own1 - own0) * 1000 / hz)) ms of CPU, $(((all1 - all0) * 1000 / hz)) ms with WebKit's processes"
IDLE
BUILD_DIR="$BUILD_DIR" WORK_DIR="$WORK_DIR" LIB="$here/../lib" \
  sh "$here/../../testing/desktop_session/run_in_desktop_session.sh" bash "$WORK_DIR/idle.sh" 2> >(grep -v -e '^dbus-daemon' -e 'SpiRegistry' >&2)
