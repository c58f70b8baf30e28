#!/usr/bin/env bash
# Benchmark of vault_save against cp + sync. Not part of `make test`.
#   bench/save/run.sh [BUILD_DIR] [ROUNDS]     (WORKDIR: $BENCH_DIR or a fresh /tmp folder)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
ROUNDS=${2:-7}
[ -f "$BUILD/libvault_core.a" ] || make BUILD="$BUILD" build
OUT="$BUILD/bench"
mkdir -p "$OUT"
g++ -std=c++23 -O2 -Isrc-host -I"$BUILD/gen" bench/save/save_bench.cpp "$BUILD/libvault_core.a" \
  "$BUILD/libargon2_variants.a" $(pkg-config --cflags --libs glib-2.0 gio-2.0) $(pkg-config --libs libgcrypt) -lfmt -pthread -o "$OUT/save_bench"
WORK=${BENCH_DIR:-$(mktemp -d /tmp/kestrelane-save-bench-XXXXXX)}
trap 'rm -rf "$WORK"' EXIT
echo "work folder: $WORK ($(df -T "$WORK" | awk 'NR==2 {print $2}'))"
"$OUT/save_bench" "$WORK" "$ROUNDS"
