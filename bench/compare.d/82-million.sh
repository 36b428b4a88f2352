#!/usr/bin/env bash
# opt-in
# A mirror job over 1,000,000 small files in 1,000 folders (`resync_tool`, the
# service double in another process): the first sync in files per second and
# the client's peak resident memory during it; the unchanged rerun (best of 3)
# against `find DIR -type f -printf '%s %T@\n'` on the same tree (best of 3,
# warm cache) and the reruns' peak memory above the process at their start;
# and how the first sync grows from 100,000 files to 1,000,000: the first sync
# of the million over ten times that of 100,000 in the same section (1.00 when
# it grows in step with the folder). Some 20 minutes and 10 GB of disk, so
# bench/compare runs it only when named: `bench/compare million`.
# Needs BUILD_DIR (the release build) and WORK_DIR (scratch space).
set -euo pipefail
: "${BUILD_DIR:?BUILD_DIR must name the release build}"
: "${WORK_DIR:?WORK_DIR must name a scratch folder}"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/timing.bash"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/resync.bash"

# First sync of 100,000 small files, the base of the scaling ratio; its tree
# and the double's copy go before the million is made.
mkdir -p "$WORK_DIR/base" "$WORK_DIR/base-run"
"$gen" generate "$WORK_DIR/base" 100000
read -r _ base_files _ base_first_ms _ _ _ _ _ _ _ _ < <("$tool" "$WORK_DIR/base" "$WORK_DIR/base-run" 1)
if [[ "$base_files" != 100000 ]]; then
  echo "# million: first sync recorded $base_files of 100000 files" >&2
  exit 1
fi
rm -rf "$WORK_DIR/base" "$WORK_DIR/base-run"
echo "# million: first sync of 100,000 small files ${base_first_ms} ms ($(files_per_s "$base_files" "$base_first_ms") files/s)"

mkdir -p "$WORK_DIR/tree" "$WORK_DIR/run"
"$gen" generate "$WORK_DIR/tree" 1000000
read -r _ files _ first_ms _ resync_ms _ peak_kib _ start_kib _ first_peak_kib < <("$tool" "$WORK_DIR/tree" "$WORK_DIR/run" 3)
best_ref=$(find_best_ms "$WORK_DIR/tree" "$files")
echo "# million: first sync of $files files ${first_ms} ms ($(files_per_s "$files" "$first_ms") files/s)," \
  "client resident memory $((start_kib / 1024)) MiB at its start, $((first_peak_kib / 1024)) MiB at its peak"
echo "# million: unchanged rerun ${resync_ms} ms (best of 3), find ${best_ref} ms (best of 3)"
echo "# million: rerun peak resident memory above its start $((peak_kib / 1024)) MiB (${peak_kib} KiB; target at most 64 MiB)"
ratio resync_nochange_1m "$resync_ms" "$best_ref"
echo "# million: first sync of 1,000,000 files ${first_ms} ms against ten times the ${base_first_ms} ms of 100,000"
ratio first_sync_scaling_1m "$first_ms" "$((base_first_ms * 10))"
