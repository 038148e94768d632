#!/usr/bin/env bash
# Starts the built application under Xvfb and a private session bus, inside a network namespace
# of its own, checks its one window and keeps a screenshot of it.
set -euo pipefail
bin=$(realpath "$1")
artifacts=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root: a network namespace of its own (unshare -n)"; exit 77; }
if [ "${VEXMORA_OWN_NETNS:-}" != 1 ]; then
  exec env VEXMORA_OWN_NETNS=1 unshare -n -- "$0" "$@"
fi
if [ "${3:-}" != inner ]; then
  ip link set lo up
  mkdir -p "$artifacts"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # A copy in an empty folder: the page can only come from inside the executable.
  cp "$bin" "$work/vexmora-flasher"
  mkdir -p "$work/home"
  env -u WAYLAND_DISPLAY HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
    XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache" \
    XDG_STATE_HOME="$work/home/.local/state" \
    "$(dirname "$0")/../../testing/with-x.sh" dbus-run-session -- \
    "$0" "$work/vexmora-flasher" "$(realpath "$artifacts")" inner
  exit $?
fi

cd "$(dirname "$bin")"
"$bin" 2>app.log &
pid=$!
cleanup() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
trap cleanup EXIT

# However long a busy machine takes, while the application runs.
ids=""
while kill -0 "$pid" 2>/dev/null; do
  ids=$(xwininfo -root -children | awk '/"Vexmora Flasher"/ {print $1}')
  [ -n "$ids" ] && break
  sleep 0.1
done
count=$(printf '%s\n' "$ids" | sed '/^$/d' | wc -l)
[ "$count" -eq 1 ] || { echo "expected one window titled Vexmora Flasher, found $count"; cat app.log; exit 1; }
id=$ids
size=$(xwininfo -id "$id" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')
[ "$size" = "1000x680" ] || { echo "window is $size, expected 1000x680"; exit 1; }

# The page has rendered once the window is mostly the dark background with some light text.
# The limit only ends a run whose page never renders: a busy machine must never reach it.
shot="$artifacts/main-window.png"
deadline=$((SECONDS + 600))
while [ "$SECONDS" -lt "$deadline" ]; do
  kill -0 "$pid" 2>/dev/null || { echo "the application ended early"; cat app.log; exit 1; }
  import -window "$id" "$shot" 2>/dev/null || true
  if [ -f "$shot" ]; then
    mean=$(convert "$shot" -colorspace Gray -format '%[fx:mean]' info:)
    light=$(convert "$shot" -colorspace Gray -threshold 85% -format '%[fx:mean]' info:)
    if awk -v m="$mean" -v l="$light" 'BEGIN { exit !(m < 0.25 && l > 0.002) }'; then
      echo "window $id $size, screenshot $shot (mean $mean, light $light)"
      exit 0
    fi
  fi
  sleep 0.2
done
echo "the page did not render (mean ${mean:-?}, light ${light:-?})"
cat app.log
exit 1
