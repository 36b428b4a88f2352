# desktop_section SCRIPT: runs `bash SCRIPT` in a desktop session of its own
# (an Xvfb display with software rendering and a private session bus and
# keyring, testing/desktop_session/run_in_desktop_session.sh) and passes on
# only the lines a section prints: the session's own daemons chat on both
# streams. When SCRIPT fails, what it and the session wrote to standard error
# follows there, and the function returns SCRIPT's exit status. Needs
# WORK_DIR; the variables SCRIPT needs are the caller's to export.
desktop_section() {
  local session
  session="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/testing/desktop_session/run_in_desktop_session.sh"
  set +e
  sh "$session" bash "$1" 2>"$WORK_DIR/session.log" | grep -e '^RATIO ' -e '^# '
  local status=${PIPESTATUS[0]}
  set -e
  if [[ $status -ne 0 ]]; then
    grep -v -e '^dbus-daemon' -e 'SpiRegistry' "$WORK_DIR/session.log" >&2
  fi
  return "$status"
}
