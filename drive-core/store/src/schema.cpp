// The index database schema and its migrations.
//
// Layout: the version 1 schema text (seven tables, three indexes) runs at
// every migration; versioned migrations 1 to 3 are recorded in
// schema_migrations with their names as checksums; then the unversioned
// additions (partitions, baseline protection, claim, remote-file and deleted-node indexes, the
// operations' large_node column with its triggers, transfer totals with their
// triggers, caches, job errors) run, all IF NOT EXISTS or once. Everything happens in
// one transaction, so a failed migration leaves nothing behind.

#include "tervox/store/schema.h"

#include <string_view>

#include "tervox/foundation/expected.h"
#include "tervox/store/connection.h"

namespace tervox::store {
namespace {

constexpr std::string_view kSchemaV1 = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations(
  version INTEGER PRIMARY KEY,
  applied_at TEXT NOT NULL,
  checksum TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS devices(
  id TEXT PRIMARY KEY,
  server_device_id TEXT,
  public_id TEXT NOT NULL UNIQUE,
  platform TEXT NOT NULL,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sync_jobs(
  id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL REFERENCES devices(id),
  local_path TEXT NOT NULL,
  remote_root_id TEXT,
  remote_root_name TEXT NOT NULL,
  mode TEXT NOT NULL CHECK(mode IN ('mirror','archive','sync_versions','full_backup')),
  encryption TEXT NOT NULL CHECK(encryption IN ('encrypted','plain')),
  status TEXT NOT NULL,
  priority TEXT NOT NULL DEFAULT 'medium' CHECK(priority IN ('high','medium','low')),
  first_baseline_complete INTEGER NOT NULL DEFAULT 0,
  last_sync_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS sync_jobs_device_local_path ON sync_jobs(device_id, local_path);
CREATE TABLE IF NOT EXISTS file_nodes(
  id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL REFERENCES sync_jobs(id),
  local_file_id TEXT,
  remote_file_id TEXT,
  relative_path TEXT NOT NULL,
  content_hash TEXT,
  byte_size INTEGER NOT NULL,
  mtime_ns INTEGER,
  remote_revision INTEGER,
  deleted_at TEXT,
  UNIQUE(job_id, relative_path)
);
CREATE TABLE IF NOT EXISTS operations(
  id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL REFERENCES sync_jobs(id),
  file_node_id TEXT REFERENCES file_nodes(id),
  kind TEXT NOT NULL,
  state TEXT NOT NULL,
  idempotency_key TEXT NOT NULL UNIQUE,
  upload_id TEXT,
  staging_path TEXT,
  staging_sha256 TEXT,
  retry_count INTEGER NOT NULL DEFAULT 0,
  progress_bytes INTEGER NOT NULL DEFAULT 0,
  total_bytes INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS operations_runnable ON operations(job_id, state, created_at);
CREATE TABLE IF NOT EXISTS sync_cursors(
  job_id TEXT PRIMARY KEY REFERENCES sync_jobs(id),
  cursor INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS conflicts(
  id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL REFERENCES sync_jobs(id),
  relative_path TEXT NOT NULL,
  remote_cursor INTEGER NOT NULL,
  reason TEXT NOT NULL,
  created_at TEXT NOT NULL,
  resolved_at TEXT
);
CREATE INDEX IF NOT EXISTS conflicts_open ON conflicts(job_id, resolved_at, created_at);
)sql";

constexpr std::string_view kBaselineProtection =
    "CREATE TABLE IF NOT EXISTS baseline_protection(job_id TEXT NOT NULL, path TEXT NOT NULL, "
    "PRIMARY KEY(job_id, path));";

// The last error of each job, one row per job. Earlier releases created the
// table with this statement at a job's first error, so a store that has it
// keeps it and its rows.
constexpr std::string_view kJobErrors =
    "CREATE TABLE IF NOT EXISTS sync_job_errors(job_id TEXT PRIMARY KEY, error TEXT NOT NULL)";

constexpr std::string_view kOperationIndexes =
    "CREATE INDEX IF NOT EXISTS operations_file_kind_state ON operations(file_node_id, kind, state);";

// Two-way jobs find a file's index rows by its server file id whenever they
// record an agreed version; one-way rows have none and stay out of the index.
constexpr std::string_view kRemoteFileIndex =
    "CREATE INDEX IF NOT EXISTS file_nodes_remote_file ON file_nodes(job_id, remote_file_id) "
    "WHERE remote_file_id IS NOT NULL;";

// The deleted nodes of a job, read by every one-way run to learn whether a
// deletion pass has work; a folder whose files are all live leaves the index
// empty instead of having its whole path index read. Named in INDEXED BY.
constexpr std::string_view kDeletedNodeIndex =
    "CREATE INDEX IF NOT EXISTS file_nodes_deleted ON file_nodes(job_id, relative_path) "
    "WHERE deleted_at IS NOT NULL;";

// The claims name this index in INDEXED BY clauses, so its name is fixed.
constexpr std::string_view kUploadOrderIndex =
    "CREATE INDEX IF NOT EXISTS operations_upload_order ON operations(job_id, created_at, id) "
    "WHERE kind='upload' AND state IN ('pending','retryable');";

// The resumable claim takes the oldest waiting upload that has a session or
// whose node is larger than the resumable threshold. The size lives on the
// node, so an index of operations cannot hold the rule by itself, and a walk
// of operations_upload_order reads every small upload queued ahead of the
// first large one: the whole waiting queue of a folder of small files, at
// every claim. `large_node` (1 when the operation's file node exists and is
// larger than the threshold, else 0) carries the node's side into the
// operations row, kept by triggers on both tables so that every writer of
// either, this release's or an earlier one's, keeps it true; the partial
// index then holds exactly the resumable candidates in claim order. A store
// of an earlier release gains the column with its value back-filled once.
constexpr std::string_view kLargeNodeColumn = "ALTER TABLE operations ADD COLUMN large_node INTEGER NOT NULL DEFAULT 0";
constexpr std::string_view kLargeNodeBackfill =
    "UPDATE operations SET large_node=1 WHERE file_node_id IN (SELECT id FROM file_nodes WHERE byte_size>1048576)";
// The node's side of the rule is the claim's own expression, so that a value
// the claim would read as large is large here too.
constexpr std::string_view kLargeNodeTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS operations_large_node_insert AFTER INSERT ON operations
WHEN NEW.large_node IS NOT COALESCE((SELECT n.byte_size>1048576 FROM file_nodes n WHERE n.id=NEW.file_node_id), 0)
BEGIN
  UPDATE operations SET large_node=COALESCE((SELECT n.byte_size>1048576 FROM file_nodes n WHERE n.id=NEW.file_node_id), 0)
  WHERE rowid=NEW.rowid;
END;
CREATE TRIGGER IF NOT EXISTS operations_large_node_update AFTER UPDATE OF file_node_id, large_node ON operations
WHEN NEW.large_node IS NOT COALESCE((SELECT n.byte_size>1048576 FROM file_nodes n WHERE n.id=NEW.file_node_id), 0)
BEGIN
  UPDATE operations SET large_node=COALESCE((SELECT n.byte_size>1048576 FROM file_nodes n WHERE n.id=NEW.file_node_id), 0)
  WHERE rowid=NEW.rowid;
END;
CREATE TRIGGER IF NOT EXISTS file_nodes_large_node_insert AFTER INSERT ON file_nodes WHEN NEW.byte_size>1048576
BEGIN
  UPDATE operations SET large_node=1 WHERE file_node_id=NEW.id AND large_node IS NOT 1;
END;
CREATE TRIGGER IF NOT EXISTS file_nodes_large_node_update AFTER UPDATE OF id, byte_size ON file_nodes
WHEN OLD.id IS NOT NEW.id OR (OLD.byte_size>1048576) IS NOT (NEW.byte_size>1048576)
BEGIN
  UPDATE operations SET large_node=0 WHERE file_node_id=OLD.id AND large_node IS NOT 0;
  UPDATE operations SET large_node=COALESCE(NEW.byte_size>1048576, 0)
  WHERE file_node_id=NEW.id AND large_node IS NOT COALESCE(NEW.byte_size>1048576, 0);
END;
CREATE TRIGGER IF NOT EXISTS file_nodes_large_node_delete AFTER DELETE ON file_nodes WHEN OLD.byte_size>1048576
BEGIN
  UPDATE operations SET large_node=0 WHERE file_node_id=OLD.id AND large_node IS NOT 0;
END;
)sql";
// The resumable claim names this index in an INDEXED BY clause.
constexpr std::string_view kResumableOrderIndex =
    "CREATE INDEX IF NOT EXISTS operations_resumable_order ON operations(job_id, created_at, id) "
    "WHERE kind='upload' AND state IN ('pending','retryable') AND (upload_id IS NOT NULL OR large_node=1);";

// An upload contributes total_bytes to `completed` when completed, to
// `pending` when pending, retryable or running, and nothing otherwise. The
// back-fill runs once (guarded by the marker row) and before the triggers
// exist, so seeded rows are not counted twice.
constexpr std::string_view kTransferTotals = R"sql(
CREATE TABLE IF NOT EXISTS transfer_totals_initialized(id INTEGER PRIMARY KEY);
CREATE TABLE IF NOT EXISTS transfer_totals(
  job_id TEXT PRIMARY KEY,
  completed INTEGER NOT NULL DEFAULT 0,
  pending INTEGER NOT NULL DEFAULT 0
);
INSERT INTO transfer_totals(job_id, completed, pending)
  SELECT job_id,
         SUM(CASE WHEN state='completed' THEN total_bytes ELSE 0 END),
         SUM(CASE WHEN state IN ('pending','retryable','running') THEN total_bytes ELSE 0 END)
  FROM operations
  WHERE kind='upload' AND NOT EXISTS(SELECT 1 FROM transfer_totals_initialized)
  GROUP BY job_id;
INSERT OR IGNORE INTO transfer_totals_initialized(id) VALUES(1);
CREATE TRIGGER IF NOT EXISTS transfer_totals_insert AFTER INSERT ON operations WHEN NEW.kind='upload'
BEGIN
  INSERT INTO transfer_totals(job_id, completed, pending)
  VALUES(NEW.job_id,
         CASE WHEN NEW.state='completed' THEN NEW.total_bytes ELSE 0 END,
         CASE WHEN NEW.state IN ('pending','retryable','running') THEN NEW.total_bytes ELSE 0 END)
  ON CONFLICT(job_id) DO UPDATE SET completed=completed+excluded.completed, pending=pending+excluded.pending;
END;
CREATE TRIGGER IF NOT EXISTS transfer_totals_delete AFTER DELETE ON operations WHEN OLD.kind='upload'
BEGIN
  UPDATE transfer_totals
  SET completed=completed-(CASE WHEN OLD.state='completed' THEN OLD.total_bytes ELSE 0 END),
      pending=pending-(CASE WHEN OLD.state IN ('pending','retryable','running') THEN OLD.total_bytes ELSE 0 END)
  WHERE job_id=OLD.job_id;
END;
CREATE TRIGGER IF NOT EXISTS transfer_totals_update AFTER UPDATE OF state, total_bytes, kind, job_id ON operations
BEGIN
  UPDATE transfer_totals
  SET completed=completed-(CASE WHEN OLD.kind='upload' AND OLD.state='completed' THEN OLD.total_bytes ELSE 0 END),
      pending=pending-(CASE WHEN OLD.kind='upload' AND OLD.state IN ('pending','retryable','running')
                            THEN OLD.total_bytes ELSE 0 END)
  WHERE job_id=OLD.job_id;
  INSERT INTO transfer_totals(job_id, completed, pending)
  VALUES(NEW.job_id,
         CASE WHEN NEW.kind='upload' AND NEW.state='completed' THEN NEW.total_bytes ELSE 0 END,
         CASE WHEN NEW.kind='upload' AND NEW.state IN ('pending','retryable','running')
              THEN NEW.total_bytes ELSE 0 END)
  ON CONFLICT(job_id) DO UPDATE SET completed=completed+excluded.completed, pending=pending+excluded.pending;
END;
)sql";

struct Version {
  int number;
  std::string_view name;
};
constexpr Version kVersions[] = {
    {1, "tervox-drive-initial-v1"},
    {2, "tervox-sync-priority-v2"},
    {3, "tervox-sync-telemetry-v3"},
};

// PRAGMA table_info: a row whose name cannot be read counts as no match, and
// a failure while stepping ends the probe as "not present". Only a failure to
// prepare is an error.
std::expected<bool, StoreError> sync_jobs_has_column(StoreConnection& conn, std::string_view column) {
  auto stmt = TERVOX_TRY(conn.prepare("PRAGMA table_info(sync_jobs)"));
  for (;;) {
    auto row = stmt.step();
    if (!row || !*row) return false;
    auto name = stmt.column<std::string>(1);
    if (name && *name == column) return true;
  }
}

std::expected<bool, StoreError> operations_has_column(StoreConnection& conn, std::string_view column) {
  return conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM pragma_table_info('operations') WHERE name=?1)", column);
}

std::expected<void, StoreError> ensure_large_node_column(StoreConnection& conn) {
  if (!TERVOX_TRY(operations_has_column(conn, "large_node"))) {
    TERVOX_TRY(conn.execute_batch(kLargeNodeColumn));
    TERVOX_TRY(conn.execute(kLargeNodeBackfill));
  }
  TERVOX_TRY(conn.execute_batch(kLargeNodeTriggers));
  TERVOX_TRY(conn.execute_batch(kResumableOrderIndex));
  return {};
}

std::expected<void, StoreError> apply_version(StoreConnection& conn, int number) {
  switch (number) {
    case 1:
      TERVOX_TRY(
          conn.execute("INSERT INTO schema_migrations(version, applied_at, checksum) "
                       "VALUES(1, '1970-01-01T00:00:00Z', 'tervox-drive-initial-v1')"));
      return {};
    case 2:
      if (!TERVOX_TRY(sync_jobs_has_column(conn, "priority"))) {
        TERVOX_TRY(conn.execute_batch("ALTER TABLE sync_jobs ADD COLUMN priority TEXT NOT NULL DEFAULT 'medium'"));
      }
      break;
    case 3:
      if (!TERVOX_TRY(sync_jobs_has_column(conn, "last_sync_at"))) {
        TERVOX_TRY(conn.execute_batch("ALTER TABLE sync_jobs ADD COLUMN last_sync_at TEXT"));
      }
      TERVOX_TRY(
          conn.execute("UPDATE sync_jobs SET last_sync_at=(SELECT MAX(o.updated_at) FROM operations o "
                       "WHERE o.job_id=sync_jobs.id AND o.state='completed') "
                       "WHERE last_sync_at IS NULL AND status='ready'"));
      break;
  }
  TERVOX_TRY(
      conn.execute("INSERT INTO schema_migrations(version, applied_at, checksum) "
                   "VALUES(?1, strftime('%Y-%m-%dT%H:%M:%fZ','now'), ?2)",
                   number, kVersions[number - 1].name));
  return {};
}

std::expected<void, StoreError> migrate_in(StoreConnection& conn) {
  TERVOX_TRY(conn.execute_batch(kSchemaV1));
  for (const auto& version : kVersions) {
    auto recorded = TERVOX_TRY(
        conn.query_optional<std::string>("SELECT checksum FROM schema_migrations WHERE version=?1", version.number));
    if (recorded) {
      if (*recorded != version.name) {
        return std::unexpected(StoreError::invalid_query("Migration " + std::to_string(version.number) +
                                                         " has checksum \"" + *recorded + "\", expected \"" +
                                                         std::string(version.name) + "\""));
      }
      continue;
    }
    TERVOX_TRY(apply_version(conn, version.number));
  }
  TERVOX_TRY(ensure_folder_partitions_table(conn));
  TERVOX_TRY(conn.execute_batch(kBaselineProtection));
  TERVOX_TRY(conn.execute_batch(kOperationIndexes));
  TERVOX_TRY(conn.execute_batch(kRemoteFileIndex));
  TERVOX_TRY(conn.execute_batch(kDeletedNodeIndex));
  TERVOX_TRY(conn.execute_batch(kUploadOrderIndex));
  TERVOX_TRY(ensure_large_node_column(conn));
  TERVOX_TRY(conn.execute_batch(kTransferTotals));
  TERVOX_TRY(ensure_cache_tables_schema(conn));
  TERVOX_TRY(conn.execute_batch(kJobErrors));
  return {};
}

}  // namespace

std::expected<void, StoreError> ensure_folder_partitions_table(StoreConnection& conn) {
  return conn.execute_batch(
      "CREATE TABLE IF NOT EXISTS folder_partitions(parent_job_id TEXT NOT NULL, relative_path TEXT NOT NULL, "
      "child_job_id TEXT NOT NULL UNIQUE, PRIMARY KEY(parent_job_id, relative_path));");
}

std::expected<void, StoreError> ensure_cache_tables_schema(StoreConnection& conn) {
  return conn.execute_batch(
      "CREATE TABLE IF NOT EXISTS local_hash_cache(scope TEXT NOT NULL, path TEXT NOT NULL, stamp TEXT NOT NULL, "
      "hash TEXT NOT NULL, PRIMARY KEY(scope, path));"
      "CREATE TABLE IF NOT EXISTS folder_size_cache(job_id TEXT NOT NULL, path TEXT NOT NULL, "
      "bytes INTEGER NOT NULL, file_count INTEGER NOT NULL, PRIMARY KEY(job_id, path));"
      "CREATE TABLE IF NOT EXISTS verification_generations(job_id TEXT PRIMARY KEY, value TEXT NOT NULL);");
}

std::expected<void, StoreError> migrate(StoreConnection& conn) {
  auto tx = TERVOX_TRY(conn.begin());
  TERVOX_TRY(migrate_in(conn));
  return tx.commit();
}

}  // namespace tervox::store
