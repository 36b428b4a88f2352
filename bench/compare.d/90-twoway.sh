#!/usr/bin/env bash
# A two-way run over 10,000 unchanged files after its first run, whose
# writes are flushed first (`twoway_tool`, best of 10 reruns, the service
# double in a parent process)
# against `find DIR -type f -printf '%s %T@\n'` on the same tree, best of 10,
# warm cache. Both take the best of ten: a rerun lasts a fifth of a second,
# and on a shared machine three samples of either side differ by half.
# Also the two-way job's first run, which uploads the 10,000 small files,
# against the mirror road's first sync of the same tree (`resync_tool`, the
# double in a parent process too), each after the other's writes are flushed.
# Needs BUILD_DIR (the release build) and WORK_DIR (scratch space).
set -euo pipefail
: "${BUILD_DIR:?BUILD_DIR must name the release build}"
: "${WORK_DIR:?WORK_DIR must name a scratch folder}"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/timing.bash"

tool="$BUILD_DIR/bench/twoway/twoway_tool"
mirror="$BUILD_DIR/bench/resync/resync_tool"
gen="$BUILD_DIR/bench/scanner/scan_tool"
for bin in "$tool" "$mirror" "$gen"; do
  if [[ ! -x "$bin" ]]; then
    echo "# twoway: $bin not built" >&2
    exit 1
  fi
done

mkdir -p "$WORK_DIR/tree" "$WORK_DIR/run" "$WORK_DIR/mirror-run"
"$gen" generate "$WORK_DIR/tree" 10000
settle
read -r _ mirror_files _ mirror_first_ms _ _ _ _ < <("$mirror" "$WORK_DIR/tree" "$WORK_DIR/mirror-run" 1)
if [[ "$mirror_files" != 10000 ]]; then
  echo "# twoway: the mirror's first sync recorded $mirror_files of 10000 files" >&2
  exit 1
fi
settle
read -r _ files _ first_ms _ rerun_ms < <("$tool" "$WORK_DIR/tree" "$WORK_DIR/run" 10)
ref_files=$(find "$WORK_DIR/tree" -type f -printf '%s %T@\n' | wc -l)
if [[ "$files" != "$ref_files" ]]; then
  echo "# twoway: the first run uploaded $files files, find lists $ref_files" >&2
  exit 1
fi
best_ref=""
for _ in $(seq 10); do
  best_ref=$(min "$best_ref" "$(time_ms find "$WORK_DIR/tree" -type f -printf '%s %T@\n')")
done
echo "# twoway: $files files; first run ${first_ms} ms; unchanged rerun ${rerun_ms} ms (best of 10), find ${best_ref} ms (best of 10)"
ratio twoway_resync_10k "$rerun_ms" "$best_ref"
per_second() { awk -v f="$1" -v ms="$2" 'BEGIN { printf "%.0f", f * 1000 / ms }'; }
echo "# twoway: first run of 10,000 small files ${first_ms} ms ($(per_second "$files" "$first_ms") files/s);" \
  "the mirror's first sync of the same tree ${mirror_first_ms} ms ($(per_second "$mirror_files" "$mirror_first_ms") files/s)"
ratio twoway_first_sync_10k "$first_ms" "$mirror_first_ms"
