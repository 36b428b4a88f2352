/*
 * Covers the life of a folder job in the local store, from creation through priority changes and
 * status to deletion, passing lower-level errors on as `JobsError`. The commands open with the
 * store lock or reach it after checks that need no store, then keep it to the end. In `add_job`
 * the last path component becomes the root name, which must pass the transport layer's naming rule
 * and be free among the jobs before the single write.
 */
#include "tervox/jobs/job_lifecycle.h"

#include "command_support.h"
#include "tervox/foundation/expected.h"
#include "tervox/foundation/timestamps.h"
#include "tervox/foundation/unicode.h"
#include "tervox/profile_settings/job_folder.h"
#include "tervox/runtime/folder_settings_guard.h"
#include "tervox/store/jobs.h"
#include "tervox/store/uploads.h"
#include "tervox/transport/drive_api.h"

namespace tervox::jobs {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

// Both slash kinds separate components on every platform. A path without a separator is its own
// name: "Photos" gives "Photos", and "docs/.." is refused because its last component is "..".
std::expected<std::string, JobsError> folder_display_name(std::string_view path) {
  while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  std::size_t start = path.size();
  while (start > 0 && !is_separator(path[start - 1])) --start;
  const std::string_view name = path.substr(start);
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) {
    return std::unexpected(std::string(kNoFolderNameText));
  }
  return std::string(name);
}

// Must run under the same store lock as the insert that follows; otherwise another job could take
// the folder or the name in between.
std::expected<void, JobsError> check_new_job_place(store::StoreConnection& conn, std::string_view local_path,
                                                   std::string_view root_name) {
  if (TERVOX_TRY(store::job_overlapping_folder(conn, local_path))) {
    return std::unexpected(std::string(store::kNestedFolderText));
  }
  if (TERVOX_TRY(store::job_with_root_name(conn, root_name))) {
    return std::unexpected(std::string(store::kServerNameTakenText));
  }
  return {};
}

std::expected<AddJobResult, JobsError> add_job(app_state::AppState& app, const AddJobRequest& request) {
  auto mode = store::parse_sync_mode(request.mode);
  if (!mode) return std::unexpected(std::string(kUnknownSyncModeText));
  auto encryption = store::parse_encryption_mode(request.encryption);
  if (!encryption) return std::unexpected(std::string(kUnknownEncryptionText));
  if (!profile_settings::is_usable_job_folder(request.local_path)) {
    return std::unexpected(profile_settings::unusable_folder_text(request.local_path));
  }

  auto store = TERVOX_TRY(app_state::lock_store(app));
  auto existing = TERVOX_TRY(store::find_job_by_path(*store, request.device_id, request.local_path));
  // An existing job is a success, not an error; `created` false tells the caller that the
  // request's mode and encryption were not applied.
  if (existing) return AddJobResult{std::move(*existing), false};

  // Upserting on an id that names another folder's job would carry that
  // job's file index, baseline and server binding over to this folder.
  auto same_id = TERVOX_TRY(store::load_job(*store, request.id));
  if (same_id) return std::unexpected(std::string(kJobIdTakenText));
  // Asked only for a new job, so an unknown device is refused before any row naming it is written.
  const bool device_known = TERVOX_TRY(store::device_exists(*store, request.device_id));
  if (!device_known) return std::unexpected(std::string(kUnknownDeviceText));

  std::string name = TERVOX_TRY(folder_display_name(request.local_path));
  // `provision_sync_job` later sends this stored name to the service, so a name that breaks the
  // server folder rule is stopped before the job exists.
  TERVOX_TRY(transport::check_server_folder_name(name));
  TERVOX_TRY(check_new_job_place(*store, request.local_path, name));
  TERVOX_TRY(store::upsert_job(*store, store::SyncJob{request.id, request.device_id, request.local_path,
                                                      std::move(name), utc_timestamp_now(), *encryption, *mode}));
  return AddJobResult{request.id, true};
}

std::expected<void, JobsError> set_job_priority(app_state::AppState& app, std::string_view job_id,
                                                std::string_view priority) {
  auto store = TERVOX_TRY(app_state::lock_store(app));
  // The priority text goes to the store as given; nothing here parses it.
  TERVOX_TRY(store::update_job_priority(*store, job_id, priority));
  return {};
}

std::expected<void, JobsError> delete_sync_job(app_state::AppState& app, runtime::SyncRuntime& runtime,
                                               std::string_view job_id) {
  // The order is guard, idle check, store lock. The guard outlives the delete, so another holder
  // of it cannot change folder settings between the check and the removal.
  auto guard = TERVOX_TRY(acquire_folder_settings_guard(runtime));
  TERVOX_TRY(ensure_queue_idle(runtime));
  auto store = TERVOX_TRY(app_state::lock_store(app));
  TERVOX_TRY(store::delete_job(*store, job_id));
  return {};
}

std::expected<JobStatus, JobsError> job_status(app_state::AppState& app, std::string_view job_id) {
  auto store = TERVOX_TRY(app_state::lock_store(app));
  const auto pending = TERVOX_TRY(store::count_pending_operations(*store, job_id));
  return JobStatus{std::string(job_id), pending};
}

}  // namespace tervox::jobs
