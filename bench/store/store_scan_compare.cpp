// Times the store's scan commit of 100,000 files against a plain
// prepared-statement insert loop of the same rows into a bare table, with the
// same connection settings, in one transaction, and against the same loop
// writing a first commit's rows into the store's own schema. Prints one line
// per timing:
//   <name> <seconds>
// taking the best of several runs, so that a scheduling hiccup on a shared
// machine does not decide the figure.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "scan_fixture.h"
#include "tervox/foundation/ids.h"
#include "tervox/store/scans.h"

namespace tervox::bench {
namespace {

constexpr std::size_t kFiles = 100000;
constexpr int kRuns = 3;

double seconds_of(const std::function<void()>& body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "store_scan_compare: %s failed\n", what);
    std::exit(1);
  }
}

// The reference: the same rows into a table without indexes.
double reference_insert(const scanner::ScanResult& scan) {
  ScratchStore scratch;  // same file connection settings as the store's
  auto& conn = scratch.conn();
  check(conn.execute_batch("CREATE TABLE plain_rows(relative_path TEXT, byte_size INTEGER, mtime_ns INTEGER)")
            .has_value(),
        "create");
  return seconds_of([&] {
    check(conn.execute_batch("BEGIN").has_value(), "begin");
    auto insert = conn.prepare("INSERT INTO plain_rows VALUES(?1, ?2, ?3)");
    check(insert.has_value(), "prepare");
    for (const auto& e : scan.entries) {
      check(insert->bind(e.relative_path, e.byte_size, e.mtime_ns).has_value(), "bind");
      check(insert->run().has_value(), "insert");
    }
    check(conn.execute_batch("COMMIT").has_value(), "commit");
  });
}

// The limit of this schema: the rows of a first commit (one node and one
// queued upload per file, with the same ids, keys and times) written into the
// store's own tables by a plain prepared-statement loop in one transaction.
double reference_schema_insert(const scanner::ScanResult& scan) {
  ScratchStore scratch;
  auto& conn = scratch.conn();
  return seconds_of([&] {
    check(conn.execute_batch("BEGIN IMMEDIATE").has_value(), "begin");
    auto now = conn.query_scalar<std::string>("SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now')");
    check(now.has_value(), "time");
    auto node = conn.prepare(
        "INSERT INTO file_nodes(id, job_id, relative_path, byte_size, mtime_ns, deleted_at) "
        "VALUES(?1, ?2, ?3, ?4, ?5, NULL)");
    check(node.has_value(), "prepare node");
    auto op = conn.prepare(
        "INSERT INTO operations(id, job_id, file_node_id, kind, state, idempotency_key, progress_bytes, total_bytes, "
        "created_at, updated_at) VALUES(?1, ?2, ?3, 'upload', 'pending', ?4, 0, ?5, ?6, ?6)");
    check(op.has_value(), "prepare operation");
    for (const auto& e : scan.entries) {
      const std::string node_id = new_random_id();
      check(node->bind(node_id, ScratchStore::kJobId, e.relative_path, e.byte_size, e.mtime_ns).has_value(), "bind");
      check(node->run().has_value(), "insert node");
      check(op->bind(new_random_id(), ScratchStore::kJobId, node_id,
                     store::upload_idempotency_key(node_id, e.byte_size, e.mtime_ns), e.byte_size, *now)
                .has_value(),
            "bind");
      check(op->run().has_value(), "insert operation");
    }
    check(conn.execute_batch("COMMIT").has_value(), "commit");
  });
}

void run() {
  const auto scan = synthetic_scan(kFiles);
  double reference = 1e9, schema = 1e9, first = 1e9, unchanged = 1e9;
  for (int i = 0; i < kRuns; ++i) {
    reference = std::min(reference, reference_insert(scan));
    schema = std::min(schema, reference_schema_insert(scan));
    ScratchStore store;
    first = std::min(first, seconds_of([&] {
                       check(store::commit_scan_results(store.conn(), ScratchStore::kJobId, scan).has_value(),
                             "first commit");
                     }));
    unchanged = std::min(unchanged, seconds_of([&] {
                           auto stats = store::commit_scan_results(store.conn(), ScratchStore::kJobId, scan);
                           check(stats && stats->changed_files == 0, "unchanged commit");
                         }));
  }
  std::printf("reference_insert_100k %.6f\n", reference);
  std::printf("reference_schema_insert_100k %.6f\n", schema);
  std::printf("scan_commit_new_100k %.6f\n", first);
  std::printf("scan_commit_unchanged_100k %.6f\n", unchanged);
}

}  // namespace
}  // namespace tervox::bench

int main() {
  tervox::bench::run();
  return 0;
}
