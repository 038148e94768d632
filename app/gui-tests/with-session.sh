#!/usr/bin/env bash
# Runs a test binary in a desktop session of its own: a network namespace with only loopback
# up, a temporary home with its own XDG folders, a private X server with a window manager
# (openbox) and a private session bus.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root: a network namespace of its own (unshare -n)"; exit 77; }
if [ "${VEXMORA_OWN_NETNS:-}" != 1 ]; then
  exec env VEXMORA_OWN_NETNS=1 unshare -n -- "$0" "$@"
fi
if [ "${VEXMORA_IN_SESSION:-}" != 1 ]; then
  ip link set lo up
  home=$(mktemp -d)
  # Web processes may still be ending when the session does.
  trap 'for _ in $(seq 20); do rm -rf "$home" 2>/dev/null && break; sleep 0.2; done' EXIT
  env -u WAYLAND_DISPLAY VEXMORA_IN_SESSION=1 HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
    XDG_STATE_HOME="$home/.local/state" \
    "$(dirname "$0")/../../testing/with-x.sh" dbus-run-session -- "$0" "$@"
  exit $?
fi

openbox --sm-disable >/dev/null 2>&1 &
wm=$!
trap 'kill "$wm" 2>/dev/null || true; wait "$wm" 2>/dev/null || true' EXIT
# However long a busy machine takes: the tests need the window manager.
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
  if ! kill -0 "$wm" 2>/dev/null; then
    echo "with-session: openbox ended before it managed the screen" >&2
    exit 1
  fi
  sleep 0.1
done
"$@"
