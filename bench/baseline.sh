# shellcheck shell=bash
# The loop device and the dd + openssl baselines shared by the card benchmarks. Sourced; expects
# $image (the raw image) and $mib (its size in MiB) when the baselines run.
# shellcheck source=bench/timing.sh
. "$(dirname "${BASH_SOURCE[0]}")/timing.sh"
# shellcheck source=testing/loop-switch.sh
. "$(dirname "${BASH_SOURCE[0]}")/../testing/loop-switch.sh"

drop() { sync; echo 3 >/proc/sys/vm/drop_caches; }
# Nanoseconds of one run of the command, page cache dropped first.
timed() {
  drop
  elapsed "$@"
}

# A work folder named after the benchmark, removed on exit with the loop device detached.
bench_work() {
  work="$(mktemp -d "${TMPDIR:-/tmp}/vexmora-bench-$1.XXXXXX")"
  loop=""
  trap bench_cleanup EXIT
}
bench_cleanup() {
  if [ -n "$loop" ]; then losetup -d "$loop" || true; fi
  loop_switch_release
  rm -rf "$work"
}
# Loop devices are targets only while the root-owned loop switch exists (see the README); it
# goes again when the benchmark ends, unless it was there before or a test suite still holds it.
loop_switch_on() { loop_switch_hold; }
# The card: a loop device with direct I/O over a file allocated up front, so that no run pays for
# filling holes in it.
card_loop() {
  fallocate -l "$(((mib + 8) * 1048576))" "$work/card.img"
  loop="$(losetup -f --show --direct-io=on "$work/card.img")"
}

dd_write() { timed dd if="$image" of="$loop" bs=1M oflag=direct conv=fsync status=none; }
hash_image() { timed openssl dgst -sha256 "$image"; }
read_device() {
  dd if="$loop" iflag=direct bs=1M count="$mib" status=none | openssl dgst -sha256
}
read_back() { timed read_device; }
