/*
 * Keeps the state both sides last agreed on for each file of a two-way job, one serialized entry
 * per job and file id. Recording an entry also looks at the file on disk: a regular file gets its
 * local identity stored, and one whose bytes match the entry's hash is filed as an agreed node
 * too. No transaction is opened here, so after an error the writes already made stand or fall with
 * whatever the caller has open on the connection. Loading parses a job's entries on several
 * threads but returns them in row order.
 */
#include "tervox/two_way/baseline.h"

#include <limits>
#include <optional>
#include <vector>

#include "tervox/foundation/expected.h"
#include "tervox/foundation/side_by_side.h"
#include "tervox/hash_cache/hash_cache.h"
#include "tervox/platform/file_metadata.h"
#include "tervox/store/file_nodes.h"
#include "tervox/tervox_file/file_hash.h"
#include "tervox/two_way/local_files.h"
#include "tervox/two_way/state_store.h"

namespace tervox::two_way {
namespace {

namespace fs = std::filesystem;

TwoWayError store_error(const store::StoreError& e) { return TwoWayError::from_store(e); }

// Turns a store result into a two-way result, so that TERVOX_TRY can pass its error straight up
// from functions that return TwoWayError.
template <class T>
std::expected<T, TwoWayError> stored(std::expected<T, store::StoreError> r) {
  if (!r) return std::unexpected(store_error(r.error()));
  return std::move(*r);
}

// Nanoseconds since 1970 of a time, none before 1970 or at 2^63 and beyond.
std::optional<std::int64_t> mtime_ns(const platform::FileTime& t) {
  if (t.seconds < 0) return std::nullopt;
  // The integer division gives 9223372036, the largest count of seconds whose product with
  // 1000000000 still fits in 64 bits.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000000000;
  if (t.seconds > kMaxSeconds) return std::nullopt;
  const std::int64_t whole = t.seconds * 1000000000;
  // At 9223372036 seconds only 854775807 nanoseconds of room are left. Subtracting from the
  // maximum tests this without forming a sum that could overflow.
  if (whole > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(t.nanoseconds)) return std::nullopt;
  return whole + t.nanoseconds;
}

}  // namespace

std::expected<std::string, TwoWayError> local_file_hash(const fs::path& path) {
  auto hash = tervox_file::sha256_file(path);
  if (!hash) return std::unexpected(TwoWayError::from_io(hash.error()));
  return std::move(*hash);
}

// The baseline row is written first and does not depend on the disk. The later steps add what the
// local file can confirm, and where there is nothing to confirm they end early with success.
std::expected<void, TwoWayError> record_baseline(store::StoreConnection& conn, std::string_view job_id,
                                                 const SyncEntry& entry) {
  auto json = write_sync_entry(entry);
  if (!json) return std::unexpected(TwoWayError::refused(json.error()));
  TERVOX_TRY(stored(conn.execute(
      "INSERT INTO two_way_baseline(job_id,file_id,entry) VALUES(?1,?2,?3) ON CONFLICT(job_id,file_id) DO UPDATE "
      "SET entry=excluded.entry",
      job_id, entry.file_id, *json)));

  auto local_path = load_job_local_path(conn, job_id);
  if (!local_path) {
    if (local_path.error().is(TwoWayErrorKind::NoRow)) return {};
    return std::unexpected(std::move(local_path).error());
  }
  const fs::path path = TERVOX_TRY(validate_sync_path(*local_path, entry.path));
  // A failed metadata read counts the same as a missing or special file here: the baseline row is
  // enough and no error is raised.
  if (auto meta = platform::read_file_metadata(path); !meta || !meta->is_regular) return {};

  // Stored before the contents are compared, so a file that has changed since still gets its
  // identity recorded.
  const std::string local_id = TERVOX_TRY(file_identity(path));
  TERVOX_TRY(stored(conn.execute(
      "INSERT INTO two_way_local_ids(job_id,file_id,local_id) VALUES(?1,?2,?3) ON CONFLICT(job_id,file_id) DO "
      "UPDATE SET local_id=excluded.local_id",
      job_id, entry.file_id, local_id)));
  if (!entry.hash) return {};
  // Through the fingerprint cache first: the run's local snapshot has just
  // hashed this file, so an unchanged file is not read again. A file the
  // cache does not take (a time before 1970) is hashed directly.
  auto hash = hash_cache::cached_fingerprint(conn, job_id, path, StopCheck([] { return false; }));
  if (!hash) hash = tervox_file::sha256_file(path);
  if (!hash) return std::unexpected(TwoWayError::from_io(hash.error()));
  // The disk holds other contents than the entry describes, so no agreement may be recorded. This
  // is a normal outcome, not an error.
  if (*entry.hash != *hash) return {};

  // Read again for the size and time to store. Unlike in the first look, a failure is now
  // reported.
  auto meta = platform::read_file_metadata(path);
  if (!meta) return std::unexpected(TwoWayError::from_io(meta.error()));
  TERVOX_TRY_MAP(store::record_agreed_node(conn, job_id,
                                           store::AgreedNode{entry.path, *entry.hash, meta->size,
                                                             mtime_ns(meta->modified), entry.file_id, entry.revision},
                                           kVerifiedByTwoWayText),
                 store_error);
  return {};
}

// Removes the baseline row alone; the statement does not name two_way_local_ids. A missing row
// also counts as success, as the number of deleted rows is not looked at.
std::expected<void, TwoWayError> delete_baseline(store::StoreConnection& conn, std::string_view job_id,
                                                 std::string_view file_id) {
  TERVOX_TRY(stored(conn.execute("DELETE FROM two_way_baseline WHERE job_id=?1 AND file_id=?2", job_id, file_id)));
  return {};
}

std::expected<std::vector<std::pair<std::string, SyncEntry>>, TwoWayError> load_baseline(store::StoreConnection& conn,
                                                                                         std::string_view job_id) {
  const auto texts = TERVOX_TRY(list_baseline_entries(conn, job_id));
  // A whole job's entries are read side by side; any that no thread read
  // are read here, and the first that fails, in row order, is the error.
  std::vector<std::optional<std::expected<SyncEntry, std::string>>> entries(texts.size());
  // The vector already has its full size and each index writes only its own slot, so the threads
  // need no lock.
  side_by_side(texts.size(), threads_for(4), [&](std::size_t i) { entries[i].emplace(read_sync_entry(texts[i])); });
  std::vector<std::pair<std::string, SyncEntry>> out;
  out.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!entries[i]) entries[i].emplace(read_sync_entry(texts[i]));
    auto& entry = *entries[i];
    if (!entry) return std::unexpected(TwoWayError::refused(entry.error()));
    // Copied before the entry is moved from, because the id is needed both as the pair's key and
    // inside the entry.
    std::string id = entry->file_id;
    out.emplace_back(std::move(id), std::move(*entry));
  }
  return out;
}

}  // namespace tervox::two_way
