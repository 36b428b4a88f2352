/*
 * Keeps file hashes and folder totals in the store, so that a value already worked out can be read
 * back by key. A hash is filed under a scope and path together with a stamp, and a lookup succeeds
 * only while the stamp still matches. Folder totals are replaced as a whole set per job, writing
 * just the rows that differ. Functions here open no transaction, so callers that need several
 * statements to take effect together must hold one.
 */
#include "tervox/store/caches.h"

#include "tervox/foundation/expected.h"

namespace tervox::store {

std::expected<std::optional<std::string>, StoreError> cached_hash(StoreConnection& conn, std::string_view scope,
                                                                  std::string_view path, std::string_view stamp) {
  return conn.query_optional<std::string>("SELECT hash FROM local_hash_cache WHERE scope=?1 AND path=?2 AND stamp=?3",
                                          scope, path, stamp);
}

std::expected<void, StoreError> each_cached_hash(
    StoreConnection& conn, std::string_view scope,
    const std::function<void(std::string_view path, std::string_view stamp, std::string_view hash)>& on_row) {
  return conn.query_each(
      "SELECT path, stamp, hash FROM local_hash_cache WHERE scope=?1",
      [&](const Statement& row) -> std::expected<void, StoreError> {
        // The three views point into the current row of the statement and die at its next step, so
        // a callback that keeps any of them must copy it.
        on_row(TERVOX_TRY(row.column<std::string_view>(0)), TERVOX_TRY(row.column<std::string_view>(1)),
               TERVOX_TRY(row.column<std::string_view>(2)));
        return {};
      },
      scope);
}

std::expected<void, StoreError> upsert_cached_hash(StoreConnection& conn, std::string_view scope, std::string_view path,
                                                   std::string_view stamp, std::string_view hash) {
  // The conflict on scope and path leaves one row per file: after stamp A is replaced by stamp B,
  // a lookup with A finds nothing.
  TERVOX_TRY(
      conn.execute("INSERT INTO local_hash_cache(scope, path, stamp, hash) VALUES(?1, ?2, ?3, ?4) "
                   "ON CONFLICT(scope, path) DO UPDATE SET stamp=excluded.stamp, hash=excluded.hash",
                   scope, path, stamp, hash));
  return {};
}

// The job id doubles as the hash scope here, so hashes stored under another scope survive. File
// nodes stay and lose just their modification time.
std::expected<void, StoreError> reset_verification_rows(StoreConnection& conn, std::string_view job_id) {
  TERVOX_TRY(conn.execute("DELETE FROM local_hash_cache WHERE scope=?1", job_id));
  TERVOX_TRY(conn.execute("UPDATE file_nodes SET mtime_ns=NULL WHERE job_id=?1", job_id));
  TERVOX_TRY(conn.execute("UPDATE sync_jobs SET first_baseline_complete=0 WHERE id=?1", job_id));
  // Each reset stores a new random 32-digit hex value, so a generation read earlier no longer
  // equals the stored one.
  TERVOX_TRY(
      conn.execute("INSERT INTO verification_generations(job_id, value) VALUES(?1, lower(hex(randomblob(16)))) "
                   "ON CONFLICT(job_id) DO UPDATE SET value=excluded.value",
                   job_id));
  return {};
}

std::expected<void, StoreError> replace_folder_sizes(StoreConnection& conn, std::string_view job_id,
                                                     const std::map<std::string, FolderSize>& folders) {
  // The stored rows are read completely before the first write. With a=10, b=20 stored and a=10,
  // c=5 given, b is deleted, a is left untouched and c is inserted; an empty map deletes every row
  // of the job.
  std::map<std::string, FolderSize> stored;
  TERVOX_TRY(conn.query_each(
      "SELECT path, bytes, file_count FROM folder_size_cache WHERE job_id=?1",
      [&](const Statement& row) -> std::expected<void, StoreError> {
        std::string path = TERVOX_TRY(row.column<std::string>(0));
        const FolderSize size{TERVOX_TRY(row.column<std::uint64_t>(1)), TERVOX_TRY(row.column<std::uint64_t>(2))};
        stored.emplace(std::move(path), size);
        return {};
      },
      job_id));
  auto remove = TERVOX_TRY(conn.prepare("DELETE FROM folder_size_cache WHERE job_id=?1 AND path=?2"));
  for (const auto& [path, size] : stored) {
    if (folders.contains(path)) continue;
    TERVOX_TRY(remove.bind(job_id, path));
    TERVOX_TRY(remove.run());
  }
  auto upsert = TERVOX_TRY(
      conn.prepare("INSERT INTO folder_size_cache(job_id, path, bytes, file_count) VALUES(?1, ?2, ?3, ?4) "
                   "ON CONFLICT(job_id, path) DO UPDATE SET bytes=excluded.bytes, file_count=excluded.file_count"));
  for (const auto& [path, size] : folders) {
    const auto old = stored.find(path);
    if (old != stored.end() && old->second == size) continue;
    TERVOX_TRY(upsert.bind(job_id, path, size.bytes, size.file_count));
    TERVOX_TRY(upsert.run());
  }
  return {};
}

// An absent row gives an empty optional, which callers can tell from a folder recorded with 0
// bytes.
std::expected<std::optional<std::uint64_t>, StoreError> cached_folder_bytes(StoreConnection& conn,
                                                                            std::string_view job_id,
                                                                            std::string_view path) {
  return conn.query_optional<std::uint64_t>("SELECT bytes FROM folder_size_cache WHERE job_id=?1 AND path=?2", job_id,
                                            path);
}

}  // namespace tervox::store
