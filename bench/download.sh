#!/usr/bin/env bash
# Image downloads against curl from the same loopback HTTP server (python3, honouring ranges):
#   download         bench_download (checksum fetch, download, SHA-256, stamp) / curl -o
#   download-sha256  bench_download / (curl -o, then sha256sum of the file)
#   resume-half      bench_download after a call that broke off at half the image (its ".part"
#                    marker beside the half, which the call hashes again while the rest arrives)
#                    / curl -C - from the same half
#   hash-floor       one core's SHA-256 of the image from memory / curl -o: the least a download
#                    that hashes every byte as it arrives can reach on this machine
#   cache-hit        seconds of a call that finds the verified image in place, measured inside
#                    the process (its start is not the call's cost); target < 0.05
# The image is BENCH_MIB MiB (default 512) of random bytes; each run starts from the same folder
# state. Every run must succeed and leave exactly the served bytes, or the benchmark fails.
# Each command is timed in BENCH_RUNS interleaved rounds (default 3); its fastest run counts.
# Each line gives the ratio, then the seconds it was computed from and both per GiB.
# BUILD_DIR: build folder (default build).
set -euo pipefail
# shellcheck source=bench/timing.sh
. "$(dirname "${BASH_SOURCE[0]}")/timing.sh"
bench_start 512
bin="$build/bench/bench_download"
need_built "$bin"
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
image="$work/site/image.img.xz"
head -c "$((mib * 1048576))" /dev/urandom >"$image"
digest="$(sha256sum "$image" | cut -c1-64)"
echo "$digest  image.img.xz" >"$image.sha256"
size="$(stat -c %s "$image")"
half=$((size / 2))
head -c "$half" "$image" >"$work/half"

# A static file server that answers "Range: bytes=N-" with 206, as release servers do. Under
# /cut/ it sends the first half of a file and closes, and refuses ranges with 404: a download
# from there stops with the half stored, the way a dropped one does.
cat >"$work/serve.py" <<'PY'
import http.server, os, shutil, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        if self.path.startswith("/cut/"):
            return self.cut(self.translate_path(self.path[4:]))
        path = self.translate_path(self.path)
        rng = self.headers.get("Range", "")
        if not rng.startswith("bytes=") or not os.path.isfile(path):
            return super().do_GET()
        size = os.path.getsize(path)
        start = int(rng[6:].split("-")[0])
        if start >= size:
            self.send_response(416)
            self.send_header("Content-Range", f"bytes */{size}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(206)
        self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        self.send_header("Content-Length", str(size - start))
        self.end_headers()
        with open(path, "rb") as f:
            f.seek(start)
            shutil.copyfileobj(f, self.wfile, 1 << 20)
    def cut(self, path):
        if self.headers.get("Range"):
            self.send_error(404)
            return
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(path, "rb") as f:
            self.wfile.write(f.read(size // 2))
        self.close_connection = True
http.server.ThreadingHTTPServer.allow_reuse_address = True
os.chdir(sys.argv[2])
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
PY
port="$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
"$python" "$work/serve.py" "$port" "$work/site" >/dev/null 2>&1 &
server=$!
url="http://127.0.0.1:$port/image.img.xz"
for _ in $(seq 100); do
  curl -sf -o /dev/null "$url.sha256" && break
  sleep 0.1
done

out="$work/out/image.img.xz"

# Folder states a run starts from.
empty() { rm -rf "$work/out" && mkdir -p "$work/out"; }
halfway() {
  empty
  cp "$work/half" "$out"
  echo "$digest $half" >"$out.part"
  sync "$out"
}
# What a call that broke off at half the image leaves: the half and its marker.
broken_off() {
  empty
  "$bin" "$work/out" "http://127.0.0.1:$port/cut/image.img.xz" "$url.sha256" >/dev/null 2>&1 || true
  if [ "$(cat "$out.part" 2>/dev/null)" != "$digest $half" ]; then
    echo "bench: the broken-off call left no resumable half" >&2
    exit 1
  fi
  sync "$out"
}
complete() {
  empty
  cp "$image" "$out"
  echo "$digest $size" >"$out.cache"
}

# Nanoseconds of one run in $ns, after `state`; a run that fails, or leaves other bytes than the
# served image, ends the benchmark.
ns=0
measure() {
  local state="$1" t0 t1
  shift
  "$state"
  t0="$(now)"
  if ! "$@" >/dev/null; then
    echo "bench: '$*' failed" >&2
    exit 1
  fi
  t1="$(now)"
  if [ "$(sha256sum "$out" | cut -c1-64)" != "$digest" ]; then
    echo "bench: '$*' left the wrong bytes" >&2
    exit 1
  fi
  ns=$((t1 - t0))
}

curl_only() { curl -sf -o "$out" "$url"; }
curl_sha() { curl_only && sha256sum "$out" >/dev/null; }
curl_resume() { curl -sf -C - -o "$out" "$url"; }
engine() { "$bin" "$work/out" "$url" "$url.sha256" "$1"; }

t_curl="" t_sha="" t_us="" t_curl_half="" t_us_half="" t_hit="" t_floor=""
for _ in $(seq "$runs"); do
  measure empty curl_only && t_curl="$(min "$t_curl" "$ns")"
  measure empty curl_sha && t_sha="$(min "$t_sha" "$ns")"
  measure empty engine fresh && t_us="$(min "$t_us" "$ns")"
  measure halfway curl_resume && t_curl_half="$(min "$t_curl_half" "$ns")"
  measure broken_off engine resume && t_us_half="$(min "$t_us_half" "$ns")"
  measure complete engine cached
  complete
  hit="$(engine cached)" || { echo "bench: the cache hit failed" >&2; exit 1; }
  t_hit="$(min "$t_hit" "$hit")"
  floor="$("$bin" --hash "$image")" || { echo "bench: hashing the image failed" >&2; exit 1; }
  t_floor="$(min "$t_floor" "$floor")"
done

secs() { awk -v a="$1" 'BEGIN { printf "%.3f s", a / 1e9 }'; }
echo "download $(ratio "$t_us" "$t_curl") ($(secs "$t_us") / curl -o $(secs "$t_curl"); $(per_gib "$t_us" "$mib") / $(per_gib "$t_curl" "$mib"))"
echo "download-sha256 $(ratio "$t_us" "$t_sha") ($(secs "$t_us") / curl -o + sha256sum $(secs "$t_sha"); $(per_gib "$t_us" "$mib") / $(per_gib "$t_sha" "$mib"))"
echo "resume-half $(ratio "$t_us_half" "$t_curl_half") ($(secs "$t_us_half") / curl -C - $(secs "$t_curl_half"))"
echo "hash-floor $(ratio "$t_floor" "$t_curl") ($(secs "$t_floor") / curl -o $(secs "$t_curl"))"
echo "cache-hit $(secs "$t_hit")"
