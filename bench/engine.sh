#!/usr/bin/env bash
# The engine against dd on a loop device with direct I/O, page cache dropped before every run:
#   engine-write-N  engine without verify, N transfers in flight (1, 4, 8)
#                   / dd bs=1M oflag=direct conv=fsync
#   device-floor-N  N direct 1 MiB writes of one buffer in flight and a sync, nothing read or
#                   hashed: what the card takes, beyond which no engine can go / that dd
#   engine-verify   engine with verify, its own number in flight / (that dd + openssl dgst -sha256
#                   of the image + dd iflag=direct of the device piped into openssl dgst -sha256)
# Each line gives the ratio, then the seconds per GiB of both sides.
# Each command is timed in BENCH_RUNS interleaved rounds (default 3); its fastest run counts.
# BENCH_MIB: image size in MiB (default 1024). BUILD_DIR: build folder (default build). Root only.
set -euo pipefail
# shellcheck source=bench/timing.sh
. "$(dirname "${BASH_SOURCE[0]}")/timing.sh"
bench_start 1024
bin="$build/bench/bench_engine"
need_built "$bin"
need_root

# shellcheck source=bench/baseline.sh
. "$root/bench/baseline.sh"
bench_work engine

image="$work/image.img"
head -c "$((mib * 1048576))" /dev/urandom >"$image"
card_loop
loop_switch_on

engine_write() { timed "$bin" "$image" "$loop" 0 "$1"; }
engine_verify() { timed "$bin" "$image" "$loop" 1; }
device_floor() { timed "$bin" --floor "$loop" "$mib" "$1"; }

# Rounds interleave the engine with its baselines, so drift of the machine hits both alike.
t_dd="" t_hash="" t_read="" t_w1="" t_w4="" t_w8="" t_ev="" t_f8=""
for _ in $(seq "$runs"); do
  t_dd="$(min "$t_dd" "$(dd_write)")"
  t_w1="$(min "$t_w1" "$(engine_write 1)")"
  t_w4="$(min "$t_w4" "$(engine_write 4)")"
  t_w8="$(min "$t_w8" "$(engine_write 8)")"
  t_f8="$(min "$t_f8" "$(device_floor 8)")"
  t_hash="$(min "$t_hash" "$(hash_image)")"
  t_read="$(min "$t_read" "$(read_back)")"
  t_ev="$(min "$t_ev" "$(engine_verify)")"
done

t_base=$((t_dd + t_hash + t_read))
for n in 1 4 8; do
  var="t_w$n"
  echo "engine-write-$n $(ratio "${!var}" "$t_dd") ($(per_gib "${!var}" "$mib") / dd $(per_gib "$t_dd" "$mib"))"
done
echo "device-floor-8 $(ratio "$t_f8" "$t_dd") ($(per_gib "$t_f8" "$mib") / dd $(per_gib "$t_dd" "$mib"))"
echo "engine-verify $(ratio "$t_ev" "$t_base") ($(per_gib "$t_ev" "$mib") / dd + dgst + read-back $(per_gib "$t_base" "$mib"))"
