#!/usr/bin/env bash
# Runs a command under a private X server and session bus, inside a network namespace of its own
# with only loopback up: nothing the application does can leave the machine.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root: a network namespace of its own (unshare -n)"; exit 77; }
if [ "${VEXMORA_OWN_NETNS:-}" != 1 ]; then
  exec env VEXMORA_OWN_NETNS=1 unshare -n -- "$0" "$@"
fi
ip link set lo up
unset WAYLAND_DISPLAY
# The window remembers its GL decision in the user's cache: a test's goes in a cache of its own,
# not in the home of whoever runs the suite.
cache="$(mktemp -d "${TMPDIR:-/tmp}/vexmora-gui-cache.XXXXXX")"
status=0
XDG_CACHE_HOME="$cache" "$(dirname "$0")/../../testing/with-x.sh" dbus-run-session -- "$@" ||
  status=$?
rm -rf "$cache"
exit "$status"
