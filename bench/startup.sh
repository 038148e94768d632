#!/usr/bin/env bash
# bench/startup.sh [APP]: the application's start (from exec to the page's first answer to
# "/state") and its idle memory (RSS of the app and its WebKit processes, summed), against a
# minimal WebKitGTK program built here, in the same namespace and X server, in the same run.
# Targets: start <= 1.25 (goal 1.10) and idle memory <= 1.15 of the baseline.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
app="$(realpath "${1:-$here/../build/app/vexmora-flasher}")"
runs="${VEXMORA_BENCH_RUNS:-5}"
idle_seconds="${VEXMORA_BENCH_IDLE:-5}"
# shellcheck source=bench/desktop_session.sh
. "$here/desktop_session.sh"
desktop_session startup "$@"
# shellcheck source=bench/timing.sh
. "$here/timing.sh"
# The shell's own clock: a "date" per reading would add a process start to every mark.
now() { local t="${EPOCHREALTIME/./}"; echo $((t * 1000)); }
work="$VEXMORA_BENCH_WORK"
# Neither program starts the accessibility bus (it would outlive the run).
export NO_AT_BRIDGE=1
mkdir -p "$work/home"
# shellcheck disable=SC2046
cc -O2 -o "$work/baseline" "$here/startup_baseline.c" $(pkg-config --cflags --libs webkit2gtk-4.1)
# shellcheck disable=SC2046
cc -O2 -o "$work/window-watch" "$here/startup_window_watch.c" $(pkg-config --cflags --libs x11)

# RSS in KiB of a process and all its descendants.
tree_rss() {
  local pids=("$1") all=() p
  while [ ${#pids[@]} -gt 0 ]; do
    p="${pids[0]}"; pids=("${pids[@]:1}"); all+=("$p")
    mapfile -t -O "${#pids[@]}" pids < <(pgrep -P "$p" || true)
  done
  ps -o rss= -p "$(IFS=,; echo "${all[*]}")" | awk '{s += $1} END {print s}'
}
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
  stop_tree "$pid"
}

bench_probes_in "$work"

# A port for the debug API that nothing holds: below the ephemeral range, where the probes' own
# client sockets take theirs, and not bound by anything in this namespace now.
read -r ephemeral_low _ </proc/sys/net/ipv4/ip_local_port_range
free_port() {
  local low=10000 port
  [ "$ephemeral_low" -gt $((low + 1000)) ] || low=1024
  while :; do
    port=$((low + RANDOM % (ephemeral_low - low)))
    if [ -z "$(ss -Htan "sport = :$port")" ]; then
      echo "$port"
      return
    fi
  done
}

# One run of the application: prints "nanoseconds KiB nanoseconds-to-/health
# nanoseconds-to-window". The window and "/health" are watched beside the "/state" loop, so
# that neither check delays the moment the page's answer is seen.
app_run() {
  local port t0 pid t1 th tw window_watch health_watch
  port="$(free_port)"
  # A fresh home each run, but for the GL answer an earlier start remembered: the user's own
  # starts after the first. The first run has none to find.
  local remembered="$work/home/.cache/com.vexmora.flasher/gl-renderer"
  if [ -f "$remembered" ]; then cp "$remembered" "$work/gl-renderer"; fi
  rm -rf "${work:?}/home" "$work/seen-window" "$work/seen-health" && mkdir -p "$work/home"
  if [ -f "$work/gl-renderer" ]; then
    mkdir -p "$(dirname "$remembered")" && cp "$work/gl-renderer" "$remembered"
  fi
  # The window is watched through the X server's map events: polling it with a process per
  # look ran beside the application only (the baseline has no watcher) and slowed its start by
  # 100-250 ms at light load.
  # Opened both ways, so that the wait for "watching" cannot hang on a watcher that failed.
  local watching
  mkfifo "$work/watching"
  exec {watching}<>"$work/watching"
  "$work/window-watch" "Vexmora Flasher" "$work/watching" >"$work/seen-window" &
  window_watch=$!
  if ! read -r -t 10 -u "$watching" _; then
    exec {watching}>&-
    stop "$window_watch"
    echo "the window watch did not start" >&2
    return 1
  fi
  exec {watching}>&-
  rm -f "$work/watching"
  # The deadline is kept in whole seconds: a "$(now)" per look forks a shell every 5 ms beside
  # the application only, and that cost its start about 200 ms.
  local deadline=$((SECONDS + 60))
  t0="$(now)"
  "$app" --debug-port "$port" >/dev/null 2>"$work/app.err" &
  pid=$!
  (until probe "$port" /health; do nap 0.005; done; now >"$work/seen-health") &
  health_watch=$!
  until probe "$port" /state && [[ $body == *'"ok":true'* ]]; do
    if ! kill -0 "$pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
      stop "$window_watch"; stop "$health_watch"
      if kill -0 "$pid" 2>/dev/null; then
        echo "no answer to /state within 60 s; the last answer: ${last_status:-none}" >&2
      else
        echo "the application ended early" >&2
      fi
      stop_tree "$pid"
      tail -n 20 "$work/app.err" >&2
      return 1
    fi
    nap 0.005
  done
  t1="$(now)"
  # "/health" is up by now; a window that never showed is counted at the answer.
  wait "$health_watch" || true
  nap 0.2
  stop "$window_watch"
  th="$(cat "$work/seen-health")"
  tw="$(cat "$work/seen-window" 2>/dev/null || true)"
  [ -n "$tw" ] || tw="$t1"
  sleep "$idle_seconds"
  echo "$((t1 - t0)) $(tree_rss "$pid") $((th - t0)) $((tw - t0))"
  stop_tree "$pid"
}

max() { if [ -z "$1" ] || [ "$2" -gt "$1" ]; then echo "$2"; else echo "$1"; fi; }
ms() { echo $(($1 / 1000000)); }
best_b="" best_a="" best_h="" best_w="" mem_b="" mem_a="" worst_b="" worst_a="" first_a=""
for _ in $(seq "$runs"); do
  # A failed run ends the benchmark (set -e): nothing is printed for what was not timed.
  out="$(baseline_run)"
  read -r t m <<<"$out"
  best_b="$(min "$best_b" "$t")"; worst_b="$(max "$worst_b" "$t")"; mem_b="$(min "$mem_b" "$m")"
  out="$(app_run)"
  read -r t m h w <<<"$out"
  [ -n "$first_a" ] || first_a="$t"
  best_a="$(min "$best_a" "$t")"; worst_a="$(max "$worst_a" "$t")"; mem_a="$(min "$mem_a" "$m")"
  best_h="$(min "$best_h" "$h")"; best_w="$(min "$best_w" "$w")"
done
echo "startup: app $(ms "$best_a") ms (worst $(ms "$worst_a")), baseline $(ms "$best_b") ms" \
  "(worst $(ms "$worst_b")), best of $runs; load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  exec to the window: $(ms "$best_w") ms; to the backend's first answer (/health):" \
  "$(ms "$best_h") ms; the rest is the page loading and starting"
echo "  the first start, with no GL answer remembered: $(ms "$first_a") ms"
echo "idle memory: app $((mem_a / 1024)) MiB, baseline $((mem_b / 1024)) MiB (after ${idle_seconds} s)"
echo "startup ratio $(ratio "$best_a" "$best_b") (target <= 1.25, goal 1.10)"
echo "idle memory ratio $(ratio "$mem_a" "$mem_b") (target <= 1.15)"
