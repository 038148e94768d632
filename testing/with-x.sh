#!/usr/bin/env bash
# testing/with-x.sh COMMAND...: runs COMMAND with DISPLAY naming a private X server
# (1280x1024x24, no TCP) and ends the server afterwards; the exit status is COMMAND's.
# Xvfb picks a free display number itself (-displayfd): xvfb-run -a guesses one from the lock
# files, and two servers started at the same moment can guess the same number.
set -euo pipefail
dir=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
# -noreset: by default the server resets whenever its last client leaves, which compiles the
# keymap again; a client that connects meanwhile waits, and on a busy machine the compile can
# fail and end the server. The compiled keymap goes to /var/lib/xkb/server-<display>.xkm, and
# servers in network namespaces of their own all take display 0: as root, each gets a private
# folder for it, so that two starting at once do not read each other's half-written file.
xvfb=(Xvfb -displayfd 3 -noreset -screen 0 1280x1024x24 -nolisten tcp)
# There before the server's shell opens it, so the wait below never reads a missing file.
: >"$dir/display"
if [ "$(id -u)" -eq 0 ] && [ -d /var/lib/xkb ]; then
  unshare --mount --propagation private -- sh -c \
    'mount -t tmpfs -o mode=755 tmpfs /var/lib/xkb && exec "$@"' sh "${xvfb[@]}" \
    3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
else
  "${xvfb[@]}" 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
fi
server=$!
# The number arrives once the server listens; a server that ended instead is reported.
until [ "$(wc -l <"$dir/display")" -ge 1 ]; do
  if ! kill -0 "$server" 2>/dev/null; then
    echo "with-x: Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
  fi
  sleep 0.05
done
export DISPLAY=":$(head -n 1 "$dir/display")"
# The command gets a server that has answered a client: the number alone says it listens, and a
# server that ends between the two is reported here rather than as the command's failure.
# The limit only ends a run whose server never answers.
deadline=$((SECONDS + 300))
until xdpyinfo >"$dir/xdpyinfo.log" 2>&1; do
  if ! kill -0 "$server" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
    echo "with-x: Xvfb on $DISPLAY did not answer:" >&2
    cat "$dir/xdpyinfo.log" "$dir/xvfb.log" >&2
    exit 1
  fi
  sleep 0.05
done
status=0
"$@" || status=$?
if [ "$status" -ne 0 ]; then
  # What the server said, for a command that could not reach it.
  if kill -0 "$server" 2>/dev/null; then state="still running"; else state="no longer running"; fi
  echo "with-x: the command ended with $status; Xvfb on $DISPLAY is $state; its log:" >&2
  cat "$dir/xvfb.log" >&2
fi
exit "$status"
