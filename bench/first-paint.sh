#!/usr/bin/env bash
# bench/first-paint.sh [APP]: where the time between the page's readiness (its first answer to
# "/state") and its first frame on the screen goes, with the pages painted on the GPU
# (VEXMORA_FLASHER_GPU=on) and on the CPU (off), and as the application chooses by itself here.
# Two marks per run: ready; the window's pixels no longer empty.
# Medians of the runs, in ms. Run it under scripts/test-under-load for a loaded machine.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
app="$(realpath "${1:-$here/../build/app/vexmora-flasher}")"
runs="${VEXMORA_BENCH_RUNS:-5}"
# shellcheck source=bench/desktop_session.sh
. "$here/desktop_session.sh"
desktop_session first-paint "$@"
now() { local t="${EPOCHREALTIME/./}"; echo $((t * 1000)); }
work="$VEXMORA_BENCH_WORK"
export NO_AT_BRIDGE=1
# shellcheck disable=SC2046
cc -O2 -o "$work/paint-watch" "$here/first_paint_watch.c" $(pkg-config --cflags --libs x11)
bench_probes_in "$work"

# One run: prints "ready-to-screen exec-to-ready" in ms.
paint_run() {
  local gpu="$1" port=$((20000 + RANDOM % 20000)) t0 t_ready pid watch watching out
  rm -rf "${work:?}/home" && mkdir -p "$work/home"
  mkfifo "$work/watching"
  exec {watching}<>"$work/watching"
  "$work/paint-watch" "Vexmora Flasher" "$work/watching" >"$work/seen" &
  watch=$!
  read -r -t 10 -u "$watching" _ || { stop "$watch"; echo "no watch" >&2; return 1; }
  exec {watching}>&-
  rm -f "$work/watching"
  local deadline=$((SECONDS + 90))
  t0="$(now)"
  if [ "$gpu" = auto ]; then
    "$app" --debug-port "$port" >/dev/null 2>&1 &
  else
    VEXMORA_FLASHER_GPU="$gpu" "$app" --debug-port "$port" >/dev/null 2>&1 &
  fi
  pid=$!
  until probe "$port" /state && [[ $body == *'"ok":true'* ]]; do
    [ "$SECONDS" -lt "$deadline" ] || { stop_tree "$pid"; stop "$watch"; echo "no state" >&2; return 1; }
    nap 0.005
  done
  t_ready="$(now)"
  wait "$watch" || true
  read -r _ out <"$work/seen"
  stop_tree "$pid"
  [ "${out:-0}" -gt 0 ] || { echo "the window stayed empty" >&2; return 1; }
  echo "$(((out - t_ready) / 1000000)) $(((t_ready - t0) / 1000000))"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for mode in on off auto; do
  : >"$work/runs.$mode"
done
for _ in $(seq "$runs"); do
  for mode in on off auto; do paint_run "$mode" >>"$work/runs.$mode"; done
done
echo "first paint, medians of $runs runs in ms; load $(cut -d' ' -f1-3 /proc/loadavg)"
for mode in on off auto; do
  f="$work/runs.$mode"
  printf '  GPU %-4s exec to ready %5s; from ready to pixels on the screen %5s\n' \
    "$mode" "$(cut -d' ' -f2 "$f" | median)" "$(cut -d' ' -f1 "$f" | median)"
done
