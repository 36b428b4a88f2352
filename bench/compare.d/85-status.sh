#!/usr/bin/env bash
# The page's status poll: one `sync_runtime_status` and one `sync_jobs`
# through the command dispatcher over an index of 20 jobs and 100,000 files
# while the first job uploads, against a plain prepared-statement read of the
# rows those answers are built from, on a connection of its own
# (`status_poll_compare`, 2,000 polls, best of 7 on both sides).
# Needs BUILD_DIR (the release build) and WORK_DIR (scratch space).
set -euo pipefail
: "${BUILD_DIR:?BUILD_DIR must name the release build}"
: "${WORK_DIR:?WORK_DIR must name a scratch folder}"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/timing.bash"

bin="$BUILD_DIR/bench/commands/status_poll_compare"
if [[ ! -x "$bin" ]]; then
  echo "# status: $bin not built" >&2
  exit 1
fi
mkdir -p "$WORK_DIR"
read -r _ files polls ours ref status jobs < <("$bin" "$WORK_DIR")
echo "# status: $polls polls over $files files: through the dispatcher ${ours} ms (sync_runtime_status alone ${status} ms, sync_jobs alone ${jobs} ms), plain reads ${ref} ms (best of 7)"
awk -v a="$ours" -v b="$ref" 'BEGIN { if (b <= 0) b = 1; printf "RATIO status_poll_100k %.2f\n", a / b }'
