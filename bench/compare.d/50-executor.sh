#!/usr/bin/env bash
# A 1 GiB resumable upload through the upload executor (four chunk workers)
# against one curl upload of the same bytes, both to one service double on
# 127.0.0.1 over HTTPS, in one run (see bench/executor/executor_compare.cpp).
set -euo pipefail
tool="$BUILD_DIR/bench/executor/executor_compare"
command -v curl >/dev/null || { echo "# the curl tool is missing"; exit 1; }
[ -x "$tool" ] || { echo "# $tool is not built"; exit 1; }
"$tool" "$WORK_DIR" --runs "${EXECUTOR_BENCH_RUNS:-3}"
