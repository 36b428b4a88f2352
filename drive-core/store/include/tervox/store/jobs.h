#pragma once
// Sync jobs and devices: the rows of sync_jobs, sync_job_errors, sync_cursors
// and devices.
//
// Job status (SyncJobStatus, drawn in full in job_status.h; the store itself
// writes these moves):
//
//   (new) --upsert_job--> idle --set_job_status--> any status
//   any --set_job_error--> error
//   any --set_run_error--> error    (paused_needs_review stays paused_needs_review)
//   any --update_job_mode--> ready   (needs_binding stays needs_binding)
//   (imported) needs_binding --(bound by the caller)--> ...
//   synchronizing, paused --start-up recovery--> stopped   (no run survives its process)
//
// Every UPDATE names its row by id and succeeds without changing anything
// for an id that has no row.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tervox/profile_settings/job_modes.h"
#include "tervox/profile_settings/profile_fields.h"
#include "tervox/store/connection.h"
#include "tervox/store/job_status.h"

namespace tervox::store {

// The words of a job's settings, stored in sync_jobs by their texts.
using profile_settings::encryption_mode_text;
using profile_settings::EncryptionMode;
using profile_settings::is_known_priority;
using profile_settings::parse_encryption_mode;
using profile_settings::parse_sync_mode;
using profile_settings::sync_mode_text;
using profile_settings::SyncMode;

// The id of this installation's own devices row.
inline constexpr std::string_view kLocalDeviceId = "local-device";
// What this installation tells the service and its own devices row about
// itself.
inline constexpr std::string_view kDeviceName = "Tervox Sync";
inline constexpr std::string_view kDevicePlatform = "linux";
inline constexpr std::string_view kNeedsBindingText =
    "Импортированы только настройки. Откройте «Папки сервера» и подтвердите сопоставление перед запуском.";

// Two jobs never share a server folder. The service names a job's files by
// "<server folder name>/<path>" and lists them by that name, so a second job
// of the same name would read and write the first one's files; and a folder
// inside another job's folder (or holding one) would send its files twice.
// The commands that make jobs refuse both, writing nothing.
inline constexpr std::string_view kServerNameTakenText =
    "Серверная папка с таким именем уже есть у другой папки в списке. Ничего не изменено.";
inline constexpr std::string_view kNestedFolderText =
    "Эта папка вложена в папку из списка или содержит её. Ничего не изменено.";

struct SyncJob {
  std::string id;
  std::string device_id;
  std::string local_path;
  std::string remote_root_name;
  // Written into created_at and updated_at of a new row; not interpreted.
  std::string created_at;
  EncryptionMode encryption = EncryptionMode::Plain;
  SyncMode mode = SyncMode::Mirror;

  bool operator==(const SyncJob&) const = default;
};

struct SyncJobSummary {
  std::string id;
  std::string local_path;
  std::optional<std::string> remote_root_id;
  std::string remote_root_name;
  SyncMode mode = SyncMode::Mirror;
  EncryptionMode encryption = EncryptionMode::Plain;
  // The column's text as stored; compare it with job_status_text.
  std::string status;
  std::string priority;
  std::uint64_t total_bytes = 0;
  std::string updated_at;
  std::optional<std::string> last_sync_at;
};

struct DeviceRecord {
  std::string id;
  std::string public_id;
  std::string platform;
  std::string name;
  std::string created_at;
};

// Jobs.
[[nodiscard]] std::expected<std::optional<SyncJob>, StoreError> load_job(StoreConnection& conn,
                                                                         std::string_view job_id);
[[nodiscard]] std::expected<void, StoreError> upsert_job(StoreConnection& conn, const SyncJob& job);
// Newest updated_at (as text) first; jobs of equal updated_at in the table's
// row order. A job's size: its folder-size row for the whole folder, else the
// sum of its live nodes outside its partitions.
[[nodiscard]] std::expected<std::vector<SyncJobSummary>, StoreError> list_jobs(StoreConnection& conn);
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> find_job_by_path(StoreConnection& conn,
                                                                                     std::string_view device_id,
                                                                                     std::string_view local_path);
// The first job other than `except_job_id` whose server folder name is
// `name` (exact bytes, as the service compares them); none when it is free.
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> job_with_root_name(
    StoreConnection& conn, std::string_view name, std::string_view except_job_id = {});
// The first job other than `except_job_id` bound to the remote root.
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> job_bound_to_root(
    StoreConnection& conn, std::string_view remote_root_id, std::string_view except_job_id = {});
// Whether two job folders are one folder or one lies inside the other,
// compared as subfolder partitions compare job folders (path key,
// full-Unicode case folding).
bool job_folders_overlap(std::string_view a, std::string_view b);
// The first job other than `except_job_id` whose folder overlaps
// `local_path`; none when no job does.
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> job_overlapping_folder(
    StoreConnection& conn, std::string_view local_path, std::string_view except_job_id = {});
[[nodiscard]] std::expected<void, StoreError> update_job_mode(StoreConnection& conn, std::string_view job_id,
                                                              std::string_view mode);
[[nodiscard]] std::expected<void, StoreError> update_job_priority(StoreConnection& conn, std::string_view job_id,
                                                                  std::string_view priority);
[[nodiscard]] std::expected<void, StoreError> set_job_status(StoreConnection& conn, std::string_view job_id,
                                                             SyncJobStatus status);
// Two statements without a transaction: store the error, set the status
// "error".
[[nodiscard]] std::expected<void, StoreError> set_job_error(StoreConnection& conn, std::string_view job_id,
                                                            std::string_view error);
// The failure of a whole job run: the text is stored as by set_job_error and
// the job becomes "error", unless the deletion safeguard paused it: that
// status stays, so the job still shows that it waits for a review.
[[nodiscard]] std::expected<void, StoreError> set_run_error(StoreConnection& conn, std::string_view job_id,
                                                            std::string_view error);
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> last_job_error(StoreConnection& conn,
                                                                                   std::string_view job_id);
// The last error of every job that has one, by job id, in one read.
[[nodiscard]] std::expected<std::map<std::string, std::string, std::less<>>, StoreError> last_job_errors(
    StoreConnection& conn);
// Nothing when the job may run, else the text to show.
[[nodiscard]] std::expected<void, StoreCheckError> ensure_job_bound(StoreConnection& conn, std::string_view job_id);
[[nodiscard]] std::expected<void, StoreError> record_last_sync(StoreConnection& conn, std::string_view job_id);
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> job_remote_root_id(StoreConnection& conn,
                                                                                       std::string_view job_id);
[[nodiscard]] std::expected<bool, StoreError> has_remote_root(StoreConnection& conn, std::string_view job_id);
// Whether a job row of this id exists.
[[nodiscard]] std::expected<bool, StoreError> job_exists(StoreConnection& conn, std::string_view job_id);
// The job's folder; QueryReturnedNoRows without a row.
[[nodiscard]] std::expected<std::string, StoreError> job_local_path(StoreConnection& conn, std::string_view job_id);
// The server folder the job is bound to; QueryReturnedNoRows without a row
// and InvalidColumnType while the job is unbound (job_remote_root_id reads
// both as none).
[[nodiscard]] std::expected<std::string, StoreError> bound_remote_root_id(StoreConnection& conn,
                                                                          std::string_view job_id);
// The public id of the device the job belongs to; QueryReturnedNoRows when
// the job or its device has no row.
[[nodiscard]] std::expected<std::string, StoreError> job_device_public_id(StoreConnection& conn,
                                                                          std::string_view job_id);
// Stores the last server cursor the job has taken in whole, with the time.
// A cursor above the signed 64-bit range fails with ToSqlConversionFailure.
[[nodiscard]] std::expected<void, StoreError> record_sync_cursor(StoreConnection& conn, std::string_view job_id,
                                                                 std::uint64_t cursor);
// Sorted, without duplicates; a job without a row or a binding fails the
// whole call with QueryReturnedNoRows.
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> remote_root_ids_of_jobs(
    StoreConnection& conn, std::span<const std::string> job_ids);
[[nodiscard]] std::expected<void, StoreError> set_job_remote_root(StoreConnection& conn, std::string_view job_id,
                                                                  std::string_view remote_root_id);
[[nodiscard]] std::expected<bool, StoreError> is_first_baseline_pending(StoreConnection& conn, std::string_view job_id);
[[nodiscard]] std::expected<void, StoreError> mark_first_baseline_complete(StoreConnection& conn,
                                                                           std::string_view job_id);

// Devices.
[[nodiscard]] std::expected<void, StoreError> upsert_device(StoreConnection& conn, const DeviceRecord& device);
// Whether a devices row of this id exists.
[[nodiscard]] std::expected<bool, StoreError> device_exists(StoreConnection& conn, std::string_view device_id);
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> get_server_device_id(StoreConnection& conn,
                                                                                         std::string_view device_id);
[[nodiscard]] std::expected<void, StoreError> set_server_device_id(StoreConnection& conn, std::string_view device_id,
                                                                   std::string_view server_device_id);

// Removes the job and every row that names it, in one transaction: nodes,
// operations, cursors, conflicts, caches, baseline protection, the recorded
// error, transfer totals, partitions, and the rows of the two-way tables and
// deletion requests where those tables exist. Removing a child job gives its
// folder back to the parent. An id without a row succeeds.
[[nodiscard]] std::expected<void, StoreError> delete_job(StoreConnection& conn, std::string_view job_id);

struct ImportCounts {
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  bool operator==(const ImportCounts&) const = default;
};

// Imports folder settings of a previous profile as new jobs of this device in
// status needs_binding; folders whose path key or root id is already known
// are skipped, and a folder whose server folder name another job has (or an
// earlier folder of the import) refuses the import with kServerNameTakenText.
// Nothing is written unless every folder is valid and the whole import
// commits.
[[nodiscard]] std::expected<ImportCounts, StoreCheckError> import_profile_jobs(
    StoreConnection& conn, std::span<const profile_settings::ProfilePreviewFolder> folders);

}  // namespace tervox::store
