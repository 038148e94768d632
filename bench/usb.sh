#!/usr/bin/env bash
# bench/usb.sh [BUILD_DIR] [MiB]: the USB road's write rate on the simulated board, in MB/s and
# against a memory copy of the same bytes.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
"$build/bench/bench_usb" "${2:-256}"
