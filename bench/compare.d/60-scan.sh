#!/usr/bin/env bash
# The scanner against find on the same generated tree of 100,000 files:
# `scan_tool scan` (walk, metadata of every entry, sorted list in memory)
# against `find DIR -type f -printf '%s %T@ %p\n'`, best of 5 runs each,
# interleaved, from a warm cache. Also reports the scanner's peak memory.
# Needs BUILD_DIR (the release build) and WORK_DIR (scratch space).
set -euo pipefail
: "${BUILD_DIR:?BUILD_DIR must name the release build}"
: "${WORK_DIR:?WORK_DIR must name a scratch folder}"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/timing.bash"

bin="$BUILD_DIR/bench/scanner/scan_tool"
if [[ ! -x "$bin" ]]; then
  echo "# scan: $bin not built" >&2
  exit 1
fi
tree="$WORK_DIR/tree"
mkdir -p "$tree"
"$bin" generate "$tree" 100000

# Same files and bytes on both sides before anything is timed.
ours="$("$bin" scan "$tree")"
read -r _ our_files _ our_bytes _ peak_kib <<<"$ours"
read -r ref_files ref_bytes < <(find "$tree" -type f -printf '%s %T@ %p\n' | awk '{ n++; s += $1 } END { print n, s }')
if [[ "$our_files" != "$ref_files" || "$our_bytes" != "$ref_bytes" ]]; then
  echo "# scan: scanner found $our_files files / $our_bytes bytes, find $ref_files / $ref_bytes" >&2
  exit 1
fi

best_ours="" best_ref=""
for _ in 1 2 3 4 5; do
  best_ours=$(min "$best_ours" "$(time_ms "$bin" scan "$tree")")
  best_ref=$(min "$best_ref" "$(time_ms find "$tree" -type f -printf '%s %T@ %p\n')")
done
echo "# scan: $our_files files; scanner ${best_ours} ms, find ${best_ref} ms (best of 5, warm cache)"
echo "# scan: scanner peak resident memory $((peak_kib / 1024)) MiB (${peak_kib} KiB, whole process)"
ratio scan_100k "$best_ours" "$best_ref"
