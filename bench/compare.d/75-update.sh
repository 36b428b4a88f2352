#!/usr/bin/env bash
# Staging a signed 64 MiB update through our code against the curl tool
# followed by sha256sum, against one service double on 127.0.0.1 over HTTPS
# (see bench/update/update_compare.cpp).
set -euo pipefail
tool="$BUILD_DIR/bench/update/update_compare"
command -v curl >/dev/null || { echo "# the curl tool is missing"; exit 1; }
command -v sha256sum >/dev/null || { echo "# sha256sum is missing"; exit 1; }
[ -x "$tool" ] || { echo "# $tool is not built"; exit 1; }
"$tool" "$WORK_DIR" --runs "${UPDATE_BENCH_RUNS:-5}"
