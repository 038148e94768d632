# shellcheck shell=bash
# Timing helpers shared by the benchmarks. Sourced.

now() { date +%s%N; }
# Nanoseconds of one run of the command; its output is discarded. A run that fails ends the
# benchmark (from inside the command substitution it runs in): its time would be no figure.
elapsed() {
  local t0 t1
  t0="$(now)"
  if ! "$@" >/dev/null; then
    echo "bench: '$*' failed" >&2
    kill "$$"
    exit 1
  fi
  t1="$(now)"
  echo $((t1 - t0))
}
min() { if [ -z "$1" ] || [ "$2" -lt "$1" ]; then echo "$2"; else echo "$1"; fi; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f\n", a / b }'; }
# Seconds per GiB of a run of $1 nanoseconds over $2 MiB, so that a real card's speed can be set
# beside it.
per_gib() { awk -v ns="$1" -v mib="$2" 'BEGIN { printf "%.2f s/GiB", ns / 1e9 * 1024 / mib }'; }

# The start of the file and card benchmarks, from the checkout's top: $mib the image size in MiB
# (BENCH_MIB, default $1), $runs the rounds (BENCH_RUNS, default 3), $build the build folder
# (BUILD_DIR, default build).
# shellcheck disable=SC2034 # read by the benchmark that calls it
bench_start() {
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  cd "$root" || exit 1
  mib="${BENCH_MIB:-$1}"
  runs="${BENCH_RUNS:-3}"
  build="${BUILD_DIR:-build}"
}
# Ends the benchmark unless every file named is an executable.
need_built() {
  local f
  for f in "$@"; do
    [ -x "$f" ] || { echo "no $f: build first (scripts/build $build)" >&2; exit 1; }
  done
}
need_root() {
  [ "$(id -u)" = 0 ] || { echo "needs root (loop devices, drop_caches)" >&2; exit 1; }
}
