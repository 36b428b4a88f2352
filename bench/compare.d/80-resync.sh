#!/usr/bin/env bash
# A mirror job's run over 100,000 unchanged files after its first sync
# (`resync_tool`, best of 3 reruns, the service double in another process)
# against `find DIR -type f -printf '%s %T@\n'` on the same tree, best of 3,
# warm cache. Also the reruns' peak memory above the process at their start,
# the first sync of 10,000 small files in files per second, and how the first
# sync grows with the folder: the first sync of the 100,000 files over ten
# times that of the 10,000 (1.00 when it grows in step with the folder).
# Needs BUILD_DIR (the release build) and WORK_DIR (scratch space).
set -euo pipefail
: "${BUILD_DIR:?BUILD_DIR must name the release build}"
: "${WORK_DIR:?WORK_DIR must name a scratch folder}"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/timing.bash"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/resync.bash"

# First sync of 10,000 small files.
mkdir -p "$WORK_DIR/small" "$WORK_DIR/small-run"
"$gen" generate "$WORK_DIR/small" 10000
read -r _ small_files _ small_first_ms _ _ _ _ _ _ _ _ < <("$tool" "$WORK_DIR/small" "$WORK_DIR/small-run" 1)
if [[ "$small_files" != 10000 ]]; then
  echo "# resync: first sync recorded $small_files of 10000 files" >&2
  exit 1
fi
echo "# resync: first sync of 10,000 small files: $(files_per_s "$small_files" "$small_first_ms") files/s (${small_first_ms} ms)"

# Reruns over 100,000 unchanged files.
mkdir -p "$WORK_DIR/tree" "$WORK_DIR/run"
"$gen" generate "$WORK_DIR/tree" 100000
read -r _ files _ first_ms _ resync_ms _ peak_kib _ _ _ _ < <("$tool" "$WORK_DIR/tree" "$WORK_DIR/run" 3)
best_ref=$(find_best_ms "$WORK_DIR/tree" "$files")
echo "# resync: $files files; first sync ${first_ms} ms; unchanged rerun ${resync_ms} ms (best of 3), find ${best_ref} ms (best of 3)"
echo "# resync: rerun peak resident memory above its start $((peak_kib / 1024)) MiB (${peak_kib} KiB)"
ratio resync_nochange_100k "$resync_ms" "$best_ref"
echo "# resync: first sync of 100,000 files ${first_ms} ms against ten times the ${small_first_ms} ms of 10,000"
ratio first_sync_scaling "$first_ms" "$((small_first_ms * 10))"
