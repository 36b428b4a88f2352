#!/bin/sh
# Runs a test binary against a private, unlocked gnome-keyring on a private
# D-Bus session bus. HOME and the XDG folders point into a temporary folder
# removed afterwards, so the user's real keyring is never opened.
#
#   run_with_private_keyring.sh BINARY [ARGS...]
set -eu

if [ $# -lt 1 ]; then
  echo "usage: $0 BINARY [ARGS...]" >&2
  exit 2
fi
for tool in dbus-run-session gnome-keyring-daemon secret-tool; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$0: '$tool' is missing; scripts/install-deps installs it (packages dbus, gnome-keyring, libsecret-tools)" >&2
    exit 1
  fi
done

sandbox=$(mktemp -d "${TMPDIR:-/tmp}/tervox-keyring.XXXXXX")
trap 'rm -rf "$sandbox"' EXIT INT TERM
export HOME="$sandbox/home"
export XDG_DATA_HOME="$sandbox/data"
export XDG_CONFIG_HOME="$sandbox/config"
export XDG_CACHE_HOME="$sandbox/cache"
export XDG_RUNTIME_DIR="$sandbox/run"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SECRET_BACKEND
# The keyring only lives for this run; its password is drawn afresh.
TERVOX_KEYRING_PASSWORD=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export TERVOX_KEYRING_PASSWORD
export TERVOX_PRIVATE_KEYRING=1

# The keyring daemon outlives the session bus it was started on (it leaves
# on its own later, or never), and it may still write its keyring files when
# the sandbox is removed: the removal then fails on a folder that is no
# longer empty. So the daemon of this sandbox, told apart from others by its
# XDG_DATA_HOME, is ended and waited for first. The wait is bounded only as
# a hang detector; a daemon still there after it is killed.
end_keyring_daemon() {
  for proc in /proc/[0-9]*; do
    [ "$(cat "$proc/comm" 2>/dev/null)" = gnome-keyring-d ] || continue
    { tr '\0' '\n' <"$proc/environ"; } 2>/dev/null | grep -qx "XDG_DATA_HOME=$XDG_DATA_HOME" || continue
    pid=${proc#/proc/}
    kill -TERM "$pid" 2>/dev/null || continue
    tries=0
    # Gone, or a zombie no one reaps: either way it writes nothing more.
    while [ -d "$proc" ] && [ "$(cut -d' ' -f3 "$proc/stat" 2>/dev/null)" != Z ]; do
      tries=$((tries + 1))
      if [ "$tries" -gt 1200 ]; then
        kill -KILL "$pid" 2>/dev/null || true
        break
      fi
      sleep 0.05
    done
  done
}

status=0
dbus-run-session -- sh -c '
  set -eu
  env_lines=$(printf "%s" "$TERVOX_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets)
  unset TERVOX_KEYRING_PASSWORD
  eval "$env_lines"
  export GNOME_KEYRING_CONTROL 2>/dev/null || true
  exec "$@"
' tervox-keyring "$@" || status=$?
end_keyring_daemon
exit "$status"
