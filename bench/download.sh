#!/usr/bin/env bash
# Image downloads against curl from the same loopback HTTP server (python3 http.server):
#   download         bench_download (checksum fetch, download, SHA-256, stamp) / curl -o
#   download-sha256  bench_download / (curl -o, then openssl dgst -sha256 of the file)
# The image is BENCH_MIB MiB (default 512) of random bytes; each run starts with an empty folder.
# Each command is timed in BENCH_RUNS interleaved rounds (default 3); its fastest run counts.
# BUILD_DIR: build folder (default build).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
mib="${BENCH_MIB:-512}"
runs="${BENCH_RUNS:-3}"
build="${BUILD_DIR:-build}"
bin="$build/bench/bench_download"
[ -x "$bin" ] || { echo "no $bin: build first (scripts/build $build)" >&2; exit 1; }
python=/usr/bin/python3
[ -x "$python" ] || python=python3

work="$(mktemp -d "${TMPDIR:-/tmp}/vexmora-bench-download.XXXXXX")"
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/site" "$work/out"
head -c "$((mib * 1048576))" /dev/urandom >"$work/site/image.img.xz"
sha256sum "$work/site/image.img.xz" | cut -c1-64 >"$work/site/image.img.xz.sha256"

# A free port, then the server on it; up once it answers.
port="$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
"$python" -m http.server --bind 127.0.0.1 --directory "$work/site" "$port" >/dev/null 2>&1 &
server=$!
url="http://127.0.0.1:$port/image.img.xz"
for _ in $(seq 100); do
  curl -sf -o /dev/null "$url.sha256" && break
  sleep 0.1
done

# shellcheck source=bench/timing.sh
. "$(dirname "${BASH_SOURCE[0]}")/timing.sh"
# Each run starts with an empty folder.
timed() {
  rm -rf "$work/out" && mkdir -p "$work/out"
  elapsed "$@"
}

curl_only() { curl -sf -o "$work/out/image.img.xz" "$url"; }
curl_sha() { curl_only && openssl dgst -sha256 "$work/out/image.img.xz" >/dev/null; }
engine() { "$bin" "$work/out" "$url" "$url.sha256"; }

t_curl="" t_sha="" t_us=""
for _ in $(seq "$runs"); do
  t_curl="$(min "$t_curl" "$(timed curl_only)")"
  t_sha="$(min "$t_sha" "$(timed curl_sha)")"
  t_us="$(min "$t_us" "$(timed engine)")"
done

echo "download $(ratio "$t_us" "$t_curl")"
echo "download-sha256 $(ratio "$t_us" "$t_sha")"
