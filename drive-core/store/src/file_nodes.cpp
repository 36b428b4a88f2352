/*
 * Reads and updates the per-path records of a job, where a row with deleted_at set stays in the
 * table as a deleted node. The readers stream rows through callbacks, and the first error ends the
 * read. record_agreed_node writes one settled file in three dependent statements and opens no
 * transaction itself, so a caller that needs them to land together must hold one.
 */
#include "tervox/store/file_nodes.h"

#include "tervox/foundation/expected.h"
#include "tervox/store/scans.h"

namespace tervox::store {

// The job's paths less its deleted ones, in one read transaction: both
// lists come from indexes alone (the job's path index covers the first, the
// partial index of deleted nodes the second), where one list filtered on
// deleted_at would read every node's row.
std::expected<std::vector<std::string>, StoreError> list_live_file_paths(StoreConnection& conn,
                                                                         std::string_view job_id) {
  auto tx = TERVOX_TRY(conn.begin(TransactionKind::Deferred));
  const auto deleted = TERVOX_TRY(list_deleted_paths(conn, job_id));
  std::vector<std::string> live;
  // Merges two ascending lists in one pass, so list_deleted_paths must return its paths in the
  // same byte order as the query below. With paths a, b, c and b deleted, a is kept, b is matched
  // and dropped, and c moves the cursor past b and is kept.
  auto next_deleted = deleted.begin();
  TERVOX_TRY(conn.query_each(
      "SELECT relative_path FROM file_nodes WHERE job_id=?1 ORDER BY relative_path",
      [&](const Statement& row) -> std::expected<void, StoreError> {
        const auto path = TERVOX_TRY(row.column<std::string_view>(0));
        while (next_deleted != deleted.end() && std::string_view(*next_deleted) < path) ++next_deleted;
        if (next_deleted != deleted.end() && *next_deleted == path) return {};
        live.emplace_back(path);
        return {};
      },
      job_id));
  TERVOX_TRY(tx.commit());
  return live;
}

// Rows come in no promised order. NULL columns arrive as empty optionals, and text arrives as
// string_view, so a callback that keeps it must make its own copy.
std::expected<void, StoreError> each_live_node(StoreConnection& conn, std::string_view job_id,
                                               const std::function<void(const LiveNodeView&)>& on_node) {
  return conn.query_each(
      "SELECT relative_path,content_hash,byte_size,mtime_ns,remote_file_id,remote_revision FROM "
      "file_nodes WHERE job_id=?1 AND deleted_at IS NULL",
      [&](const Statement& row) -> std::expected<void, StoreError> {
        on_node(LiveNodeView{
            TERVOX_TRY(row.column<std::string_view>(0)), TERVOX_TRY(row.column<std::optional<std::string_view>>(1)),
            TERVOX_TRY(row.column<std::int64_t>(2)), TERVOX_TRY(row.column<std::optional<std::int64_t>>(3)),
            TERVOX_TRY(row.column<std::optional<std::string_view>>(4)),
            TERVOX_TRY(row.column<std::optional<std::int64_t>>(5))});
        return {};
      },
      job_id);
}

// A path with two open operations is reported twice, since the join yields one row per operation.
// Deleted nodes are not filtered out.
std::expected<void, StoreError> each_open_operation_path(StoreConnection& conn, std::string_view job_id,
                                                         const std::function<void(std::string_view path)>& on_path) {
  return conn.query_each(
      "SELECT n.relative_path FROM operations o JOIN file_nodes n ON n.id=o.file_node_id WHERE "
      "o.job_id=?1 AND n.job_id=?1 AND o.state IN ('pending','retryable','failed')",
      [&](const Statement& row) -> std::expected<void, StoreError> {
        on_path(TERVOX_TRY(row.column<std::string_view>(0)));
        return {};
      },
      job_id);
}

std::expected<void, StoreError> record_agreed_node(StoreConnection& conn, std::string_view job_id,
                                                   const AgreedNode& node, std::string_view cancel_error) {
  // A remote file has one live path per job. If a file moved from a.txt to b.txt, this marks a.txt
  // deleted before b.txt is written.
  TERVOX_TRY(conn.execute(
      "UPDATE file_nodes SET deleted_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE job_id=?1 AND remote_file_id=?2 "
      "AND relative_path<>?3",
      job_id, node.remote_file_id, node.relative_path));
  // On conflict the row keeps its id, so operations that refer to it still match, and clearing
  // deleted_at brings a deleted path back to life.
  TERVOX_TRY(conn.execute(
      "INSERT INTO file_nodes(id,job_id,relative_path,content_hash,byte_size,mtime_ns,remote_file_id,remote_revision) "
      "VALUES(lower(hex(randomblob(16))),?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(job_id,relative_path) DO UPDATE SET "
      "content_hash=excluded.content_hash,byte_size=excluded.byte_size,mtime_ns=excluded.mtime_ns,remote_file_id="
      "excluded.remote_file_id,remote_revision=excluded.remote_revision,deleted_at=NULL",
      job_id, node.relative_path, node.content_hash, node.byte_size, node.mtime_ns, node.remote_file_id,
      node.remote_revision));
  // Runs after the upsert because it finds the node by path.
  TERVOX_TRY(conn.execute(
      "UPDATE operations SET state='cancelled',error=?3 WHERE job_id=?1 AND file_node_id IN (SELECT id FROM "
      "file_nodes WHERE job_id=?1 AND relative_path=?2) AND state IN ('pending','retryable','failed')",
      job_id, node.relative_path, cancel_error));
  return {};
}

}  // namespace tervox::store
