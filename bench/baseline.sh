# Timing helpers and the dd + openssl baselines shared by the card benchmarks.
# Sourced; expects $image (the raw image), $loop (the loop device) and $mib (its size in MiB).

drop() { sync; echo 3 >/proc/sys/vm/drop_caches; }
now() { date +%s%N; }
# Nanoseconds of one run of the command, cache dropped first.
timed() {
  drop
  local t0 t1
  t0="$(now)"
  "$@" >/dev/null
  t1="$(now)"
  echo $((t1 - t0))
}
min() { if [ -z "$1" ] || [ "$2" -lt "$1" ]; then echo "$2"; else echo "$1"; fi; }

dd_write() { timed dd if="$image" of="$loop" bs=1M oflag=direct conv=fsync status=none; }
hash_image() { timed openssl dgst -sha256 "$image"; }
read_back() {
  drop
  local t0 t1
  t0="$(now)"
  dd if="$loop" iflag=direct bs=1M count="$mib" status=none | openssl dgst -sha256 >/dev/null
  t1="$(now)"
  echo $((t1 - t0))
}
