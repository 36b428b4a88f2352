/*
 * Keeps the sync job records: creation, lookup, status and errors, remote root binding, devices,
 * removal and profile import. Most functions are one SQL statement on the caller's connection and
 * open no transaction, while delete_job and import_profile_jobs wrap their many writes in one. The
 * status column is shared state: imported jobs start as needs_binding, ensure_job_bound refuses
 * them, and mode changes and run errors take care not to overwrite certain statuses. The
 * first_baseline_complete flag is likewise cleared by a mode change or the removal of a child job,
 * and set again by mark_first_baseline_complete.
 */
#include "tervox/store/jobs.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <unordered_set>

#include "tervox/foundation/expected.h"
#include "tervox/foundation/ids.h"
#include "tervox/platform/random.h"
#include "tervox/profile_settings/path_key.h"
#include "tervox/subfolders/partition_paths.h"

namespace tervox::store {
namespace {

// Text that does not parse becomes an error instead of a default mode, so a job is never handed
// out with a guessed mode. In list_jobs one such row fails the whole list.
std::expected<SyncMode, StoreError> mode_from_row(std::string_view text) {
  if (auto mode = parse_sync_mode(text)) return *mode;
  return std::unexpected(StoreError::invalid_query("Unknown sync mode \"" + std::string(text) + "\""));
}

// Follows the same rule as mode_from_row: an unknown value stops the read.
std::expected<EncryptionMode, StoreError> encryption_from_row(std::string_view text) {
  if (auto e = parse_encryption_mode(text)) return *e;
  return std::unexpected(StoreError::invalid_query("Unknown encryption mode \"" + std::string(text) + "\""));
}

}  // namespace

// An empty optional means there is no such job; a failed query or an unknown mode or encryption
// text comes back as an error instead.
std::expected<std::optional<SyncJob>, StoreError> load_job(StoreConnection& conn, std::string_view job_id) {
  std::optional<SyncJob> job;
  TERVOX_TRY(conn.query_each(
      "SELECT id, device_id, local_path, remote_root_name, mode, encryption, created_at FROM sync_jobs WHERE id=?1",
      [&](const Statement& row) -> std::expected<void, StoreError> {
        SyncJob j;
        j.id = TERVOX_TRY(row.column<std::string>(0));
        j.device_id = TERVOX_TRY(row.column<std::string>(1));
        j.local_path = TERVOX_TRY(row.column<std::string>(2));
        j.remote_root_name = TERVOX_TRY(row.column<std::string>(3));
        j.mode = TERVOX_TRY(mode_from_row(TERVOX_TRY(row.column<std::string>(4))));
        j.encryption = TERVOX_TRY(encryption_from_row(TERVOX_TRY(row.column<std::string>(5))));
        j.created_at = TERVOX_TRY(row.column<std::string>(6));
        // Set only after every column has been read, so the result is never half filled.
        job = std::move(j);
        return {};
      },
      job_id));
  return job;
}

// Status is bound as ?8 and applies to a new row only. On conflict the row keeps its device_id,
// status and created_at, because the update list leaves them out; saving a paused job again does
// not set it to idle.
std::expected<void, StoreError> upsert_job(StoreConnection& conn, const SyncJob& job) {
  TERVOX_TRY(conn.execute(
      "INSERT INTO sync_jobs(id, device_id, local_path, remote_root_name, mode, encryption, status, created_at, "
      "updated_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?8, ?7, ?7) "
      "ON CONFLICT(id) DO UPDATE SET local_path=excluded.local_path, remote_root_name=excluded.remote_root_name, "
      "mode=excluded.mode, encryption=excluded.encryption, updated_at=excluded.updated_at",
      job.id, job.device_id, job.local_path, job.remote_root_name, sync_mode_text(job.mode),
      encryption_mode_text(job.encryption), job.created_at, job_status_text(SyncJobStatus::Idle)));
  return {};
}

// The size is the cached total for the job's root path if there is one. Otherwise it is the sum of
// the live files outside the job's partitions, since a child job counts those: with files of 5 and
// 7 bytes, the second inside a partition, the result is 5. SUM over no rows is NULL, which the
// final 0 replaces.
std::expected<std::vector<SyncJobSummary>, StoreError> list_jobs(StoreConnection& conn) {
  std::vector<SyncJobSummary> rows;
  // Room for a usual list at once: the page reloads it often, and each
  // growth would move every row read so far.
  rows.reserve(32);
  // The rows in the table's order; they are put in updated_at order here.
  // The engine's sorter took a third of this read for 20 jobs (77k of 246k
  // instructions a call under callgrind).
  TERVOX_TRY(conn.query_each(
      "SELECT j.id, j.local_path, j.remote_root_id, j.remote_root_name, j.mode, j.encryption, j.status, j.priority, "
      "COALESCE((SELECT c.bytes FROM folder_size_cache c WHERE c.job_id=j.id AND c.path=''), "
      "(SELECT SUM(n.byte_size) FROM file_nodes n WHERE n.job_id=j.id AND n.deleted_at IS NULL "
      "AND NOT EXISTS(SELECT 1 FROM folder_partitions p WHERE p.parent_job_id=j.id "
      "AND tervox_partition_holds(n.relative_path, p.relative_path))), 0), "
      "j.updated_at, j.last_sync_at FROM sync_jobs j ORDER BY j.rowid",
      [&](const Statement& row) -> std::expected<void, StoreError> {
        // The element is added before its columns are read; if one fails, the function returns the
        // error and the partial list is dropped.
        SyncJobSummary& s = rows.emplace_back();
        s.id = TERVOX_TRY(row.column<std::string>(0));
        s.local_path = TERVOX_TRY(row.column<std::string>(1));
        s.remote_root_id = TERVOX_TRY(row.column<std::optional<std::string>>(2));
        s.remote_root_name = TERVOX_TRY(row.column<std::string>(3));
        s.mode = TERVOX_TRY(mode_from_row(TERVOX_TRY(row.column<std::string_view>(4))));
        s.encryption = TERVOX_TRY(encryption_from_row(TERVOX_TRY(row.column<std::string_view>(5))));
        s.status = TERVOX_TRY(row.column<std::string>(6));
        s.priority = TERVOX_TRY(row.column<std::string>(7));
        // Clamped before the cast, because a stored -1 would otherwise turn into
        // 18446744073709551615.
        s.total_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, TERVOX_TRY(row.column<std::int64_t>(8))));
        s.updated_at = TERVOX_TRY(row.column<std::string>(9));
        s.last_sync_at = TERVOX_TRY(row.column<std::optional<std::string>>(10));
        return {};
      }));
  // Greatest text first, compared bytewise as the engine compares TEXT; the
  // sort is stable, so jobs of equal updated_at keep the table's order.
  std::vector<std::uint32_t> order(rows.size());
  // Sorts indexes instead of the wide rows, so each row is moved once. If rows 0, 1 and 2 have
  // times 01, 03 and 02, the order becomes 1, 2, 0.
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return rows[a].updated_at > rows[b].updated_at; });
  std::vector<SyncJobSummary> jobs;
  jobs.reserve(rows.size());
  // Leaves rows with moved-from elements, so nothing may read them after this loop.
  for (const std::uint32_t i : order) jobs.push_back(std::move(rows[i]));
  return jobs;
}

// Compares the path text as given, without the normalization that job_folders_overlap applies, so
// another spelling of the same folder may not be found.
std::expected<std::optional<std::string>, StoreError> find_job_by_path(StoreConnection& conn,
                                                                       std::string_view device_id,
                                                                       std::string_view local_path) {
  return conn.query_optional<std::string>("SELECT id FROM sync_jobs WHERE device_id=?1 AND local_path=?2", device_id,
                                          local_path);
}

// Leaves out except_job_id, so a job can be checked against the others without matching itself.
// Ordering by id makes the answer repeatable when several jobs share the name.
std::expected<std::optional<std::string>, StoreError> job_with_root_name(StoreConnection& conn, std::string_view name,
                                                                         std::string_view except_job_id) {
  return conn.query_optional<std::string>(
      "SELECT id FROM sync_jobs WHERE remote_root_name=?1 AND id<>?2 ORDER BY id LIMIT 1", name, except_job_id);
}

// Jobs without a root are never returned, since a NULL remote_root_id equals nothing in SQL.
std::expected<std::optional<std::string>, StoreError> job_bound_to_root(StoreConnection& conn,
                                                                        std::string_view remote_root_id,
                                                                        std::string_view except_job_id) {
  return conn.query_optional<std::string>(
      "SELECT id FROM sync_jobs WHERE remote_root_id=?1 AND id<>?2 ORDER BY id LIMIT 1", remote_root_id, except_job_id);
}

// The containment test works one way, so it is made in both directions: /data against /data/photos
// overlaps whichever is passed first, and equal folders overlap too. A path that normalizes to
// nothing overlaps with no folder.
bool job_folders_overlap(std::string_view a, std::string_view b) {
  const std::string ka = subfolders::normalize_job_path(a);
  const std::string kb = subfolders::normalize_job_path(b);
  if (ka.empty() || kb.empty()) return false;
  return subfolders::folded_at_or_under(ka, kb) || subfolders::folded_at_or_under(kb, ka);
}

// Returns the overlapping job with the smallest id. The comparison happens here and not in SQL,
// because it needs the normalized paths.
std::expected<std::optional<std::string>, StoreError> job_overlapping_folder(StoreConnection& conn,
                                                                             std::string_view local_path,
                                                                             std::string_view except_job_id) {
  std::optional<std::string> found;
  TERVOX_TRY(conn.query_each(
      "SELECT id, local_path FROM sync_jobs WHERE id<>?1 ORDER BY id",
      [&](const Statement& row) -> std::expected<void, StoreError> {
        // Once a match is found, later rows return early without a comparison, so the first match
        // stands.
        if (found || !job_folders_overlap(local_path, TERVOX_TRY(row.column<std::string>(1)))) return {};
        found = TERVOX_TRY(row.column<std::string>(0));
        return {};
      },
      except_job_id));
  return found;
}

// A new mode needs a new first baseline, so the completion flag is cleared and the job goes to
// ready. This also holds for a paused or failed job; needs_binding alone is kept, since changing
// the mode does not bind the job. An id that matches no row changes nothing and still succeeds.
std::expected<void, StoreError> update_job_mode(StoreConnection& conn, std::string_view job_id, std::string_view mode) {
  // Checked before writing, because load_job and list_jobs fail on a mode they cannot parse.
  if (!parse_sync_mode(mode))
    return std::unexpected(StoreError::invalid_query("Unknown sync mode \"" + std::string(mode) + "\""));
  TERVOX_TRY(
      conn.execute("UPDATE sync_jobs SET mode=?2, first_baseline_complete=0, "
                   "status=CASE WHEN status=?3 THEN ?3 ELSE ?4 END, "
                   "updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id=?1",
                   job_id, mode, job_status_text(SyncJobStatus::NeedsBinding), job_status_text(SyncJobStatus::Ready)));
  return {};
}

std::expected<void, StoreError> update_job_priority(StoreConnection& conn, std::string_view job_id,
                                                    std::string_view priority) {
  // list_jobs passes the priority on as plain text without checking it, so unknown values have to
  // be stopped here.
  if (!is_known_priority(priority)) {
    return std::unexpected(StoreError::invalid_query("Unknown priority \"" + std::string(priority) + "\""));
  }
  TERVOX_TRY(
      conn.execute("UPDATE sync_jobs SET priority=?2, updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id=?1",
                   job_id, priority));
  return {};
}

// Writes the status whatever the current one is, including over needs_binding and
// paused_needs_review; callers that must keep those have to check first. The text in
// sync_job_errors is not touched.
std::expected<void, StoreError> set_job_status(StoreConnection& conn, std::string_view job_id, SyncJobStatus status) {
  TERVOX_TRY(conn.execute("UPDATE sync_jobs SET status=?2, updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id=?1",
                          job_id, job_status_text(status)));
  return {};
}

namespace {

// Holds one text per job, with the latest replacing the one before. It does not change the job's
// status; the two callers below do that, each by its own rule.
std::expected<void, StoreError> store_job_error_text(StoreConnection& conn, std::string_view job_id,
                                                     std::string_view error) {
  TERVOX_TRY(
      conn.execute("INSERT INTO sync_job_errors(job_id, error) VALUES(?1, ?2) ON CONFLICT(job_id) DO UPDATE SET "
                   "error=excluded.error",
                   job_id, error));
  return {};
}

}  // namespace

// The text is written first, so if the second statement fails, the job is not left in the error
// status without its new text. The status is set unconditionally, unlike in set_run_error.
std::expected<void, StoreError> set_job_error(StoreConnection& conn, std::string_view job_id, std::string_view error) {
  TERVOX_TRY(store_job_error_text(conn, job_id, error));
  return set_job_status(conn, job_id, SyncJobStatus::Error);
}

// Records the text in any case but leaves paused_needs_review in place, so an error at the end of
// a run does not hide that the job waits for a review. A synchronizing job becomes error; one in
// paused_needs_review keeps its status and gets the new text.
std::expected<void, StoreError> set_run_error(StoreConnection& conn, std::string_view job_id, std::string_view error) {
  TERVOX_TRY(store_job_error_text(conn, job_id, error));
  TERVOX_TRY(
      conn.execute("UPDATE sync_jobs SET status=?3, updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') "
                   "WHERE id=?1 AND status<>?2",
                   job_id, job_status_text(SyncJobStatus::PausedNeedsReview), job_status_text(SyncJobStatus::Error)));
  return {};
}

// The migration makes sync_job_errors in every store, so these reads do not
// look the table up first (the page's poll reads the errors every time).
std::expected<std::optional<std::string>, StoreError> last_job_error(StoreConnection& conn, std::string_view job_id) {
  return conn.query_optional<std::string>("SELECT error FROM sync_job_errors WHERE job_id=?1", job_id);
}

// Jobs without a recorded error have no entry. The transparent comparator lets callers look up by
// string_view without building a string.
std::expected<std::map<std::string, std::string, std::less<>>, StoreError> last_job_errors(StoreConnection& conn) {
  std::map<std::string, std::string, std::less<>> errors;
  TERVOX_TRY(conn.query_each(
      "SELECT job_id, error FROM sync_job_errors", [&](const Statement& row) -> std::expected<void, StoreError> {
        errors.emplace(TERVOX_TRY(row.column<std::string>(0)), TERVOX_TRY(row.column<std::string>(1)));
        return {};
      }));
  return errors;
}

// Judges by the status alone and not by remote_root_id, because an imported job can carry a root
// id and still need binding. The refusal is returned as plain text, while database failures pass
// through as store errors.
std::expected<void, StoreCheckError> ensure_job_bound(StoreConnection& conn, std::string_view job_id) {
  const auto status = TERVOX_TRY(conn.query_scalar<std::string>("SELECT status FROM sync_jobs WHERE id=?1", job_id));
  if (status == job_status_text(SyncJobStatus::NeedsBinding)) return std::unexpected(std::string(kNeedsBindingText));
  return {};
}

// Both columns get the same time, since SQLite keeps 'now' fixed within one step of a statement.
// The status is left to the caller.
std::expected<void, StoreError> record_last_sync(StoreConnection& conn, std::string_view job_id) {
  TERVOX_TRY(
      conn.execute("UPDATE sync_jobs SET last_sync_at=strftime('%Y-%m-%dT%H:%M:%fZ','now'), "
                   "updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id=?1",
                   job_id));
  return {};
}

std::expected<std::optional<std::string>, StoreError> job_remote_root_id(StoreConnection& conn,
                                                                         std::string_view job_id) {
  // The outer optional says whether the row exists, the inner one whether the column is set. Both
  // cases of absence are folded into one empty result, so callers that must tell them apart need
  // job_exists.
  auto value = TERVOX_TRY(
      conn.query_optional<std::optional<std::string>>("SELECT remote_root_id FROM sync_jobs WHERE id=?1", job_id));
  if (!value) return std::optional<std::string>();
  return *value;
}

// Meant for a job that exists: a missing id gives no row at all, not false.
std::expected<bool, StoreError> has_remote_root(StoreConnection& conn, std::string_view job_id) {
  return conn.query_scalar<bool>("SELECT remote_root_id IS NOT NULL FROM sync_jobs WHERE id=?1", job_id);
}

// EXISTS yields a row even when nothing matches, so a missing job reads as false.
std::expected<bool, StoreError> job_exists(StoreConnection& conn, std::string_view job_id) {
  return conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM sync_jobs WHERE id=?1)", job_id);
}

std::expected<std::string, StoreError> job_local_path(StoreConnection& conn, std::string_view job_id) {
  return conn.query_scalar<std::string>("SELECT local_path FROM sync_jobs WHERE id=?1", job_id);
}

// Reads the column as a plain string, so it is for jobs whose root is already set;
// job_remote_root_id is the one that allows for NULL.
std::expected<std::string, StoreError> bound_remote_root_id(StoreConnection& conn, std::string_view job_id) {
  return conn.query_scalar<std::string>("SELECT remote_root_id FROM sync_jobs WHERE id=?1", job_id);
}

// Goes through the job's device_id to the devices table, so both the job and its device row must
// exist.
std::expected<std::string, StoreError> job_device_public_id(StoreConnection& conn, std::string_view job_id) {
  return conn.query_scalar<std::string>(
      "SELECT d.public_id FROM devices d JOIN sync_jobs j ON j.device_id=d.id WHERE j.id=?1", job_id);
}

// Keeps one cursor per job and replaces it without comparing, so a lower value overwrites a higher
// one. Keeping the cursor moving forward is up to the caller.
std::expected<void, StoreError> record_sync_cursor(StoreConnection& conn, std::string_view job_id,
                                                   std::uint64_t cursor) {
  TERVOX_TRY(
      conn.execute("INSERT INTO sync_cursors(job_id,cursor,updated_at) "
                   "VALUES(?1,?2,strftime('%Y-%m-%dT%H:%M:%fZ','now')) ON CONFLICT(job_id) DO UPDATE "
                   "SET cursor=excluded.cursor,updated_at=excluded.updated_at",
                   job_id, cursor));
  return {};
}

// All or nothing: one job without a root fails the call with no_rows. The result is a sorted set,
// so it can be shorter than job_ids and its positions do not match them.
std::expected<std::vector<std::string>, StoreError> remote_root_ids_of_jobs(StoreConnection& conn,
                                                                            std::span<const std::string> job_ids) {
  std::vector<std::string> ids;
  ids.reserve(job_ids.size());
  for (const auto& job_id : job_ids) {
    auto id = TERVOX_TRY(
        conn.query_scalar<std::optional<std::string>>("SELECT remote_root_id FROM sync_jobs WHERE id=?1", job_id));
    if (!id) return std::unexpected(StoreError::no_rows());
    ids.push_back(std::move(*id));
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first: b, a, b becomes
  // a, b, b and then a, b.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Does not change the status. A job in needs_binding is still refused by ensure_job_bound until
// its status is set as well.
std::expected<void, StoreError> set_job_remote_root(StoreConnection& conn, std::string_view job_id,
                                                    std::string_view remote_root_id) {
  TERVOX_TRY(conn.execute(
      "UPDATE sync_jobs SET remote_root_id=?2, updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id=?1", job_id,
      remote_root_id));
  return {};
}

// Pending covers more than new jobs: update_job_mode and the removal of a child job also set the
// flag back to 0.
std::expected<bool, StoreError> is_first_baseline_pending(StoreConnection& conn, std::string_view job_id) {
  return conn.query_scalar<bool>("SELECT first_baseline_complete = 0 FROM sync_jobs WHERE id=?1", job_id);
}

std::expected<void, StoreError> mark_first_baseline_complete(StoreConnection& conn, std::string_view job_id) {
  TERVOX_TRY(conn.execute(
      "UPDATE sync_jobs SET first_baseline_complete=1, updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id=?1",
      job_id));
  return {};
}

// An existing device keeps its created_at and its server_device_id, because the update list names
// neither.
std::expected<void, StoreError> upsert_device(StoreConnection& conn, const DeviceRecord& device) {
  TERVOX_TRY(conn.execute(
      "INSERT INTO devices(id, public_id, platform, name, created_at) VALUES(?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(id) DO UPDATE SET public_id=excluded.public_id, platform=excluded.platform, name=excluded.name",
      device.id, device.public_id, device.platform, device.name, device.created_at));
  return {};
}

std::expected<bool, StoreError> device_exists(StoreConnection& conn, std::string_view device_id) {
  return conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM devices WHERE id=?1)", device_id);
}

// A missing device and a device without a server id both give an empty optional, as in
// job_remote_root_id.
std::expected<std::optional<std::string>, StoreError> get_server_device_id(StoreConnection& conn,
                                                                           std::string_view device_id) {
  auto value = TERVOX_TRY(
      conn.query_optional<std::optional<std::string>>("SELECT server_device_id FROM devices WHERE id=?1", device_id));
  if (!value) return std::optional<std::string>();
  return *value;
}

// An unknown device_id updates no row and is still reported as success, so the device must be
// stored first.
std::expected<void, StoreError> set_server_device_id(StoreConnection& conn, std::string_view device_id,
                                                     std::string_view server_device_id) {
  TERVOX_TRY(conn.execute("UPDATE devices SET server_device_id=?2 WHERE id=?1", device_id, server_device_id));
  return {};
}

// ---- Job removal -------------------------------------------------------------

namespace {

// Tables of other modules that hold rows per job and may not exist yet. The
// names are fixed here, never taken from input.
constexpr std::array<std::string_view, 5> kOptionalJobTables = {
    "two_way_baseline", "two_way_conflicts", "two_way_journal", "two_way_local_ids", "sync_deletion_requests",
};

// Must run inside a transaction, since a stop halfway would leave a job with part of its rows. The
// order matters: statements that find the parent through folder_partitions come before those rows
// are deleted, and the job's own row goes last.
std::expected<void, StoreError> delete_job_rows(StoreConnection& conn, std::string_view job_id) {
  // The parent's cached sizes go too, because its total grows by the files it gets back; list_jobs
  // then sums its nodes until a new size is cached.
  TERVOX_TRY(
      conn.execute("DELETE FROM folder_size_cache WHERE job_id=?1 "
                   "OR job_id IN (SELECT parent_job_id FROM folder_partitions WHERE child_job_id=?1)",
                   job_id));
  TERVOX_TRY(conn.execute("DELETE FROM local_hash_cache WHERE scope=?1", job_id));
  TERVOX_TRY(conn.execute("DELETE FROM verification_generations WHERE job_id=?1", job_id));
  for (auto table : kOptionalJobTables) {
    // Deleting from a table that does not exist is an SQL error and would fail the whole removal.
    if (!TERVOX_TRY(conn.table_exists(table))) continue;
    // SQL cannot bind a table name as a parameter, so it is joined into the text; the job id is
    // still bound.
    TERVOX_TRY(conn.execute("DELETE FROM " + std::string(table) + " WHERE job_id=?1", job_id));
  }
  TERVOX_TRY(conn.execute("DELETE FROM sync_job_errors WHERE job_id=?1", job_id));
  TERVOX_TRY(conn.execute("DELETE FROM conflicts WHERE job_id=?1", job_id));
  TERVOX_TRY(conn.execute("DELETE FROM sync_cursors WHERE job_id=?1", job_id));
  // Operations refer to nodes by file_node_id, so they go before the nodes.
  TERVOX_TRY(conn.execute("DELETE FROM operations WHERE job_id=?1", job_id));
  TERVOX_TRY(conn.execute("DELETE FROM file_nodes WHERE job_id=?1", job_id));
  TERVOX_TRY(conn.execute("DELETE FROM baseline_protection WHERE job_id=?1", job_id));
  // The triggers have taken the job's uploads out of its totals; the row
  // itself would otherwise be inherited by a job created under the same id.
  TERVOX_TRY(conn.execute("DELETE FROM transfer_totals WHERE job_id=?1", job_id));
  // Give a parent back what it delegated to this job; these join on the
  // partition rows, so they run before the rows are removed.
  TERVOX_TRY(conn.execute(
      "DELETE FROM operations WHERE state='cancelled' AND error='Delegated to subfolder job' AND file_node_id IN ("
      "SELECT n.id FROM file_nodes n JOIN folder_partitions p ON n.job_id=p.parent_job_id "
      "WHERE p.child_job_id=?1 AND tervox_partition_strictly_holds(n.relative_path, p.relative_path))",
      job_id));
  // The parent has to take a first baseline again, as it now covers files that the child job
  // handled until now.
  TERVOX_TRY(
      conn.execute("UPDATE sync_jobs SET first_baseline_complete=0 "
                   "WHERE id IN (SELECT parent_job_id FROM folder_partitions WHERE child_job_id=?1)",
                   job_id));
  // Clears the stored modification time of the returned files, so the parent has no earlier time
  // to compare them with. Only nodes strictly inside the partition are touched, not the node of
  // the partition folder itself.
  TERVOX_TRY(
      conn.execute("UPDATE file_nodes SET mtime_ns=NULL WHERE id IN ("
                   "SELECT n.id FROM file_nodes n JOIN folder_partitions p ON n.job_id=p.parent_job_id "
                   "WHERE p.child_job_id=?1 AND tervox_partition_strictly_holds(n.relative_path, p.relative_path))",
                   job_id));
  // Removes the links in both directions. Child jobs of a removed parent stay in sync_jobs and are
  // no longer tied to a parent.
  TERVOX_TRY(conn.execute("DELETE FROM folder_partitions WHERE child_job_id=?1 OR parent_job_id=?1", job_id));
  TERVOX_TRY(conn.execute("DELETE FROM sync_jobs WHERE id=?1", job_id));
  return {};
}

}  // namespace

// An error in any step returns before the commit. Removing an id that does not exist succeeds.
std::expected<void, StoreError> delete_job(StoreConnection& conn, std::string_view job_id) {
  auto tx = TERVOX_TRY(conn.begin());
  TERVOX_TRY(delete_job_rows(conn, job_id));
  return tx.commit();
}

// ---- Profile import ----------------------------------------------------------

namespace {

// Sixteen random bytes written as hex give 32 digits after the prefix, so ids do not depend on the
// folder's content and are not expected to collide.
std::string new_profile_job_id() {
  std::array<std::byte, 16> bytes{};
  platform::fill_random(bytes);
  return "profile-" + hex_lower(std::span<const std::byte>(bytes));
}

}  // namespace

// Adds the folders of a profile that are not present yet, and either all of them are stored or
// none. Importing the same two folders a second time gives imported 0 and skipped 2.
std::expected<ImportCounts, StoreCheckError> import_profile_jobs(
    StoreConnection& conn, std::span<const profile_settings::ProfilePreviewFolder> folders) {
  // Checks every folder before the first write. The parsed result is not used: the insert below
  // stores the folder's own text, which must be readable by list_jobs later.
  for (const auto& folder : folders) TERVOX_TRY(profile_settings::parse_profile_fields(folder));
  const auto jobs = TERVOX_TRY(list_jobs(conn));
  std::unordered_set<std::string> paths;
  std::unordered_set<std::string> roots;
  for (const auto& job : jobs) {
    paths.insert(profile_settings::normalize_path_key(job.local_path));
    if (job.remote_root_id) roots.insert(*job.remote_root_id);
  }
  auto tx = TERVOX_TRY(conn.begin());
  ImportCounts counts;
  for (const auto& folder : folders) {
    std::string key = profile_settings::normalize_path_key(folder.local_path);
    // A folder counts as known if either its path key or its remote root is already in use. This
    // comes before the name check, since a repeated import would otherwise fail on the name of its
    // own earlier job.
    if (paths.contains(key) || (folder.remote_root_id && roots.contains(*folder.remote_root_id))) {
      ++counts.skipped;
      continue;
    }
    // Folders imported earlier in this call are in the table already. (A
    // folder inside another one is let through: the previous profile may
    // have split it off as a subfolder job.)
    if (TERVOX_TRY(job_with_root_name(conn, folder.root_name))) {
      // Returns without a commit, so folders inserted earlier in this call are not kept either.
      return std::unexpected(std::string(kServerNameTakenText));
    }
    // The job keeps the profile's root id but starts as needs_binding, so ensure_job_bound holds
    // it back until its status changes.
    TERVOX_TRY(conn.execute(
        "INSERT INTO sync_jobs(id, device_id, local_path, remote_root_id, remote_root_name, mode, encryption, "
        "priority, status, first_baseline_complete, last_sync_at, created_at, updated_at) "
        "VALUES(?1, 'local-device', ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, NULL, "
        "strftime('%Y-%m-%dT%H:%M:%fZ','now'), strftime('%Y-%m-%dT%H:%M:%fZ','now'))",
        new_profile_job_id(), folder.local_path, folder.remote_root_id, folder.root_name, folder.mode,
        folder.encryption, folder.priority, job_status_text(SyncJobStatus::NeedsBinding)));
    // Recorded so that a later folder in the same profile with the same path or root is skipped
    // instead of inserted twice.
    paths.insert(std::move(key));
    if (folder.remote_root_id) roots.insert(*folder.remote_root_id);
    ++counts.imported;
  }
  TERVOX_TRY(tx.commit());
  return counts;
}

}  // namespace tervox::store
