#!/usr/bin/env bash
# Image unpacking against the stock tools on the same files, output written to a file each time:
#   unpack-xz    bench_unpack of an .xz image / xz -T1 -dc
#   unpack-gzip  bench_unpack of a .gz image / gzip -dc
# The image is BENCH_MIB MiB (default 256) of system libraries, as compressible as an OS image.
# Each command is timed in BENCH_RUNS interleaved rounds (default 3); its fastest run counts.
# BUILD_DIR: build folder (default build).
set -euo pipefail
# shellcheck source=bench/timing.sh
. "$(dirname "${BASH_SOURCE[0]}")/timing.sh"
bench_start 256
bin="$build/bench/bench_unpack"
need_built "$bin"

work="$(mktemp -d "${TMPDIR:-/tmp}/vexmora-bench-unpack.XXXXXX")"
trap 'rm -rf "$work"' EXIT

image="$work/image.img"
# tar's exit status is of no interest once head has what it needs.
{ tar -cf - /usr/lib /usr/share 2>/dev/null || true; } | head -c "$((mib * 1048576))" >"$image"
xz -T0 -6 -k "$image"
gzip -6 -k "$image"
rm "$image"

# Each run writes a new output file.
timed() {
  rm -f "$work/out.img"
  elapsed "$@"
}

xz_tool() { xz -T1 -dc "$image.xz" >"$work/out.img"; }
gz_tool() { gzip -dc "$image.gz" >"$work/out.img"; }

t_xz="" t_ux="" t_gz="" t_ug=""
for _ in $(seq "$runs"); do
  t_xz="$(min "$t_xz" "$(timed xz_tool)")"
  t_ux="$(min "$t_ux" "$(timed "$bin" "$image.xz" "$work/out.img" 0)")"
  t_gz="$(min "$t_gz" "$(timed gz_tool)")"
  t_ug="$(min "$t_ug" "$(timed "$bin" "$image.gz" "$work/out.img" 1)")"
done

echo "unpack-xz $(ratio "$t_ux" "$t_xz")"
echo "unpack-gzip $(ratio "$t_ug" "$t_gz")"
