#!/usr/bin/env bash
# The verified download and the full backup through our code against the curl
# tool (and sha256sum for a complete resume), all against one service double
# on 127.0.0.1 over HTTPS (see bench/download/download_compare.cpp).
set -euo pipefail
tool="$BUILD_DIR/bench/download/download_compare"
command -v curl >/dev/null || { echo "# the curl tool is missing"; exit 1; }
command -v sha256sum >/dev/null || { echo "# sha256sum is missing"; exit 1; }
[ -x "$tool" ] || { echo "# $tool is not built"; exit 1; }
"$tool" "$WORK_DIR" --runs "${DOWNLOAD_BENCH_RUNS:-3}"
