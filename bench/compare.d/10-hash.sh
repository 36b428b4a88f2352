#!/usr/bin/env bash
# sha256_file against `openssl dgst -sha256` on one 1 GiB file held in the
# page cache (read once to warm it), best of 3 runs each, interleaved.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib/timing.bash"

tool="$BUILD_DIR/bench/tervox_file/tervox_file_tool"
file="$WORK_DIR/hash-1g.bin"
make_random_file "$file" 1024
cat "$file" >/dev/null

ours_hash=$("$tool" sha256 "$file")
ref_hash=$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)
if [ "$ours_hash" != "$ref_hash" ]; then
  echo "# sha256_file gives $ours_hash, openssl gives $ref_hash"
  exit 1
fi

ours="" ref=""
for _ in 1 2 3; do
  ours=$(min "$ours" "$(time_ms "$tool" sha256 "$file")")
  ref=$(min "$ref" "$(time_ms openssl dgst -sha256 "$file")")
done
echo "# sha256 of 1 GiB in page cache: sha256_file ${ours} ms, openssl dgst -sha256 ${ref} ms (best of 3)"
ratio sha256_1g "$ours" "$ref"
