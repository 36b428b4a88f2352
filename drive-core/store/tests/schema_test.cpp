/*
 * Checks the store against real SQLite databases: what a fresh schema holds, how older files are
 * upgraded, what the triggers and constraints do, and how typed values and transactions behave.
 * Cases built on the fixture start from a file that is already migrated. The migration cases
 * instead shape an older state in an inner scope, let that connection close, and open the path
 * again through open_store, so that the migration works from what is on disk. The remaining cases
 * look at the journal settings of in-memory and file connections.
 */
#include <sqlite3.h>

#include <limits>

#include "store_fixture.h"
#include "tervox/foundation/ids.h"
#include "tervox/store/uploads.h"

namespace tervox::store::testing {
namespace {

using SchemaTest = StoreTest;

// Two equal dumps mean that neither the definitions nor the migration records changed, so a
// rewritten applied_at shows up just like an altered trigger. Both queries are sorted to make the
// text comparable.
std::string schema_dump(StoreConnection& conn) {
  std::string dump;
  // SQLite keeps a NULL sql for the indexes it makes by itself, and NULL joined with || gives
  // NULL. Without COALESCE such a row would have no text for the callback to read.
  auto r =
      conn.query_each("SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY type, name",
                      [&](const Statement& row) -> std::expected<void, StoreError> {
                        dump += *row.column<std::string>(0) + "\n";
                        return {};
                      });
  EXPECT_TRUE(r);
  r = conn.query_each("SELECT version || ' ' || applied_at || ' ' || checksum FROM schema_migrations ORDER BY version",
                      [&](const Statement& row) -> std::expected<void, StoreError> {
                        dump += *row.column<std::string>(0) + "\n";
                        return {};
                      });
  EXPECT_TRUE(r);
  return dump;
}

TEST_F(SchemaTest, FreshDatabaseHoldsTheWholeSchemaAndMigratingAgainChangesNothing) {
  // Tables, indexes and triggers share the name column of sqlite_master, so one query form covers
  // them all. A missing object counts 0, and the streamed name tells which one it was.
  for (const char* name : {"schema_migrations",
                           "devices",
                           "sync_jobs",
                           "file_nodes",
                           "operations",
                           "sync_cursors",
                           "conflicts",
                           "folder_partitions",
                           "baseline_protection",
                           "transfer_totals_initialized",
                           "transfer_totals",
                           "local_hash_cache",
                           "folder_size_cache",
                           "verification_generations",
                           "sync_jobs_device_local_path",
                           "operations_runnable",
                           "conflicts_open",
                           "operations_file_kind_state",
                           "operations_upload_order",
                           "operations_resumable_order",
                           "operations_large_node_insert",
                           "operations_large_node_update",
                           "file_nodes_large_node_insert",
                           "file_nodes_large_node_update",
                           "file_nodes_large_node_delete",
                           "transfer_totals_insert",
                           "transfer_totals_delete",
                           "transfer_totals_update"}) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name='" + std::string(name) + "'"), 1) << name;
  }
  // The row is there even though this store has never held an upload to sum.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_totals_initialized"), 1);
  EXPECT_EQ(text("SELECT applied_at || '|' || checksum FROM schema_migrations WHERE version=1"),
            "1970-01-01T00:00:00Z|tervox-drive-initial-v1");
  EXPECT_EQ(text("SELECT checksum FROM schema_migrations WHERE version=2"), "tervox-sync-priority-v2");
  EXPECT_EQ(text("SELECT checksum FROM schema_migrations WHERE version=3"), "tervox-sync-telemetry-v3");
  // Version 1 carries a fixed time, but this one is checked by length only. A time with
  // milliseconds such as 2026-01-01T00:00:00.000Z has 24 characters, whereas the fixed one without
  // them has 20.
  EXPECT_EQ(count("SELECT length(applied_at) FROM schema_migrations WHERE version=3"), 24);
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
  // SQLite stores the WAL mode in the database file, but foreign_keys belongs to the single
  // connection and has to be switched on at each open.
  EXPECT_EQ(count("PRAGMA foreign_keys"), 1);

  // The fixture has migrated this store once already, so this call is a repeat and has to leave
  // both the definitions and the recorded times alone.
  const std::string before = schema_dump(*conn_);
  ASSERT_TRUE(migrate(*conn_));
  EXPECT_EQ(schema_dump(*conn_), before);
}

TEST_F(SchemaTest, ForeignKeysAreEnforcedOnEveryConnection) {
  // A second connection to the same file, because enforcement on conn_ says nothing about
  // enforcement here.
  auto worker = open_worker();
  auto orphan = worker.execute(
      "INSERT INTO sync_jobs(id, device_id, local_path, remote_root_name, mode, encryption, status, created_at, "
      "updated_at) VALUES('j', 'no-such-device', '/x', 'R', 'mirror', 'plain', 'idle', 't', 't')");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind(), StoreErrorKind::SqliteFailure);
  // This is SQLite's extended code, 787. The primary code 19 is shared by every kind of constraint
  // failure and would not prove that the foreign key was the cause.
  EXPECT_EQ(orphan.error().code(), SQLITE_CONSTRAINT_FOREIGNKEY);

  add_job("j1");
  // The same rule seen from the parent's side: the upload still refers to the job, so deleting the
  // job is refused and does not cascade to its rows.
  add_upload("j1", "a.txt", 1);
  auto del = conn_->execute("DELETE FROM sync_jobs WHERE id='j1'");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().code(), SQLITE_CONSTRAINT_FOREIGNKEY);
}

// A database as the first schema made it: sync_jobs without priority and
// last_sync_at, only version 1 recorded, uploads made before the totals.
TEST(MigrationTest, VersionOneDatabaseIsBroughtUpAndKeepsItsRows) {
  ScratchDir dir;
  auto path = dir.path / "drive.sqlite";
  {
    // Opened raw, so that no migration runs and the old tables below can be created by hand. The
    // scope closes this connection before open_store gets the file.
    auto raw = StoreConnection::open(path.string());
    ASSERT_TRUE(raw);
    // The three jobs differ in what the upgrade can derive from them: a ready job with completed
    // uploads, a ready job with none, and an idle job with a completed one. The row for version 7
    // stands for a version this code does not know.
    ASSERT_TRUE(raw->execute_batch(R"sql(
      CREATE TABLE schema_migrations(version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL, checksum TEXT NOT NULL);
      INSERT INTO schema_migrations VALUES(1, '1970-01-01T00:00:00Z', 'tervox-drive-initial-v1');
      INSERT INTO schema_migrations VALUES(7, 'later', 'unknown-later-version');
      CREATE TABLE devices(id TEXT PRIMARY KEY, server_device_id TEXT, public_id TEXT NOT NULL UNIQUE,
        platform TEXT NOT NULL, name TEXT NOT NULL, created_at TEXT NOT NULL);
      CREATE TABLE sync_jobs(id TEXT PRIMARY KEY, device_id TEXT NOT NULL REFERENCES devices(id),
        local_path TEXT NOT NULL, remote_root_id TEXT, remote_root_name TEXT NOT NULL,
        mode TEXT NOT NULL CHECK(mode IN ('mirror','archive','sync_versions','full_backup')),
        encryption TEXT NOT NULL CHECK(encryption IN ('encrypted','plain')), status TEXT NOT NULL,
        first_baseline_complete INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
      CREATE TABLE operations(id TEXT PRIMARY KEY, job_id TEXT NOT NULL REFERENCES sync_jobs(id),
        file_node_id TEXT, kind TEXT NOT NULL, state TEXT NOT NULL, idempotency_key TEXT NOT NULL UNIQUE,
        upload_id TEXT, staging_path TEXT, staging_sha256 TEXT, retry_count INTEGER NOT NULL DEFAULT 0,
        progress_bytes INTEGER NOT NULL DEFAULT 0, total_bytes INTEGER NOT NULL DEFAULT 0, error TEXT,
        created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
      INSERT INTO devices VALUES('local-device', NULL, 'pub', 'linux', 'pc', 't');
      INSERT INTO sync_jobs VALUES('ready-ops', 'local-device', '/a', NULL, 'A', 'mirror', 'plain', 'ready', 1, 't', 't');
      INSERT INTO sync_jobs VALUES('ready-none', 'local-device', '/b', 'r', 'B', 'archive', 'plain', 'ready', 0, 't', 't');
      INSERT INTO sync_jobs VALUES('idle-ops', 'local-device', '/c', NULL, 'C', 'mirror', 'encrypted', 'idle', 0, 't', 't');
      INSERT INTO operations(id, job_id, kind, state, idempotency_key, total_bytes, created_at, updated_at) VALUES
        ('o1', 'ready-ops', 'upload', 'completed', 'k1', 10, 't', '2026-03-01T10:00:00.000Z'),
        ('o2', 'ready-ops', 'upload', 'completed', 'k2', 20, 't', '2026-03-01T11:00:00.000Z'),
        ('o3', 'ready-ops', 'upload', 'pending', 'k3', 5, 't', '2026-03-01T12:00:00.000Z'),
        ('o4', 'idle-ops', 'upload', 'completed', 'k4', 7, 't', '2026-03-01T09:00:00.000Z');
    )sql"));
  }
  {
    auto conn = open_store(path);
    ASSERT_TRUE(conn) << conn.error().text();
    auto jobs = list_jobs(*conn);
    ASSERT_TRUE(jobs) << jobs.error().text();
    ASSERT_EQ(jobs->size(), 3u);
    for (const auto& job : *jobs) {
      EXPECT_EQ(job.priority, "medium") << job.id;
      // The value is the newest updated_at among the completed uploads: 11:00 from o2, not 10:00
      // from o1, and not 12:00 from o3, which is still pending. The job idle-ops stays without a
      // value although o4 completed at 09:00.
      if (job.id == "ready-ops") {
        EXPECT_EQ(job.last_sync_at, "2026-03-01T11:00:00.000Z");
      } else {
        EXPECT_EQ(job.last_sync_at, std::nullopt) << job.id;
      }
    }
    EXPECT_EQ(*conn->query_scalar<std::int64_t>("SELECT COUNT(*) FROM operations"), 4);
    // An unknown higher version neither stops the store from opening nor loses its record.
    EXPECT_EQ(*conn->query_scalar<std::string>("SELECT checksum FROM schema_migrations WHERE version=7"),
              "unknown-later-version");
    // The totals are summed from rows that were there before the triggers: 10 + 20 completed and 5
    // pending for ready-ops, 7 completed for idle-ops.
    EXPECT_EQ(*get_transfer_totals(*conn, "ready-ops"), (TransferTotals{30, 5}));
    EXPECT_EQ(*get_transfer_totals(*conn, "idle-ops"), (TransferTotals{7, 0}));
    // The back-fill ran once: a second migration does not count the rows again.
    ASSERT_TRUE(migrate(*conn));
    EXPECT_EQ(*get_transfer_totals(*conn, "ready-ops"), (TransferTotals{30, 5}));
  }
}

// A store of a release before the large_node column, with uploads waiting:
// the migration adds the column with each row's value, and the resumable
// claim finds the large upload and the one with a session behind the small.
TEST(MigrationTest, UploadsWaitingInAnEarlierStoreGainTheirLargeNodeValues) {
  ScratchDir dir;
  auto path = dir.path / "drive.sqlite";
  {
    // The current schema is built first and then cut back, which leaves all the version rows
    // recorded. The column's return therefore cannot depend on a version missing from
    // schema_migrations.
    auto conn = open_store(path);
    ASSERT_TRUE(conn) << conn.error().text();
    // SQLite refuses to drop a column that an index or trigger still names, so those go first.
    // With the triggers gone, the rows inserted afterwards have nothing to set large_node for
    // them. The large file is 1048577 bytes, one byte over 1 MiB.
    ASSERT_TRUE(conn->execute_batch(R"sql(
      DROP INDEX operations_resumable_order;
      DROP TRIGGER operations_large_node_insert;
      DROP TRIGGER operations_large_node_update;
      DROP TRIGGER file_nodes_large_node_insert;
      DROP TRIGGER file_nodes_large_node_update;
      DROP TRIGGER file_nodes_large_node_delete;
      ALTER TABLE operations DROP COLUMN large_node;
      INSERT INTO devices VALUES('local-device', NULL, 'pub', 'linux', 'pc', 't');
      INSERT INTO sync_jobs(id, device_id, local_path, remote_root_name, mode, encryption, status, created_at,
        updated_at) VALUES('j', 'local-device', '/j', 'J', 'mirror', 'plain', 'ready', 't', 't');
      INSERT INTO file_nodes(id, job_id, relative_path, byte_size) VALUES
        ('n-small', 'j', 'small', 10), ('n-large', 'j', 'large', 1048577), ('n-session', 'j', 'session', 10);
      INSERT INTO operations(id, job_id, file_node_id, kind, state, idempotency_key, upload_id, created_at, updated_at)
      VALUES ('o-small', 'j', 'n-small', 'upload', 'pending', 'k1', NULL, '1', 't'),
             ('o-large', 'j', 'n-large', 'upload', 'pending', 'k2', NULL, '2', 't'),
             ('o-session', 'j', 'n-session', 'upload', 'retryable', 'k3', 'up', '3', 't');
    )sql"));
  }
  auto conn = open_store(path);
  ASSERT_TRUE(conn) << conn.error().text();
  // The subquery sorts the ids to give the joined text a predictable order. A row whose large_node
  // was NULL would drop out of the text altogether, because group_concat skips NULL, so the
  // comparison also shows that each row received a value.
  EXPECT_EQ(*conn->query_scalar<std::string>("SELECT group_concat(id || large_node, ' ') FROM "
                                             "(SELECT id, large_node FROM operations ORDER BY id)"),
            "o-large1 o-session0 o-small0");
  // The loop ends when a claim finds nothing more, so it relies on a claimed upload not being
  // offered again. An error makes value() throw and ends the test. The order follows created_at,
  // '2' before '3', and the small upload is passed over although its '1' is the oldest.
  std::vector<std::string> claimed;
  while (auto task = claim_next_resumable_upload(*conn, "j").value()) claimed.push_back(task->relative_path);
  EXPECT_EQ(claimed, (std::vector<std::string>{"large", "session"}));
}

// Earlier releases made the error table at a job's first error; the
// migration makes it with the same statement, and a store that has it keeps
// its rows.
TEST(MigrationTest, JobErrorTableIsMadeOnceAndKeepsTheRowsOfAnEarlierRelease) {
  ScratchDir dir;
  auto path = dir.path / "drive.sqlite";
  {
    auto conn = open_store(path);
    ASSERT_TRUE(conn) << conn.error().text();
    // sqlite_master keeps the text of the CREATE statement, so this comparison is sensitive even
    // to spacing.
    EXPECT_EQ(conn->query_optional<std::string>("SELECT sql FROM sqlite_master WHERE name='sync_job_errors'").value(),
              "CREATE TABLE sync_job_errors(job_id TEXT PRIMARY KEY, error TEXT NOT NULL)");
    // A store of a release that had not recorded any error yet.
    ASSERT_TRUE(conn->execute_batch("DROP TABLE sync_job_errors"));
  }
  {
    auto conn = open_store(path);
    ASSERT_TRUE(conn) << conn.error().text();
    // The device goes in before the job, because the job's device_id refers to it.
    ASSERT_TRUE(upsert_device(*conn, DeviceRecord{"local-device", "pub-1", "linux", "test", "t"}));
    ASSERT_TRUE(
        upsert_job(*conn, SyncJob{"j", "local-device", "/data/j", "J", "t", EncryptionMode::Plain, SyncMode::Mirror}));
    ASSERT_TRUE(set_job_error(*conn, "j", "kept"));
  }
  // This open finds both the table and its row in place. Reading the message back shows that the
  // migration did not replace the table with an empty one.
  auto conn = open_store(path);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(*last_job_error(*conn, "j"), "kept");
  EXPECT_EQ(*conn->query_scalar<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name='sync_job_errors'"), 1);
}

TEST(MigrationTest, DifferingChecksumIsRefusedAndLeavesNothingBehind) {
  ScratchDir dir;
  auto path = dir.path / "drive.sqlite";
  {
    auto raw = StoreConnection::open(path.string());
    ASSERT_TRUE(raw);
    // Version 1 is absent and version 2 has a different checksum, so there is work the migration
    // could begin before it meets the mismatch. None of that may remain in the file afterwards.
    ASSERT_TRUE(raw->execute_batch(
        "CREATE TABLE schema_migrations(version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL, checksum TEXT NOT NULL);"
        "INSERT INTO schema_migrations VALUES(2, 'x', 'tervox-sync-priority-v2-edited');"));
  }
  auto conn = open_store(path);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), StoreErrorKind::InvalidQuery);

  // Opened raw again, since open_store would attempt the migration and could disturb the state
  // being checked.
  auto raw = StoreConnection::open(path.string());
  ASSERT_TRUE(raw);
  // An INTEGER PRIMARY KEY needs no separate index, so the table accounts for exactly one row
  // here.
  EXPECT_EQ(*raw->query_scalar<std::int64_t>("SELECT COUNT(*) FROM sqlite_master"), 1);  // schema_migrations only
  EXPECT_EQ(*raw->query_scalar<std::int64_t>("SELECT COUNT(*) FROM schema_migrations"), 1);
}

TEST_F(SchemaTest, TriggersKeepTransferTotals) {
  add_job("j");
  add_job("k");
  const std::string op = add_upload("j", "a", 100);
  // Each step acts on the row as the step before left it, and j is the expected total as
  // completed, then pending. The order matters: the size becomes 150 while the upload is
  // completed, so retryable later brings back 150 pending bytes and not the original 100. The
  // empty statement checks the state straight after the insert.
  struct Step {
    std::string sql;
    TransferTotals j;
  } steps[] = {
      {"", {0, 100}},
      {"UPDATE operations SET state='running' WHERE id='" + op + "'", {0, 100}},
      {"UPDATE operations SET state='completed' WHERE id='" + op + "'", {100, 0}},
      {"UPDATE operations SET total_bytes=150 WHERE id='" + op + "'", {150, 0}},
      {"UPDATE operations SET state='cancelled' WHERE id='" + op + "'", {0, 0}},
      {"UPDATE operations SET state='retryable' WHERE id='" + op + "'", {0, 150}},
      {"UPDATE operations SET job_id='k' WHERE id='" + op + "'", {0, 0}},
      {"DELETE FROM operations WHERE id='" + op + "'", {0, 0}},
  };
  for (const auto& s : steps) {
    if (!s.sql.empty()) exec(s.sql);
    EXPECT_EQ(*get_transfer_totals(*conn_, "j"), s.j) << s.sql;
  }
  // The upload belonged to this job when it was deleted, so its bytes must not linger here either.
  EXPECT_EQ(*get_transfer_totals(*conn_, "k"), (TransferTotals{0, 0}));

  // Another kind never counts, but an update of its columns leaves a zero row.
  add_job("m");
  exec(
      "INSERT INTO operations(id, job_id, kind, state, idempotency_key, total_bytes, created_at, updated_at) "
      "VALUES('d', 'm', 'download', 'pending', 'kd', 9, 't', 't')");
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_totals WHERE job_id='m'"), 0);
  exec("UPDATE operations SET state='completed' WHERE id='d'");
  // The sum is read from the row itself. If there were no row, the query would fail and count
  // would answer -1, so a 0 proves that the row exists as well as that it is empty.
  EXPECT_EQ(count("SELECT completed + pending FROM transfer_totals WHERE job_id='m'"), 0);
}

// Operations left running become retryable, jobs left running or queued
// become stopped; nothing else changes.
TEST_F(SchemaTest, RecoveryEndsWhatAnEarlierProcessLeftRunning) {
  add_job("j");
  // Each first value serves both as the job's id and as its status before recovery. The status
  // paused_needs_review must survive, so recovery cannot simply match everything that begins with
  // paused.
  const std::pair<const char*, const char*> statuses[] = {{"synchronizing", "stopped"},
                                                          {"paused", "stopped"},
                                                          {"paused_needs_review", "paused_needs_review"},
                                                          {"error", "error"},
                                                          {"ready", "ready"}};
  for (const auto& [before, after] : statuses) {
    add_job(before, std::string("/data/") + before);
    // The marker 'u' is no real time, so any write to updated_at during recovery would be visible
    // in the final check.
    exec(std::string("UPDATE sync_jobs SET status='") + before + "', updated_at='u' WHERE id='" + before + "'");
  }
  auto running = add_upload("j", "a", 1, "running");
  auto pending = add_upload("j", "b", 1, "pending");
  auto completed = add_upload("j", "c", 1, "completed");
  exec("UPDATE operations SET retry_count=3 WHERE id='" + running + "'");
  ASSERT_TRUE(recover_interrupted_operations(*conn_));
  // Recovery resets the operation's updated_at to the epoch, but keeps retry_count at 3: the
  // interruption is not counted as another attempt.
  EXPECT_EQ(text("SELECT state || '|' || updated_at || '|' || retry_count FROM operations WHERE id='" + running + "'"),
            "retryable|1970-01-01T00:00:00Z|3");
  EXPECT_EQ(text("SELECT state FROM operations WHERE id='" + pending + "'"), "pending");
  EXPECT_EQ(text("SELECT state FROM operations WHERE id='" + completed + "'"), "completed");
  for (const auto& [before, after] : statuses) {
    SCOPED_TRACE(before);
    // Even the jobs that become stopped keep the marker, so recovery changes their status without
    // touching their time.
    EXPECT_EQ(text(std::string("SELECT status||'|'||updated_at FROM sync_jobs WHERE id='") + before + "'"),
              std::string(after) + "|u");
  }
}

// SQLite cannot use WAL for a private in-memory database and reports the mode as memory. The three
// version rows show that the migrations ran there all the same.
TEST(InMemoryStoreTest, IsMigratedAndNotWal) {
  auto conn = open_store_in_memory();
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(*conn->query_scalar<std::int64_t>("SELECT COUNT(*) FROM schema_migrations"), 3);
  EXPECT_EQ(*conn->query_scalar<std::string>("PRAGMA journal_mode"), "memory");
}

TEST_F(SchemaTest, ValuesAreBoundAndReadWithCheckedTypes) {
  // One row with a negative number and one with only NULLs feed the reads below. A third row,
  // added further down, takes part in the last query too.
  exec("CREATE TABLE t(i INTEGER, s TEXT); INSERT INTO t VALUES(-5, 'x'), (NULL, NULL);");
  // Three values for two placeholders are refused, not cut down to the two that fit.
  auto too_many = conn_->execute("INSERT INTO t VALUES(?1, ?2)", 1, "a", 3);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind(), StoreErrorKind::InvalidParameterCount);

  // SQLite integers are signed 64-bit, so the largest unsigned value does not fit and must not
  // wrap to -1. The next insert uses the largest value that does fit, 9223372036854775807, and
  // succeeds.
  auto too_big = conn_->execute("INSERT INTO t VALUES(?1, 'y')", std::numeric_limits<std::uint64_t>::max());
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind(), StoreErrorKind::ToSqlConversionFailure);
  EXPECT_TRUE(conn_->execute("INSERT INTO t VALUES(?1, 'y')",
                             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));

  // The stored -5 has no unsigned form, so the range is checked on reading as well as on binding.
  auto negative = conn_->query_scalar<std::uint64_t>("SELECT i FROM t WHERE s='x'");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().kind(), StoreErrorKind::IntegralValueOutOfRange);
  // SQLite's own conversion would turn 'x' into 0. The typed read reports the mismatch instead.
  auto text_as_int = conn_->query_scalar<std::int64_t>("SELECT s FROM t WHERE s='x'");
  ASSERT_FALSE(text_as_int);
  EXPECT_EQ(text_as_int.error().kind(), StoreErrorKind::InvalidColumnType);
  // NULL is an error for a plain type and an empty value for an optional one, so the caller's type
  // decides whether NULL is allowed.
  auto null_text = conn_->query_scalar<std::string>("SELECT s FROM t WHERE i IS NULL");
  ASSERT_FALSE(null_text);
  EXPECT_EQ(null_text.error().kind(), StoreErrorKind::InvalidColumnType);
  EXPECT_EQ(*conn_->query_scalar<std::optional<std::string>>("SELECT s FROM t WHERE i IS NULL"), std::nullopt);
  // A query without rows has its own error kind, which keeps it apart from a row that holds NULL.
  auto none = conn_->query_scalar<std::int64_t>("SELECT i FROM t WHERE s='none'");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), StoreErrorKind::QueryReturnedNoRows);
  // execute takes a single statement, while the exec helper goes through execute_batch and accepts
  // several.
  auto two = conn_->execute("SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().kind(), StoreErrorKind::InvalidQuery);
  // An empty text is the empty text, also from a view without storage.
  EXPECT_EQ(*conn_->query_scalar<std::string>("SELECT typeof(?1)||':'||length(?1)", std::string_view()), "text:0");

  // Views of a row's texts follow the same rules as the texts.
  std::vector<std::string> seen;
  // The texts are copied into strings because SQLite's column memory is valid only until the
  // statement moves on. Each return spells out the same type, as a lambda with a deduced return
  // type requires.
  ASSERT_TRUE(conn_->query_each("SELECT s, i FROM t ORDER BY rowid", [&](const Statement& row) {
    auto view = row.column<std::optional<std::string_view>>(0);
    if (!view) return std::expected<void, StoreError>(std::unexpected(view.error()));
    seen.push_back(*view ? std::string(**view) : "(none)");
    auto required = row.column<std::string_view>(0);
    seen.push_back(required ? std::string(*required) : "(error)");
    auto number = row.column<std::string_view>(1);
    // Neither a number nor a NULL is converted to text for a view, so this branch is taken for all
    // three rows.
    if (!number) {
      EXPECT_EQ(number.error().kind(), StoreErrorKind::InvalidColumnType);
      seen.push_back("(error)");
    }
    return std::expected<void, StoreError>();
  }));
  // Three entries per row: 'x' reads both ways, NULL gives (none) as an optional and an error as a
  // required text, and 'y' reads both ways. The refused inserts added no rows.
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "x", "(error)", "(none)", "(error)", "(error)", "y", "y", "(error)"}));
}

TEST_F(SchemaTest, StatementCacheServesManyStatementsAndTransactionsRollBackWhenDropped) {
  exec("CREATE TABLE t(i INTEGER)");
  // More distinct statements than the cache holds, each used twice.
  for (int round = 0; round < 2; ++round) {
    // The number is part of the SQL text, so each pass of the inner loop is a different statement.
    // The second round repeats the same 40 texts, giving 2 × 40 = 80 rows.
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(conn_->execute("INSERT INTO t VALUES(?1 + " + std::to_string(i) + ")", 1));
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM t"), 80);
  {
    // The helper uses the same connection, so its DELETE falls inside this transaction. Leaving
    // the scope without a commit has to undo it.
    auto tx = conn_->begin(TransactionKind::Immediate);
    ASSERT_TRUE(tx);
    exec("DELETE FROM t");
  }
  EXPECT_FALSE(conn_->in_transaction());
  EXPECT_EQ(count("SELECT COUNT(*) FROM t"), 80);

  // Each kind of transaction begins and ends again and again; one cannot
  // begin inside another, and that refusal leaves the open one as it was.
  for (int round = 0; round < 3; ++round) {
    // The rounds run as deferred, immediate and deferred.
    auto tx = conn_->begin(round % 2 ? TransactionKind::Immediate : TransactionKind::Deferred);
    ASSERT_TRUE(tx) << tx.error().text();
    auto nested = conn_->begin();
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().kind(), StoreErrorKind::SqliteFailure);
    ASSERT_TRUE(conn_->in_transaction());
    // This insert comes after the refused begin, so it is kept or undone with the outer
    // transaction.
    exec("INSERT INTO t VALUES(1000)");
    if (round < 2) {
      ASSERT_TRUE(tx->commit());
    } else {
      tx->rollback();
    }
    EXPECT_FALSE(conn_->in_transaction());
  }
  // Rounds 0 and 1 commit and round 2 rolls back, which leaves two rows. The earlier rows hold
  // only 1 to 40, so none of them matches 1000.
  EXPECT_EQ(count("SELECT COUNT(*) FROM t WHERE i=1000"), 2);
}

TEST_F(SchemaTest, FoldFunctionFoldsFullUnicodeAndPartitionTestsAreExact) {
  // SQLite's built-in lower() changes only ASCII letters by default and would leave this text as
  // it is.
  EXPECT_EQ(text("SELECT tervox_fold('ФОТО/Лето')"), "фото/лето");
  // The path comes first and the folder second. This test ignores case, while
  // tervox_partition_holds compares it exactly, so the same pair gives 1 here and 0 there. The
  // strict forms leave out the folder itself.
  EXPECT_EQ(count("SELECT tervox_at_or_under('фото/a.jpg', 'Фото')"), 1);
  EXPECT_EQ(count("SELECT tervox_strictly_under('фото', 'Фото')"), 0);
  EXPECT_EQ(count("SELECT tervox_partition_holds('фото/a.jpg', 'Фото')"), 0);
  EXPECT_EQ(count("SELECT tervox_partition_holds('Фото/a.jpg', 'Фото')"), 1);
  EXPECT_EQ(count("SELECT tervox_partition_strictly_holds('Фото', 'Фото')"), 0);
}

// Outside WAL, synchronous=NORMAL could lose a committed transaction's pages
// on a power loss: the engine's default (FULL) stays. A shared in-memory
// database refuses WAL, as a file system without shared memory would.
TEST(FileConnectionTest, SynchronousNormalOnlyUnderWal) {
  ScratchDir scratch;
  auto wal = open_store_connection(scratch.path / "drive.sqlite");
  ASSERT_TRUE(wal) << wal.error().text();
  EXPECT_EQ(*wal->query_scalar<std::string>("PRAGMA journal_mode"), "wal");
  // SQLite reports NORMAL as 1 and FULL as 2.
  EXPECT_EQ(*wal->query_scalar<std::int64_t>("PRAGMA synchronous"), 1);

  // The random part keeps the name unique, since connections in one process that use the same
  // shared-cache name would see the same database.
  auto other = open_store_connection("file:tervox-no-wal-" + new_random_id() + "?mode=memory&cache=shared");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(*other->query_scalar<std::string>("PRAGMA journal_mode"), "memory");
  EXPECT_EQ(*other->query_scalar<std::int64_t>("PRAGMA synchronous"), 2);
}

}  // namespace
}  // namespace tervox::store::testing
