#!/usr/bin/env bash
# Scan recording of the index store against a plain prepared-statement insert
# loop of the same 100,000 rows into a bare table (same connection settings,
# one transaction), and against the same loop writing a first commit's rows
# (node and queued upload of each file) into the store's own schema: the
# limit of this schema. See bench/store/store_scan_compare.cpp.
# Needs BUILD_DIR (the release build) and WORK_DIR (scratch space).
set -euo pipefail
: "${BUILD_DIR:?BUILD_DIR must name the release build}"
: "${WORK_DIR:?WORK_DIR must name a scratch folder}"

bin="$BUILD_DIR/bench/store/store_scan_compare"
if [[ ! -x "$bin" ]]; then
  echo "# store: $bin not built" >&2
  exit 1
fi
mkdir -p "$WORK_DIR"
out="$(WORK_DIR="$WORK_DIR" "$bin")"

value() { awk -v name="$1" '$1 == name { print $2 }' <<<"$out"; }
reference="$(value reference_insert_100k)"
schema="$(value reference_schema_insert_100k)"
first="$(value scan_commit_new_100k)"
unchanged="$(value scan_commit_unchanged_100k)"

echo "# store: plain insert loop ${reference} s, the same loop into the store's schema ${schema} s, first scan commit ${first} s, unchanged rescan ${unchanged} s (best of 3)"
awk -v ours="$first" -v ref="$reference" 'BEGIN { printf "RATIO scan_commit_new_100k %.2f\n", ours / ref }'
awk -v ours="$unchanged" -v ref="$reference" 'BEGIN { printf "RATIO scan_commit_unchanged_100k %.2f\n", ours / ref }'
awk -v ours="$first" -v ref="$schema" 'BEGIN { printf "RATIO scan_commit_new_100k_schema %.2f\n", ours / ref }'
