#!/usr/bin/env bash
# A compressed release image made ready and written, against xz piped into dd, on a loop device
# with direct I/O, page cache dropped before every run:
#   xz-write     bench_unpack of the .xz into a file, then bench_engine of that file onto the card
#                (no read-back) / xz -dc | dd bs=1M oflag=direct conv=fsync
#   xz-write-T0  the same / xz -T0 -dc | dd bs=1M oflag=direct conv=fsync
# The image is BENCH_MIB MiB (default 1024) of system files, as compressible as an OS image,
# compressed with xz -T0 -6 as release images are (several blocks).
# Each line gives the ratio, then the seconds per GiB of both sides.
# Each command is timed in BENCH_RUNS interleaved rounds (default 3); its fastest run counts.
# BUILD_DIR: build folder (default build). Root only.
set -euo pipefail
# shellcheck source=bench/timing.sh
. "$(dirname "${BASH_SOURCE[0]}")/timing.sh"
bench_start 1024
unpack="$build/bench/bench_unpack"
engine="$build/bench/bench_engine"
need_built "$unpack" "$engine"
need_root

# shellcheck source=bench/baseline.sh
. "$root/bench/baseline.sh"
bench_work unpack-write

raw="$work/image.img"
# tar's exit status is of no interest once head has what it needs.
{ tar -cf - /usr/lib /usr/share 2>/dev/null || true; } | head -c "$((mib * 1048576))" >"$raw"
if [ "$(stat -c %s "$raw")" -ne "$((mib * 1048576))" ]; then
  echo "bench: /usr/lib and /usr/share hold less than $mib MiB; set BENCH_MIB lower" >&2
  exit 1
fi
xz -T0 -6 -c "$raw" >"$raw.xz"
rm "$raw"
card_loop
loop_switch_on

ours() {
  rm -f "$work/out.img"
  "$unpack" "$raw.xz" "$work/out.img" 0 && "$engine" "$work/out.img" "$loop" 0
}
xz_dd() {
  xz "$@" -dc "$raw.xz" | dd of="$loop" bs=1M oflag=direct conv=fsync status=none
}

t_ours="" t_xz="" t_xz0=""
for _ in $(seq "$runs"); do
  t_xz="$(min "$t_xz" "$(timed xz_dd -T1)")"
  t_xz0="$(min "$t_xz0" "$(timed xz_dd -T0)")"
  t_ours="$(min "$t_ours" "$(timed ours)")"
done

echo "xz-write $(ratio "$t_ours" "$t_xz") ($(per_gib "$t_ours" "$mib") / xz -dc | dd $(per_gib "$t_xz" "$mib"))"
echo "xz-write-T0 $(ratio "$t_ours" "$t_xz0") ($(per_gib "$t_ours" "$mib") / xz -T0 -dc | dd $(per_gib "$t_xz0" "$mib"))"
