#!/usr/bin/env bash
# Storage transfers through StorageClient against the curl tool, both to one
# service double on 127.0.0.1 over HTTPS, in one run: a 1 GiB upload, a 1 GiB
# download and 10,000 files of 4 KiB (see bench/storage/storage_compare.cpp).
set -euo pipefail
tool="$BUILD_DIR/bench/storage/storage_compare"
command -v curl >/dev/null || { echo "# the curl tool is missing"; exit 1; }
[ -x "$tool" ] || { echo "# $tool is not built"; exit 1; }
"$tool" "$WORK_DIR" --runs "${STORAGE_BENCH_RUNS:-2}"
