/*
 * Creates, prioritises, deletes and reports on folder jobs in the local store, with store errors
 * turned into plain text by `store_text`. Each command holds the store lock until it returns, so
 * the checks in `add_job` and the write that rests on them are one step to other lock holders.
 * `add_job` checks the request, looks for an existing job, derives a name, checks the place and
 * writes last. Deletion takes the folder settings guard and needs an idle queue before it locks
 * the store.
 */
#include "tervox/jobs/job_commands.h"

#include "command_support.h"
#include "tervox/foundation/expected.h"
#include "tervox/foundation/timestamps.h"
#include "tervox/foundation/unicode.h"
#include "tervox/profile_settings/job_folder.h"
#include "tervox/runtime/folder_settings_guard.h"
#include "tervox/store/jobs.h"
#include "tervox/store/uploads.h"

namespace tervox::jobs {

namespace {

using internal::store_text;

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::expected<std::string, std::string> folder_display_name(std::string_view path) {
  while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  // Scans back to the separator before the last component: "C:\Data\Photos\" loses its trailing
  // backslash and gives "Photos", while "/" is trimmed to nothing and ends up refused as empty.
  std::size_t start = path.size();
  while (start > 0 && !is_separator(path[start - 1])) --start;
  const std::string_view name = path.substr(start);
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) {
    return std::unexpected(std::string(kNoFolderNameText));
  }
  return std::string(name);
}

std::expected<void, std::string> check_new_job_place(store::StoreConnection& conn, std::string_view local_path,
                                                     std::string_view root_name) {
  // Overlap is tested before the name, so a folder that fails both is refused for the overlap. The
  // answer holds only while the caller keeps the store lock.
  if (TERVOX_TRY_MAP(store::job_overlapping_folder(conn, local_path), store_text)) {
    return std::unexpected(std::string(store::kNestedFolderText));
  }
  if (TERVOX_TRY_MAP(store::job_with_root_name(conn, root_name), store_text)) {
    return std::unexpected(std::string(store::kServerNameTakenText));
  }
  return {};
}

std::expected<AddJobResult, std::string> add_job(app_state::AppState& app, const AddJobRequest& request) {
  auto mode = store::parse_sync_mode(request.mode);
  if (!mode) return std::unexpected(std::string(kUnknownSyncModeText));
  auto encryption = store::parse_encryption_mode(request.encryption);
  if (!encryption) return std::unexpected(std::string(kUnknownEncryptionText));
  if (!profile_settings::is_usable_job_folder(request.local_path)) {
    return std::unexpected(profile_settings::unusable_folder_text(request.local_path));
  }

  // The checks above need no store, so a malformed request is refused without waiting for the
  // lock.
  auto store = TERVOX_TRY(app_state::lock_store(app));
  // Runs before the id and device checks so that repeating a request is harmless: a second call
  // for the same device and folder answers the saved job's id, even if `request.id` differs, and
  // leaves the saved mode and encryption alone.
  auto existing = TERVOX_TRY_MAP(store::find_job_by_path(*store, request.device_id, request.local_path), store_text);
  if (existing) return AddJobResult{std::move(*existing), false};

  // Upserting on an id that names another folder's job would carry that
  // job's file index, baseline and server binding over to this folder.
  auto same_id = TERVOX_TRY_MAP(store::load_job(*store, request.id), store_text);
  if (same_id) return std::unexpected(std::string(kJobIdTakenText));
  const bool device_known = TERVOX_TRY_MAP(store::device_exists(*store, request.device_id), store_text);
  if (!device_known) return std::unexpected(std::string(kUnknownDeviceText));

  std::string name = TERVOX_TRY(folder_display_name(request.local_path));
  TERVOX_TRY(check_new_job_place(*store, request.local_path, name));
  // The name stored here is the one just tested for uniqueness; it is moved only now, after its
  // last check.
  TERVOX_TRY_MAP(store::upsert_job(*store, store::SyncJob{request.id, request.device_id, request.local_path,
                                                          std::move(name), utc_timestamp_now(), *encryption, *mode}),
                 store_text);
  return AddJobResult{request.id, true};
}

std::expected<void, std::string> set_job_priority(app_state::AppState& app, std::string_view job_id,
                                                  std::string_view priority) {
  auto store = TERVOX_TRY(app_state::lock_store(app));
  TERVOX_TRY_MAP(store::update_job_priority(*store, job_id, priority), store_text);
  return {};
}

std::expected<void, std::string> delete_sync_job(app_state::AppState& app, runtime::SyncRuntime& runtime,
                                                 std::string_view job_id) {
  // Held until the delete is done, so the idle check below is made, and its result used, under one
  // guard.
  auto guard = TERVOX_TRY(acquire_folder_settings_guard(runtime));
  TERVOX_TRY(ensure_queue_idle(runtime));
  auto store = TERVOX_TRY(app_state::lock_store(app));
  TERVOX_TRY_MAP(store::delete_job(*store, job_id), store_text);
  return {};
}

std::expected<JobStatus, std::string> job_status(app_state::AppState& app, std::string_view job_id) {
  auto store = TERVOX_TRY(app_state::lock_store(app));
  const auto pending = TERVOX_TRY_MAP(store::count_pending_operations(*store, job_id), store_text);
  // The id is echoed back without loading the job, so this function itself does not refuse an
  // unknown one.
  return JobStatus{std::string(job_id), pending};
}

}  // namespace tervox::jobs
