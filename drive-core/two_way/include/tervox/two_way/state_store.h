#pragma once
// The two-way tables of the index database and every query on them.
//
// Tables (created on demand by `two_way_schema`, not by the store's versioned
// migrations, so a database that never ran a two-way job lacks them):
//   two_way_baseline(job_id, file_id, entry)            last agreed SyncEntry JSON per file
//   two_way_conflicts(job_id, path, fingerprint, reason, remote_copy, resolution)
//   two_way_journal(job_id, path, old_hash, new_hash, stage, backup, entry, new_path)
//   two_way_local_ids(job_id, file_id, local_id)        file identity carrying a server file id
//   two_way_uploads(operation, upload_id)               resumable storage session by operation id
//   sync_deletion_requests(job_id, path, fingerprint, reason, approved)
//
// A deletion request, per job and path, belongs to one observed deletion
// (its fingerprint names the exact versions involved):
//
//        upsert (new fingerprint)            approve_deletion(fp, true/false)
//   ──▶ waiting (approved NULL) ──────────────▶ approved (1) / refused (0)
//             ▲                                        │
//             └──── upsert with another fingerprint ───┘
//   delete_deletion_request ends it in any state: the deletion was carried
//   out, or a run no longer sees it (the file came back, the server version
//   changed), so a later deletion of the same path asks again. An upsert with
//   the stored fingerprint never changes the row; a decision lands only on
//   the fingerprint the user saw. Waiting and refused requests are pending:
//   a refused one keeps the file, stays listed, holds its job in "conflict"
//   and can still be approved.
//
// Threading: every call uses the connection it is given on the calling
// thread; the calls that take a database path open their own connection
// (busy wait 5 s) and close it before they return.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/json/record.h"
#include "tervox/store/connection.h"
#include "tervox/two_way/errors.h"

namespace tervox::two_way {

using store::StoreConnection;

// The reason stored by the mirror deletion pass.
inline constexpr std::string_view kTrashApprovalReason =
    "Файл отсутствует на ПК. Разрешить перемещение серверной копии в корзину?";
inline constexpr std::string_view kDeletionRequestChangedText = "Запрос удаления изменился. Откройте список заново";
// Busy wait of the connections opened per call.
inline constexpr int kPrivateBusyTimeoutMs = 5000;

// One pending decision of a job: an open conflict (remote_copy may be set) or
// an unapproved deletion request (deletion_fingerprint set).
struct SyncConflictItem {
  std::string path;
  std::string reason;
  std::optional<std::string> remote_copy;
  std::optional<std::string> deletion_fingerprint;
  friend bool operator==(const SyncConflictItem&, const SyncConflictItem&) = default;
};

// JSON form: all four keys in this order, absent values as null.
constexpr auto describe_record(json::Tag<SyncConflictItem>) {
  return json::record<SyncConflictItem>("SyncConflictItem", json::field<&SyncConflictItem::path>("path"),
                                        json::field<&SyncConflictItem::reason>("reason"),
                                        json::field<&SyncConflictItem::remote_copy>("remote_copy"),
                                        json::field<&SyncConflictItem::deletion_fingerprint>("deletion_fingerprint"));
}

// One `two_way_journal` row of a job.
struct JournalRecord {
  std::string path;
  std::optional<std::string> old_hash;
  std::optional<std::string> new_hash;
  std::optional<std::string> stage;
  std::string backup;
  std::optional<std::string> entry;
  std::optional<std::string> new_path;
  friend bool operator==(const JournalRecord&, const JournalRecord&) = default;
};

struct ConflictRow {
  std::string fingerprint;
  std::optional<std::string> resolution;
};

// The six CREATE TABLE IF NOT EXISTS statements as one batch. Idempotent.
[[nodiscard]] std::expected<void, TwoWayError> two_way_schema(StoreConnection& conn);

// The user's answer to the deletion request of one fingerprint.
enum class DeletionAnswer { Waiting, Approved, Refused };

// Records the question, or finds it answered: the answer given to the
// request with this very fingerprint, `Waiting` for a new or replaced one.
// The read and the write run in one BEGIN IMMEDIATE transaction (or inside
// the caller's open one), so two callers cannot interleave between them.
[[nodiscard]] std::expected<DeletionAnswer, TwoWayError> record_deletion_request(StoreConnection& conn,
                                                                                 std::string_view job_id,
                                                                                 std::string_view path,
                                                                                 std::string_view fingerprint,
                                                                                 std::string_view reason);
// `record_deletion_request`, answering only whether the request is approved.
[[nodiscard]] std::expected<bool, TwoWayError> upsert_deletion_request(StoreConnection& conn, std::string_view job_id,
                                                                       std::string_view path,
                                                                       std::string_view fingerprint,
                                                                       std::string_view reason);

// The mirror deletion pass: a connection of its own to `database`, the
// schema, then `upsert_deletion_request` with `kTrashApprovalReason`.
[[nodiscard]] std::expected<bool, TwoWayError> request_trash_approval(const std::filesystem::path& database,
                                                                      std::string_view job_id, std::string_view path,
                                                                      std::string_view fingerprint);

// Answers the request with `fingerprint`; `kDeletionRequestChangedText` when
// no such request exists (gone, or its fingerprint changed since shown).
[[nodiscard]] std::expected<void, TwoWayError> approve_deletion(const std::filesystem::path& database,
                                                                std::string_view job_id, std::string_view path,
                                                                std::string_view fingerprint, bool approve);

// Removing an absent request is no error.
[[nodiscard]] std::expected<void, TwoWayError> delete_deletion_request(StoreConnection& conn, std::string_view job_id,
                                                                       std::string_view path);
// Removes, in one transaction, every request of the job whose path `moot`
// answers true for; answers how many went.
[[nodiscard]] std::expected<std::uint64_t, TwoWayError> forget_deletion_requests(
    StoreConnection& conn, std::string_view job_id, const std::function<bool(std::string_view path)>& moot);

// The job's remote root id; a missing job is an error (kind NoRow).
[[nodiscard]] std::expected<std::string, TwoWayError> load_remote_root_id(StoreConnection& conn,
                                                                          std::string_view job_id);
// The job's local folder; a missing job is an error (kind NoRow).
[[nodiscard]] std::expected<std::string, TwoWayError> load_job_local_path(StoreConnection& conn,
                                                                          std::string_view job_id);
// The public id of the job's device; a missing job is an error (kind NoRow).
[[nodiscard]] std::expected<std::string, TwoWayError> load_job_device_public_id(StoreConnection& conn,
                                                                                std::string_view job_id);
// The local identity recorded for a server file id; none without a row.
[[nodiscard]] std::expected<std::optional<std::string>, TwoWayError> load_local_id(StoreConnection& conn,
                                                                                   std::string_view job_id,
                                                                                   std::string_view file_id);
// The decision on a deletion request: none without a row or while waiting.
[[nodiscard]] std::expected<std::optional<bool>, TwoWayError> load_deletion_approval(StoreConnection& conn,
                                                                                     std::string_view job_id,
                                                                                     std::string_view path);
// The conflict row of a path, none without one.
[[nodiscard]] std::expected<std::optional<ConflictRow>, TwoWayError> load_conflict(StoreConnection& conn,
                                                                                   std::string_view job_id,
                                                                                   std::string_view path);

// List readings: all rows in query order; the first row that fails to
// convert fails the whole reading.
[[nodiscard]] std::expected<std::vector<JournalRecord>, TwoWayError> list_journal(StoreConnection& conn,
                                                                                  std::string_view job_id);
// The entry texts of the job's baseline (JSON of SyncEntry).
[[nodiscard]] std::expected<std::vector<std::string>, TwoWayError> list_baseline_entries(StoreConnection& conn,
                                                                                         std::string_view job_id);
// Open conflicts by path, then unapproved (waiting or refused) deletion
// requests by path.
[[nodiscard]] std::expected<std::vector<SyncConflictItem>, TwoWayError> list_pending_items(StoreConnection& conn,
                                                                                           std::string_view job_id);

// A connection of its own to `database`: read-write, created when missing,
// busy wait `kPrivateBusyTimeoutMs`, with the two-way tables.
[[nodiscard]] std::expected<StoreConnection, TwoWayError> open_private_connection(
    const std::filesystem::path& database);

}  // namespace tervox::two_way
