# Shared steps of the sections that time a mirror job's sync with
# `resync_tool` over a tree that `scan_tool generate` makes; source it from a
# section after timing.bash, with BUILD_DIR set:
#   source "$(dirname "${BASH_SOURCE[0]}")/../lib/resync.bash"
# It sets `tool` and `gen` and fails the section when either is not built.

tool="$BUILD_DIR/bench/resync/resync_tool"
gen="$BUILD_DIR/bench/scanner/scan_tool"
for bin in "$tool" "$gen"; do
  if [[ ! -x "$bin" ]]; then
    echo "# resync: $bin not built" >&2
    exit 1
  fi
done

# files_per_s FILES MS: the rate, whole files per second.
files_per_s() { awk -v f="$1" -v ms="$2" 'BEGIN { printf "%.0f", f * 1000 / ms }'; }

# find_best_ms DIR FILES: the best of 3 runs of `find DIR -type f -printf
# '%s %T@\n'` in ms, after checking that find lists FILES files.
find_best_ms() {
  local listed best=""
  listed=$(find "$1" -type f -printf '%s %T@\n' | wc -l)
  if [[ "$listed" != "$2" ]]; then
    echo "# resync: the job recorded $2 files, find lists $listed" >&2
    return 1
  fi
  for _ in 1 2 3; do
    best=$(min "$best" "$(time_ms find "$1" -type f -printf '%s %T@\n')")
  done
  echo "$best"
}
