#!/bin/sh
# Runs a command in a desktop session of its own: an Xvfb display of
# 1280x900 (software rendering), a private D-Bus session bus with an
# unlocked throw-away gnome-keyring, and HOME and the XDG folders in a
# temporary folder (see platform/credentials/tests/run_with_private_keyring.sh),
# so neither the user's display nor keyring nor profile is ever touched.
#
#   run_in_desktop_session.sh COMMAND [ARGS...]
set -eu

if [ $# -lt 1 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "$0: 'xvfb-run' is missing; scripts/install-deps installs it (packages xvfb, xauth)" >&2
  exit 1
fi
here=$(cd "$(dirname "$0")" && pwd)
keyring_session="$here/../../platform/credentials/tests/run_with_private_keyring.sh"

export LIBGL_ALWAYS_SOFTWARE=1
unset WAYLAND_DISPLAY
# WebKitGTK's sandbox cannot start as root (CI runs as root).
if [ "$(id -u)" -eq 0 ]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi
# -noreset: the server would otherwise reset when its last client leaves (a
# program that ended, a look at the screen that is done), and refuse the next
# client that connects while it does.
exec xvfb-run -a -s "-screen 0 1280x900x24 -nolisten tcp -noreset" sh "$keyring_session" "$@"
