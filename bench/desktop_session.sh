# shellcheck shell=bash
# Sourced by the start-up benchmarks: the desktop session both programs start in, and the
# probes and stops they share.

# desktop_session NAME ARGS...: runs the calling script again in a network namespace of its own
# (loopback only), under Xvfb with a private session bus and a home of its own, and ends with
# that run's status. In that second run it returns at once, with VEXMORA_BENCH_WORK set.
desktop_session() {
  local name="$1"
  shift
  if [ "${VEXMORA_OWN_NETNS:-}" != 1 ]; then
    exec env VEXMORA_OWN_NETNS=1 unshare -n -- "$0" "$@"
  fi
  [ "${VEXMORA_IN_SESSION:-}" != 1 ] || return 0
  ip link set lo up
  export VEXMORA_BENCH_WORK
  VEXMORA_BENCH_WORK="$(mktemp -d "${TMPDIR:-/tmp}/vexmora-bench-$name.XXXXXX")"
  trap 'rm -rf "$VEXMORA_BENCH_WORK"' EXIT
  env -u WAYLAND_DISPLAY VEXMORA_IN_SESSION=1 HOME="$VEXMORA_BENCH_WORK/home" \
    XDG_CONFIG_HOME="$VEXMORA_BENCH_WORK/home/.config" \
    XDG_CACHE_HOME="$VEXMORA_BENCH_WORK/home/.cache" \
    XDG_DATA_HOME="$VEXMORA_BENCH_WORK/home/.local/share" \
    XDG_STATE_HOME="$VEXMORA_BENCH_WORK/home/.local/state" \
    "$(dirname "$0")/../testing/with-x.sh" dbus-run-session -- "$0" "$@"
  exit $?
}

# Probes speak HTTP through bash's own /dev/tcp and naps read from a fifo nobody writes to:
# no process is started per probe, so the poll interval stays small and the polling does not
# eat the CPU the application starts on. bench_probes_in DIR makes the fifo.
bench_probes_in() {
  mkfifo "$1/nap"
  exec {nap_fd}<>"$1/nap"
}
nap() { read -r -t "$1" -u "$nap_fd" _ || true; }
# probe PORT PATH: sets "body" and "last_status"; fails unless the answer is 200. Before the
# page listens, "/state" is refused at once (503), so a probe never waits long.
# shellcheck disable=SC2034  # read by the scripts that source this
body="" last_status=""
probe() {
  local fd reply=""
  body=""
  { exec {fd}<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 1
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nX-Vexmora-Flasher-Debug: 1\r\n\r\n' "$2" "$1" >&"$fd"
  IFS= read -r -d '' -t 15 -u "$fd" reply || true
  exec {fd}>&-
  # shellcheck disable=SC2034  # read by the scripts that source this
  last_status="${reply%%$'\r'*}"
  [[ $reply == "HTTP/1.1 200"* ]] || return 1
  # shellcheck disable=SC2034
  body="${reply#*$'\r\n\r\n'}"
}

stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
# Ends a program and waits until its web processes are gone too, so that no run starts while
# the last one's processes still use the CPU or write into the home folder.
stop_tree() {
  local pids=("$1") all=() p i
  while [ ${#pids[@]} -gt 0 ]; do
    p="${pids[0]}"; pids=("${pids[@]:1}"); all+=("$p")
    mapfile -t -O "${#pids[@]}" pids < <(pgrep -P "$p" || true)
  done
  stop "$1"
  for i in $(seq 100); do
    kill -0 "${all[@]}" 2>/dev/null || return 0
    [ "$i" -lt 50 ] || kill "${all[@]}" 2>/dev/null || true
    sleep 0.1
  done
}
