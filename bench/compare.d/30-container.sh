#!/usr/bin/env bash
# The container writer and reader against plain AES-256-GCM loops over the
# same 1 GiB (bench/tervox_file/reference_gcm.cpp): the writer against sealing
# 8 MiB pieces, writing them and hashing what was written; the reader against
# opening those pieces and writing the plain bytes. Both sides flush their
# output to the disk, start from a source in the page cache and from written
# back pages (sync before every run), best of 5 runs each, interleaved.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib/timing.bash"

dir="$BUILD_DIR/bench/tervox_file"
source_file="$WORK_DIR/plain-1g.bin"
make_random_file "$source_file" 1024
cat "$source_file" >/dev/null
TERVOX_BENCH_KEY=$(openssl rand -hex 32)
export TERVOX_BENCH_KEY

prepare() {
  rm -f "$@"
  settle
}

write_ours="" write_ref=""
for _ in 1 2 3 4 5; do
  prepare "$WORK_DIR/c.tervox"
  write_ours=$(min "$write_ours" "$(time_ms "$dir/tervox_file_tool" encrypt "$source_file" "$WORK_DIR/c.tervox")")
  prepare "$WORK_DIR/c.ref"
  write_ref=$(min "$write_ref" "$(time_ms "$dir/reference_gcm" seal "$source_file" "$WORK_DIR/c.ref")")
done

read_ours="" read_ref=""
for _ in 1 2 3 4 5; do
  prepare "$WORK_DIR/p.out"
  read_ours=$(min "$read_ours" "$(time_ms "$dir/tervox_file_tool" decrypt "$WORK_DIR/c.tervox" "$WORK_DIR/p.out")")
  prepare "$WORK_DIR/p.ref"
  read_ref=$(min "$read_ref" "$(time_ms "$dir/reference_gcm" open "$WORK_DIR/c.ref" "$WORK_DIR/p.ref")")
done
if ! cmp -s "$source_file" "$WORK_DIR/p.out" || ! cmp -s "$source_file" "$WORK_DIR/p.ref"; then
  echo "# a decrypted copy differs from the source"
  exit 1
fi

echo "# write 1 GiB: container ${write_ours} ms, reference ${write_ref} ms (best of 5, fsync included)"
echo "# read 1 GiB: container ${read_ours} ms, reference ${read_ref} ms (best of 5, fsync included)"
ratio container_write_1g "$write_ours" "$write_ref"
ratio container_read_1g "$read_ours" "$read_ref"
