#!/usr/bin/env bash
# Benchmark of vault_save against cp + sync. Not run by `make test`; its
# program is a target of every build, so it cannot fall behind the code.
#   bench/save/run.sh [BUILD_DIR] [ROUNDS]     (WORKDIR: $BENCH_DIR or a fresh /tmp folder)
# SAVE_MOUNT=1 sees the work folder through a FUSE mount whose change time
# is the modification time, as rclone's mount shows times (holdfs of the
# end-to-end tests, HOLDFS_CTIME_IS_MTIME=1); SAVE_MOUNT=whole with whole
# seconds too, as sshfs shows them. There no status proves the vault
# untouched, and the save compares its content first.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
ROUNDS=${2:-7}
[ -f "$BUILD/CMakeCache.txt" ] || make BUILD="$BUILD" build
cmake --build "$BUILD" --target save_bench >/dev/null
WORK=${BENCH_DIR:-$(mktemp -d /tmp/kestrelane-save-bench-XXXXXX)}
RUN_IN=$WORK
HOLDFS_PID=
cleanup() {
  if [ -n "$HOLDFS_PID" ]; then
    fusermount3 -u -z "$WORK/mnt" 2>/dev/null || true
    wait "$HOLDFS_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
if [ -n "${SAVE_MOUNT:-}" ]; then
  HOLDFS="$BUILD/holdfs"
  SRC=tests/e2e/fixtures/holdfs.c
  [ "$HOLDFS" -nt "$SRC" ] || cc -O2 -Wall "$SRC" $(pkg-config --cflags --libs fuse3) -o "$HOLDFS"
  mkdir -p "$WORK/backing" "$WORK/mnt"
  if [ "$SAVE_MOUNT" = whole ]; then times=(HOLDFS_WHOLE_SECONDS=1); else times=(HOLDFS_CTIME_IS_MTIME=1); fi
  env "${times[@]}" "$HOLDFS" "$WORK/backing" "$WORK/hold" "$WORK/mnt" -f &
  HOLDFS_PID=$!
  for _ in $(seq 100); do grep -q " $WORK/mnt fuse" /proc/self/mounts && break; sleep 0.1; done
  RUN_IN="$WORK/mnt"
fi
echo "work folder: $RUN_IN ($(df -T "$RUN_IN" | awk 'NR==2 {print $2}'))"
"$BUILD/bench/save_bench" "$RUN_IN" "$ROUNDS"
