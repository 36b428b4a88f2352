#!/usr/bin/env bash
# A two-way run over 10,000 unchanged files after its first run, whose
# writes are flushed first (`twoway_tool`, best of 10 reruns, the service
# double in the same process)
# against `find DIR -type f -printf '%s %T@\n'` on the same tree, best of 10,
# warm cache. Both take the best of ten: a rerun lasts a fifth of a second,
# and on a shared machine three samples of either side differ by half.
# Needs BUILD_DIR (the release build) and WORK_DIR (scratch space).
set -euo pipefail
: "${BUILD_DIR:?BUILD_DIR must name the release build}"
: "${WORK_DIR:?WORK_DIR must name a scratch folder}"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/timing.bash"

tool="$BUILD_DIR/bench/twoway/twoway_tool"
gen="$BUILD_DIR/bench/scanner/scan_tool"
for bin in "$tool" "$gen"; do
  if [[ ! -x "$bin" ]]; then
    echo "# twoway: $bin not built" >&2
    exit 1
  fi
done

mkdir -p "$WORK_DIR/tree" "$WORK_DIR/run"
"$gen" generate "$WORK_DIR/tree" 10000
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
