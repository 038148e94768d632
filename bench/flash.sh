#!/usr/bin/env bash
# The whole flash job against the engine benchmark's verified baseline on a loop device with
# direct I/O, page cache dropped before every run:
#   flash-job  bench_flash (checks, launch, marker, the application's helper mode writing,
#              verifying and customising, progress tail, usage event) / (dd bs=1M oflag=direct conv=fsync + openssl dgst -sha256 of the
#              image + dd iflag=direct of the device piped into openssl dgst -sha256)
# Each command is timed in BENCH_RUNS interleaved rounds (default 3); its fastest run counts.
# BENCH_MIB: image size in MiB (default 1024). BUILD_DIR: build folder (default build). Root only.
set -euo pipefail
# shellcheck source=bench/timing.sh
. "$(dirname "${BASH_SOURCE[0]}")/timing.sh"
bench_start 1024
bin="$build/bench/bench_flash"
app="$(cd "$build" && pwd)/app/vexmora-flasher"
need_built "$bin" "$app"
need_root

# shellcheck source=bench/baseline.sh
. "$root/bench/baseline.sh"
bench_work flash

# No version in the name: the job decides on a built-in package and fetches nothing. The image
# has a FAT boot partition for the helper's customisation, the rest random.
image="$work/image.img"
head -c "$((mib * 1048576))" /dev/urandom >"$image"
printf 'label: dos\nstart=2048,size=65536,type=c\n' | sfdisk -q "$image"
mkfs.vfat -F 16 --offset 2048 "$image" 32768 >/dev/null 2>&1
# The application's executable in helper mode, its output kept off the benchmark's.
helper="$work/helper"
printf '#!/bin/sh\nexec "%s" "$@" >/dev/null\n' "$app" >"$helper"
chmod +x "$helper"
card_loop
loop_switch_on

flash_job() { timed "$bin" "$image" "$loop" "$work/events" "$helper"; }

t_dd="" t_hash="" t_read="" t_job=""
for _ in $(seq "$runs"); do
  t_dd="$(min "$t_dd" "$(dd_write)")"
  t_hash="$(min "$t_hash" "$(hash_image)")"
  t_read="$(min "$t_read" "$(read_back)")"
  t_job="$(min "$t_job" "$(flash_job)")"
done

echo "flash-job $(ratio "$t_job" "$((t_dd + t_hash + t_read))")"
