#!/usr/bin/env bash
# bench/startup-trace.sh [APP]: where a start's time goes, phase by phase, for the application
# and for the minimal WebKitGTK program of bench/startup.sh, in the same namespace, X server and
# session bus. A preloaded library (startup_trace.c) marks each process's start, the page's
# load, every custom-scheme answer and every message from the page; the medians of the runs are
# printed side by side. The marks cost a little, so the totals run above bench/startup.sh's.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
app="$(realpath "${1:-$here/../build/app/vexmora-flasher}")"
runs="${VEXMORA_BENCH_RUNS:-5}"
# shellcheck source=bench/desktop_session.sh
. "$here/desktop_session.sh"
desktop_session trace "$@" 2>/dev/null
work="$VEXMORA_BENCH_WORK"
export NO_AT_BRIDGE=1
mkdir -p "$work/home"
# shellcheck disable=SC2046
cc -O2 -o "$work/baseline" "$here/startup_baseline.c" $(pkg-config --cflags --libs webkit2gtk-4.1)
cc -O2 -shared -fPIC -o "$work/trace.so" "$here/startup_trace.c" -ldl

ms_now() { local t="${EPOCHREALTIME/./}"; echo "$((t / 1000)).$(printf %03d $((t % 1000)))"; }
bench_probes_in "$work"

baseline_trace() {
  local log="$1" pid
  mkfifo "$work/ready"
  echo "$(ms_now) 0 bench exec" >"$log"
  VEXMORA_TRACE_LOG="$log" LD_PRELOAD="$work/trace.so" "$work/baseline" >"$work/ready" &
  pid=$!
  read -r -t 30 _ <"$work/ready" || { stop_tree "$pid"; echo "baseline did not get ready" >&2; exit 1; }
  echo "$(ms_now) 0 bench ready" >>"$log"
  rm -f "$work/ready"
  stop_tree "$pid"
}

for i in $(seq "$runs"); do
  baseline_trace "$work/baseline.$i"
  # The application paints on the CPU where GL is a software rasteriser: the baseline the same.
  VEXMORA_BENCH_CPU_PAINTING=1 baseline_trace "$work/cpu.$i"

  log="$work/app.$i" port=$((20000 + RANDOM % 20000))
  # The GL answer an earlier start remembered stays, as it does for the user.
  remembered="$work/home/.cache/com.vexmora.flasher/gl-renderer"
  if [ -f "$remembered" ]; then cp "$remembered" "$work/gl-renderer"; fi
  rm -rf "${work:?}/home" && mkdir -p "$work/home"
  if [ -f "$work/gl-renderer" ]; then
    mkdir -p "$(dirname "$remembered")" && cp "$work/gl-renderer" "$remembered"
  fi
  echo "$(ms_now) 0 bench exec" >"$log"
  VEXMORA_TRACE_LOG="$log" LD_PRELOAD="$work/trace.so" "$app" --debug-port "$port" >/dev/null 2>&1 &
  pid=$!
  deadline=$((SECONDS + 60))
  until probe "$port" /state && [[ $body == *'"ok":true'* ]]; do
    if [ "$SECONDS" -ge "$deadline" ] || ! kill -0 "$pid" 2>/dev/null; then
      stop_tree "$pid"
      echo "the application gave no state" >&2
      exit 1
    fi
    nap 0.005
  done
  echo "$(ms_now) 0 bench ready" >>"$log"
  stop_tree "$pid"
done

# Phases of one run, in ms: libraries, context and window, web process launch, web process to
# the first answered request, the page (first answer to ready), and the whole.
phases() {
  awk '$4 == "exec" { e = $1 } $4 == "start" && !s && $3 != "WebKitWebProces" && $3 != "WebKitNetworkPr" { s = $1 }
       $4 == "load" && !l { l = $1 } $3 == "WebKitWebProces" && $4 == "start" && !w { w = $1 }
       $4 == "served" && !f { f = $1 } $4 == "ready" { r = $1 }
       END { printf "%d %d %d %d %d %d\n", s - e, l - s, w - l, f - w, r - f, r - e }' "$1"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
names=("exec to its first code (libraries)" "to the page's load (WebKit context, window)"
  "to the web process's start" "to the first custom-scheme answer" "to ready (the page)" "total")
printf "%-46s %9s %9s %9s\n" "median of $runs runs, ms" baseline "CPU-paint" app
for col in 1 2 3 4 5 6; do
  b="$(for i in $(seq "$runs"); do phases "$work/baseline.$i" | cut -d' ' -f"$col"; done | median)"
  c="$(for i in $(seq "$runs"); do phases "$work/cpu.$i" | cut -d' ' -f"$col"; done | median)"
  a="$(for i in $(seq "$runs"); do phases "$work/app.$i" | cut -d' ' -f"$col"; done | median)"
  printf "%-46s %9s %9s %9s\n" "${names[$((col - 1))]}" "$b" "$c" "$a"
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "${VEXMORA_TRACE_KEEP:-}" ]; then cp "$work"/baseline.* "$work"/cpu.* "$work"/app.* "$VEXMORA_TRACE_KEEP"/; fi
