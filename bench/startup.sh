#!/usr/bin/env bash
# bench/startup.sh [APP]: the application's start (from exec to the page's first answer to
# "/state") and its idle memory (RSS of the app and its WebKit processes, summed), against a
# minimal WebKitGTK program built here, in the same namespace and X server, in the same run.
# Targets: start <= 1.5 and idle memory <= 1.3 of the baseline.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
app="$(realpath "${1:-$here/../build/app/vexmora-flasher}")"
runs="${VEXMORA_BENCH_RUNS:-5}"
idle_seconds="${VEXMORA_BENCH_IDLE:-5}"
if [ "${VEXMORA_OWN_NETNS:-}" != 1 ]; then
  exec env VEXMORA_OWN_NETNS=1 unshare -n -- "$0" "$@"
fi
if [ "${VEXMORA_IN_SESSION:-}" != 1 ]; then
  ip link set lo up
  export VEXMORA_BENCH_WORK
  VEXMORA_BENCH_WORK="$(mktemp -d "${TMPDIR:-/tmp}/vexmora-bench-startup.XXXXXX")"
  trap 'rm -rf "$VEXMORA_BENCH_WORK"' EXIT
  env -u WAYLAND_DISPLAY VEXMORA_IN_SESSION=1 HOME="$VEXMORA_BENCH_WORK/home" \
    XDG_CONFIG_HOME="$VEXMORA_BENCH_WORK/home/.config" \
    XDG_CACHE_HOME="$VEXMORA_BENCH_WORK/home/.cache" \
    XDG_DATA_HOME="$VEXMORA_BENCH_WORK/home/.local/share" \
    XDG_STATE_HOME="$VEXMORA_BENCH_WORK/home/.local/state" \
    xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$0" "$@"
  exit $?
fi
# shellcheck source=bench/timing.sh
. "$here/timing.sh"
work="$VEXMORA_BENCH_WORK"
# Neither program starts the accessibility bus (it would outlive the run).
export NO_AT_BRIDGE=1
mkdir -p "$work/home"
# shellcheck disable=SC2046
cc -O2 -o "$work/baseline" "$here/startup_baseline.c" $(pkg-config --cflags --libs webkit2gtk-4.1)

# RSS in KiB of a process and all its descendants.
tree_rss() {
  local pids=("$1") all=() p
  while [ ${#pids[@]} -gt 0 ]; do
    p="${pids[0]}"; pids=("${pids[@]:1}"); all+=("$p")
    mapfile -t -O "${#pids[@]}" pids < <(pgrep -P "$p" || true)
  done
  ps -o rss= -p "$(IFS=,; echo "${all[*]}")" | awk '{s += $1} END {print s}'
}
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# One run of the baseline: prints "nanoseconds KiB".
baseline_run() {
  local t0 pid fifo="$work/ready.$RANDOM" t1
  mkfifo "$fifo"
  t0="$(now)"
  "$work/baseline" >"$fifo" 2>/dev/null &
  pid=$!
  read -r -t 30 _ <"$fifo" || { stop "$pid"; echo "baseline did not get ready" >&2; return 1; }
  t1="$(now)"
  rm -f "$fifo"
  sleep "$idle_seconds"
  echo "$((t1 - t0)) $(tree_rss "$pid")"
  stop "$pid"
}

# A request forwarded before the page listens is never answered (504 after 10 s): each probe
# gives up after 0.5 s and the next one is sent.
probe() { curl -sf --max-time 0.5 -H 'X-Vexmora-Flasher-Debug: 1' "http://127.0.0.1:$1$2"; }

# One run of the application: prints "nanoseconds KiB nanoseconds-to-/health
# nanoseconds-to-window".
app_run() {
  local port=$((20000 + RANDOM % 20000)) t0 pid t1 th="" tw=""
  rm -rf "${work:?}/home" && mkdir -p "$work/home"
  t0="$(now)"
  "$app" --debug-port "$port" >/dev/null 2>&1 &
  pid=$!
  until [ -n "$th" ] && probe "$port" /state | grep -q '"ok":true'; do
    if [ -z "$th" ] && probe "$port" /health >/dev/null; then th="$(now)"; fi
    if [ -z "$tw" ] && xwininfo -root -children | grep -q '"Vexmora Flasher"'; then tw="$(now)"; fi
    kill -0 "$pid" 2>/dev/null || { echo "the application ended early" >&2; return 1; }
    [ $(($(now) - t0)) -lt 60000000000 ] || { stop "$pid"; echo "no answer to /state" >&2; return 1; }
    sleep 0.02
  done
  t1="$(now)"
  sleep "$idle_seconds"
  echo "$((t1 - t0)) $(tree_rss "$pid") $((th - t0)) $((${tw:-$t1} - t0))"
  stop "$pid"
}

best_b="" best_a="" best_h="" best_w="" mem_b="" mem_a=""
for _ in $(seq "$runs"); do
  # A failed run ends the benchmark (set -e): nothing is printed for what was not timed.
  out="$(baseline_run)"
  read -r t m <<<"$out"
  best_b="$(min "$best_b" "$t")"; mem_b="$(min "$mem_b" "$m")"
  out="$(app_run)"
  read -r t m h w <<<"$out"
  best_a="$(min "$best_a" "$t")"; mem_a="$(min "$mem_a" "$m")"
  best_h="$(min "$best_h" "$h")"; best_w="$(min "$best_w" "$w")"
done
echo "startup: app $((best_a / 1000000)) ms, baseline $((best_b / 1000000)) ms (best of $runs)"
echo "  exec to the window: $((best_w / 1000000)) ms; to the backend's first answer (/health):" \
  "$((best_h / 1000000)) ms; the rest is the page loading and starting"
echo "idle memory: app $((mem_a / 1024)) MiB, baseline $((mem_b / 1024)) MiB (after ${idle_seconds} s)"
echo "startup ratio $(ratio "$best_a" "$best_b") (target <= 1.5)"
echo "idle memory ratio $(ratio "$mem_a" "$mem_b") (target <= 1.3)"
