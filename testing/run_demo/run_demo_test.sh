#!/usr/bin/env bash
# The README's run command, scripts/run, as a user meets it, through the real
# script against programs already built (TERVOX_RUN_TEST_BUILD) with a demo
# folder of the test's own (TERVOX_RUN_TEST_DEMO):
#
#   run_demo_test.sh BUILD_DIR usage        unknown options: the usage, code 2,
#                                           nothing made
#   run_demo_test.sh BUILD_DIR elsewhere    started from another folder it
#                                           reaches the signed-in window; a
#                                           SIGTERM ends all of it and leaves
#                                           nothing in TMPDIR
#   run_demo_test.sh BUILD_DIR one-at-a-time  a second start while a first
#                                           syncs a folder is refused and the
#                                           first goes on; the next run is a
#                                           fresh demo, announced, where the
#                                           same folder syncs again
#   run_demo_test.sh BUILD_DIR desktop CLOSE_DIALOG
#                                           (inside run_in_desktop_session.sh)
#                                           the user's keyring entries of a
#                                           real installation, every file of
#                                           the user's home and every property
#                                           of the display's root window (the
#                                           user's accessibility bus, during
#                                           the demo too) are the same after a
#                                           demo sign-in, the folder dialog
#                                           (closed by CLOSE_DIALOG,
#                                           run-demo-close-dialog) and a sync
#
# Every wait is for an event (a line of the page's log, a file, a process's
# end); the bound of each is only a hang detector.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR usage|elsewhere|one-at-a-time|desktop CLOSE_DIALOG" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
case_name=$2
here=$(cd "$(dirname "$0")" && pwd)
script=$(cd "$here/../../scripts" && pwd)/run
service_name=com.tervox.drive.pilot

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tervox-run-test.XXXXXX")
runs=()
cleanup() {
  local pid
  for pid in "${runs[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${runs[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  local file
  for file in "$scratch"/*.out "$scratch"/*.err "$scratch"/demo*/page.log "$scratch"/demo*/service.log; do
    [ -f "$file" ] || continue
    echo "--- $file" >&2
    tail -n 40 "$file" >&2
  done
  exit 1
}

# The programs of the sanitizer build, the probe preloaded into one of them.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:verify_asan_link_order=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TERVOX_RUN_TEST_BUILD=$build
hang=3000  # tenths of a second: a hang detector, never a guess of speed

# Waits until `condition` (a command) holds while process `pid` lives.
wait_until() {
  local pid=$1 what=$2
  shift 2
  local tries=0
  until "$@"; do
    kill -0 "$pid" 2>/dev/null || fail "the run ended before: $what"
    tries=$((tries + 1))
    [ "$tries" -le "$hang" ] || fail "no sign of: $what"
    sleep 0.1
  done
}
# Waits for process `pid`, a child of this shell, to end and puts its exit
# code in ended_with; fails when it still runs at the hang detector.
end_of() {
  local pid=$1 tries=0
  while kill -0 "$pid" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -le "$hang" ] || return 1
    sleep 0.1
  done
  ended_with=0
  wait "$pid" || ended_with=$?
}
page_says() { grep -q "^$2 " "$1/page.log" 2>/dev/null; }
stored_somewhere() { grep -rqF "$2" "$1/service/storage" 2>/dev/null; }

# Starts scripts/run as `name` with demo folder `demo` and page script
# `page_script` (may be empty), from the current folder, by `how` (a path).
start_run() {
  local name=$1 demo=$2 page_script=$3 how=$4
  TERVOX_RUN_TEST_DEMO=$demo TERVOX_RUN_TEST_SCRIPT=$page_script \
    "$how" > "$scratch/$name.out" 2> "$scratch/$name.err" &
  last_run=$!
  runs+=("$last_run")
}

# Ends a run as Ctrl+C would (SIGTERM to the script) and checks that nothing
# it started is left: no process of its demo and nothing in its folders'
# sockets.
stop_run() {
  local pid=$1 demo=$2 proc
  kill -TERM "$pid"
  wait "$pid" || true
  for proc in /proc/[0-9]*; do
    { tr '\0' '\n' <"$proc/environ"; } 2>/dev/null | grep -qxF "XDG_DATA_HOME=$demo/data" || continue
    [ "$(cut -d' ' -f3 "$proc/stat" 2>/dev/null)" = Z ] && continue
    fail "a process of the demo is left after the stop: $(tr '\0' ' ' <"$proc/cmdline" 2>/dev/null)"
  done
}

# A page script: once the folder exists, it is added as a user adds one and
# its sync started; the page then reports "folder_added".
folder_script() {
  local folder=$1 file=$2
  cat > "$file" <<JS
const call = (cmd, ...args) => window.tervoxInvoke(cmd, ...args);
probe('jobs', { jobs: await call('sync_jobs') });
const id = crypto.randomUUID();
let added = null;
while (!added) {
  try {
    added = await call('add_job', { request: { id, device_id: 'local-device', local_path: '$folder',
      mode: 'mirror', encryption: 'plain' } });
  } catch (error) {
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}
await call('provision_sync_job', { jobId: added.job_id });
await call('start_sync_sequence', { jobId: added.job_id, orderedJobIds: [added.job_id] });
probe('folder_added', { job: added.job_id });
JS
}

case "$case_name" in
  usage)
    for args in "--bogus" "--help" "-h" "extra" "--in-session yes"; do
      demo=$scratch/demo-usage
      # shellcheck disable=SC2086
      TERVOX_RUN_TEST_DEMO=$demo "$script" $args > "$scratch/usage.out" 2> "$scratch/usage.err" &
      call=$!
      runs+=("$call")
      # Refused, it ends; taken for a start, it says so first.
      started_or_ended() { ! kill -0 "$call" 2>/dev/null || [ -s "$scratch/usage.out" ]; }
      wait_until "$$" "the end of '$args'" started_or_ended
      [ ! -s "$scratch/usage.out" ] || fail "'$args' started something: $(cat "$scratch/usage.out")"
      end_of "$call" || fail "'$args' still runs"
      [ "$ended_with" -eq 2 ] || fail "'$args' ended with $ended_with, not 2"
      grep -q '^usage: ' "$scratch/usage.err" || fail "'$args' printed no usage"
      [ ! -e "$demo" ] || fail "'$args' made the demo folder"
    done
    ;;

  elsewhere)
    demo=$scratch/demo
    mkdir -p "$scratch/elsewhere" "$scratch/tmp"
    unset DISPLAY WAYLAND_DISPLAY
    # Called as clone/scripts/run from the folder above the clone.
    ln -s "$(dirname "$(dirname "$script")")" "$scratch/elsewhere/clone"
    cd "$scratch/elsewhere"
    TMPDIR=$scratch/tmp start_run first "$demo" "" clone/scripts/run
    run=$last_run
    wait_until "$run" "the demo sign-in" page_says "$demo" signed_in
    # The screenshot after the sign-in: a PNG written whole after the line.
    marker=$scratch/signed-in.mark
    touch "$marker"
    newer_png() { [ "$demo/window.png" -nt "$marker" ] && [ "$(head -c 8 "$demo/window.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]; }
    wait_until "$run" "a window.png after the sign-in" newer_png
    grep -q 'No display: the application runs under Xvfb' "$scratch/first.out" || fail "the headless road was not announced"
    stop_run "$run" "$demo"
    leftovers=$(ls -A "$scratch/tmp")
    [ -z "$leftovers" ] || fail "left in TMPDIR after the stop: $leftovers"
    # Kept for a look, where the desktop tests keep their screenshots.
    if [ -n "${TERVOX_RUN_TEST_ARTIFACTS:-}" ]; then
      mkdir -p "$TERVOX_RUN_TEST_ARTIFACTS"
      cp "$demo/window.png" "$TERVOX_RUN_TEST_ARTIFACTS/run-demo-signed-in.png"
    fi
    ;;

  one-at-a-time)
    demo=$scratch/demo
    folder=$scratch/folder
    unset DISPLAY WAYLAND_DISPLAY
    folder_script "$folder" "$scratch/folder.js"
    start_run first "$demo" "$scratch/folder.js" "$script"
    first=$last_run
    wait_until "$first" "the demo sign-in" page_says "$demo" signed_in
    mkdir -p "$folder/sub"
    marker=first-run-$RANDOM$RANDOM-contents
    printf '%s\n' "$marker" > "$folder/sub/a.txt"
    for i in $(seq 1 40); do head -c 65536 /dev/urandom > "$folder/sub/b$i.bin"; done
    wait_until "$first" "the folder added" page_says "$demo" folder_added
    before=$(cd "$demo/service" && sha256sum ca.pem server.pem server-key.pem https_port)

    # The second start, while the first syncs that folder.
    start_run second "$demo" "" "$script"
    second=$last_run
    # Refused, it ends; not refused, it starts a demo and says so first.
    started_or_ended() { ! kill -0 "$second" 2>/dev/null || [ -s "$scratch/second.out" ]; }
    wait_until "$first" "the second run's end" started_or_ended
    [ ! -s "$scratch/second.out" ] || fail "the second run started a demo: $(cat "$scratch/second.out")"
    end_of "$second" || fail "the second run is still running"
    code=$ended_with
    [ "$code" -ne 0 ] || fail "the second run ended with code 0"
    grep -q 'a demo already runs from' "$scratch/second.err" || fail "the second run said no why"
    [ "$(cd "$demo/service" && sha256sum ca.pem server.pem server-key.pem https_port)" = "$before" ] ||
      fail "the second run changed the first's service files"
    # The first goes on: the folder's file arrives at the double.
    wait_until "$first" "the folder's file at the double" stored_somewhere "$demo" "$marker"
    stop_run "$first" "$demo"

    # The next run is a fresh demo, says so, and the same folder syncs again.
    start_run next "$demo" "$scratch/folder.js" "$script"
    next=$last_run
    # Announced once the last run's files are gone (its page.log with them).
    wait_until "$next" "the fresh demo announced" grep -q '^A fresh demo' "$scratch/next.out"
    wait_until "$next" "the folders of the new profile" page_says "$demo" jobs
    grep '^jobs ' "$demo/page.log" | grep -qF "$folder" && fail "the fresh profile still had the folder"
    wait_until "$next" "the folder added again" page_says "$demo" folder_added
    wait_until "$next" "the folder's file at the double again" stored_somewhere "$demo" "$marker"
    stop_run "$next" "$demo"
    ;;

  desktop)
    # The user's own session: this display, this bus, this unlocked keyring
    # holding a real installation's entries, and this home.
    [ -n "${DISPLAY:-}" ] || fail "no display: run it inside run_in_desktop_session.sh"
    # The user's accessibility bus, started as a desktop session starts it:
    # its launcher, asked on the session bus, puts the bus's address on the
    # display's root window (AT_SPI_BUS) before it answers; the user's screen
    # reader and programs find the bus there.
    gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress \
      > /dev/null || fail "the session's accessibility bus did not start"
    user_a11y_bus=$(xprop -root AT_SPI_BUS)
    case $user_a11y_bus in
      'AT_SPI_BUS(STRING) = "unix:'*) ;;
      *) fail "the session's accessibility bus is not on the display: $user_a11y_bus" ;;
    esac
    same_a11y_bus() {
      local now
      now=$(xprop -root AT_SPI_BUS)
      [ "$now" = "$user_a11y_bus" ] || fail "$1: the display names another accessibility bus: $now"
    }
    # Every property of the display's root window, one a line (a value that
    # xprop continues on further lines joined to its first).
    display_state() {
      xprop -root | awk '/^[^ \t]/ { if (NR > 1) print line; line = $0; next } { line = line "\\n" $0 }
                         END { if (NR > 0) print line }' | sort
    }
    entries="session master-key-owner master-key device-public-id"
    for entry in $entries; do
      printf 'real installation %s %s' "$entry" "$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')" |
        secret-tool store --label="Tervox Sync ($entry)" xdg:schema "$service_name" entry "$entry"
    done
    keyring_state() {
      local entry
      for entry in $entries; do
        printf '%s=' "$entry"
        secret-tool lookup xdg:schema "$service_name" entry "$entry" | od -An -tx1 | tr -d ' \n'
        echo
      done
      secret-tool search --all xdg:schema "$service_name" 2>&1
    }
    mkdir -p "$HOME/.config/gtk-3.0" "$HOME/.local/share" "$HOME/.cache" "$HOME/Documents"
    echo "file:///home/user/Documents" > "$HOME/.config/gtk-3.0/bookmarks"
    echo "a document of the user's" > "$HOME/Documents/notes.txt"
    home_state() {
      local dir
      for dir in "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"; do
        (cd "$dir" && find . -printf '%p %y %s %m %T@\n' | sort && find . -type f -exec sha256sum {} + | sort)
      done
    }
    keyring_before=$(keyring_state)
    home_before=$(home_state)
    display_before=$(display_state)

    demo=$scratch/demo
    folder=$scratch/folder
    mkdir -p "$folder"
    marker=desktop-run-$RANDOM$RANDOM-contents
    printf '%s\n' "$marker" > "$folder/a.txt"
    close_dialog=${3:?the desktop case needs run-demo-close-dialog}
    # GTK's folder dialog keeps its settings and bookmarks where the XDG
    # folders say: it is opened and closed once.
    cat > "$scratch/desktop.js" <<'JS'
const chosen = window.tervoxInvoke('choose_folder');
probe('dialog_open', null);
probe('chosen', await chosen);
JS
    folder_script "$folder" "$scratch/folder.js"
    cat "$scratch/folder.js" >> "$scratch/desktop.js"
    start_run first "$demo" "$scratch/desktop.js" "$script"
    run=$last_run
    wait_until "$run" "the demo sign-in" page_says "$demo" signed_in
    grep -q 'The window opens on this display' "$scratch/first.out" || fail "the desktop road was not taken"
    # The web view has asked for its accessibility bus by now.
    same_a11y_bus "after the sign-in"
    wait_until "$run" "the folder dialog" page_says "$demo" dialog_open
    app_pid=
    for proc in /proc/[0-9]*; do
      [ "$(cat "$proc/comm" 2>/dev/null)" = tervox-sync ] || continue
      { tr '\0' '\n' <"$proc/environ"; } 2>/dev/null | grep -qxF "XDG_DATA_HOME=$demo/data" || continue
      app_pid=${proc#/proc/}
    done
    [ -n "$app_pid" ] || fail "no application of the demo found"
    "$close_dialog" "$app_pid" || fail "the folder dialog did not show"
    wait_until "$run" "the folder dialog closed" page_says "$demo" chosen
    wait_until "$run" "the folder's file at the double" stored_somewhere "$demo" "$marker"
    # The demo's own secrets are in its own keyring, not in the user's.
    [ "$(keyring_state)" = "$keyring_before" ] || fail "the user's keyring changed during the demo"
    same_a11y_bus "after the sync"
    stop_run "$run" "$demo"

    keyring_after=$(keyring_state)
    [ "$keyring_after" = "$keyring_before" ] ||
      fail "the user's keyring changed: $(diff <(echo "$keyring_before") <(echo "$keyring_after"))"
    home_after=$(home_state)
    [ "$home_after" = "$home_before" ] ||
      fail "the user's home changed: $(diff <(echo "$home_before") <(echo "$home_after"))"
    same_a11y_bus "after the demo"
    display_after=$(display_state)
    # GDK_VISUALS is GTK's cache of the display's GL visuals, which the first
    # GTK program on a display writes: a desktop has it long before, this
    # test's display (an Xvfb with no window manager, whose only property of
    # its own is _XKB_RULES_NAMES) gets it from the demo's window. Any other
    # change, and a change of an existing GDK_VISUALS, is the demo's.
    if ! grep -q '^GDK_VISUALS(' <<< "$display_before"; then
      display_after=$(sed '/^GDK_VISUALS(/d' <<< "$display_after")
    fi
    [ "$display_after" = "$display_before" ] ||
      fail "the display's properties changed: $(diff <(echo "$display_before") <(echo "$display_after"))"
    ;;

  *)
    echo "usage: $0 BUILD_DIR usage|elsewhere|one-at-a-time|desktop CLOSE_DIALOG" >&2
    exit 2
    ;;
esac
echo "ok: $case_name"
