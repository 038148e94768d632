#!/usr/bin/env bash
# The engine against dd on a loop device with direct I/O, page cache dropped before every run:
#   engine-write   engine without verify / dd bs=1M oflag=direct conv=fsync
#   engine-verify  engine with verify / (that dd + openssl dgst -sha256 of the image
#                  + dd iflag=direct of the device piped into openssl dgst -sha256)
# Each command is timed in BENCH_RUNS interleaved rounds (default 3); its fastest run counts.
# BENCH_MIB: image size in MiB (default 1024). BUILD_DIR: build folder (default build). Root only.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
mib="${BENCH_MIB:-1024}"
runs="${BENCH_RUNS:-3}"
build="${BUILD_DIR:-build}"
bin="$build/bench/bench_engine"
[ -x "$bin" ] || { echo "no $bin: build first (scripts/build $build)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root (loop devices, drop_caches)" >&2; exit 1; }

# shellcheck source=bench/baseline.sh
. "$(dirname "${BASH_SOURCE[0]}")/baseline.sh"
bench_work engine

image="$work/image.img"
head -c "$((mib * 1048576))" /dev/urandom >"$image"
card_loop
loop_switch_on

engine_write() { timed "$bin" "$image" "$loop" 0; }
engine_verify() { timed "$bin" "$image" "$loop" 1; }

# Rounds interleave the engine with its baselines, so drift of the machine hits both alike.
t_dd="" t_hash="" t_read="" t_ew="" t_ev=""
for _ in $(seq "$runs"); do
  t_dd="$(min "$t_dd" "$(dd_write)")"
  t_ew="$(min "$t_ew" "$(engine_write)")"
  t_hash="$(min "$t_hash" "$(hash_image)")"
  t_read="$(min "$t_read" "$(read_back)")"
  t_ev="$(min "$t_ev" "$(engine_verify)")"
done

echo "engine-write $(ratio "$t_ew" "$t_dd")"
echo "engine-verify $(ratio "$t_ev" "$((t_dd + t_hash + t_read))")"
