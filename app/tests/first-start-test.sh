#!/usr/bin/env bash
# The application's first start, with no GL answer remembered, under xvfb-run as the README
# gives it, several times, each in a fresh home and on a fresh server: every start must open its
# display and answer its debug interface. Inside a network namespace of its own.
set -euo pipefail
bin=$(realpath "$1")
starts="${2:-6}"
[ "$(id -u)" -eq 0 ] || { echo "needs root: a network namespace of its own (unshare -n)"; exit 77; }
if [ "${VEXMORA_OWN_NETNS:-}" != 1 ]; then
  exec env VEXMORA_OWN_NETNS=1 unshare -n -- "$0" "$@"
fi
port=8765
if [ "${3:-}" != inner ]; then
  ip link set lo up
  work=$(mktemp -d)
  # The web view's own processes outlive the application by a moment and may still write into
  # its home: the folders go once they have ended.
  # shellcheck disable=SC2317 # run by the trap
  remove_work() {
    for _ in $(seq 20); do
      rm -rf "$work" 2>/dev/null && return 0
      sleep 0.5
    done
    rm -rf "$work"
  }
  trap remove_work EXIT
  for i in $(seq "$starts"); do
    home="$work/home-$i"
    mkdir -p "$home"
    # As the README starts it without a desktop: xvfb-run's server resets whenever its last
    # client leaves, and holds an authorisation cookie.
    if ! env -u WAYLAND_DISPLAY HOME="$home" XDG_CONFIG_HOME="$home/.config" \
      XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
      XDG_STATE_HOME="$home/.local/state" NO_AT_BRIDGE=1 \
      xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$0" "$bin" "$starts" inner; then
      echo "start $i of $starts failed"
      exit 1
    fi
  done
  echo "$starts first starts, each under a fresh xvfb-run, opened the display and answered"
  exit 0
fi

"$bin" --debug-port "$port" 2>"$HOME/app.log" &
pid=$!
cleanup() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
trap cleanup EXIT
# However long a busy machine takes, while the application runs: the debug interface answers
# only once GTK has its display.
until curl -sf -o /dev/null -H X-Vexmora-Flasher-Debug:1 "http://127.0.0.1:$port/health"; do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "the application ended before it answered:"
    cat "$HOME/app.log"
    exit 1
  fi
  sleep 0.1
done
