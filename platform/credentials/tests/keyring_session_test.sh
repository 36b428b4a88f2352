#!/bin/sh
# The private keyring session leaves nothing behind: once the wrapper has
# ended, no keyring daemon of its sandbox runs and the sandbox is gone, even
# after the daemon wrote a keyring file. A daemon left running kept writing
# into the sandbox while it was removed and failed the wrapper.
#
#   keyring_session_test.sh WRAPPER
set -eu
wrapper=$1
seen=$(mktemp "${TMPDIR:-/tmp}/tervox-keyring-test.XXXXXX")
trap 'rm -f "$seen"' EXIT

for round in 1 2 3; do
  sh "$wrapper" sh -c '
    printf "%s" "kept for the test" | secret-tool store --label=tervox-test app tervox-keyring-test
    [ "$(secret-tool lookup app tervox-keyring-test)" = "kept for the test" ]
    printf "%s\n" "$XDG_DATA_HOME" >"$1"
  ' keyring-test "$seen"
  data=$(cat "$seen")
  if [ -z "$data" ]; then
    echo "round $round: the session did not run its command" >&2
    exit 1
  fi
  if [ -e "$data" ]; then
    echo "round $round: the sandbox $data is still there" >&2
    exit 1
  fi
  for proc in /proc/[0-9]*; do
    [ "$(cat "$proc/comm" 2>/dev/null)" = gnome-keyring-d ] || continue
    [ "$(cut -d' ' -f3 "$proc/stat" 2>/dev/null)" != Z ] || continue
    if { tr '\0' '\n' <"$proc/environ"; } 2>/dev/null | grep -qx "XDG_DATA_HOME=$data"; then
      echo "round $round: the keyring daemon ${proc#/proc/} of the session still runs" >&2
      kill -KILL "${proc#/proc/}" 2>/dev/null || true
      exit 1
    fi
  done
done
echo "3 sessions ended with their keyring daemons"
