/*
 * Changes the mode of a job and gives a job its server folder, keeping the local store in step
 * with the service. Both commands hold the store lock across their service calls and write to the
 * store only after those succeed, so a refused call leaves the saved job as it was. A job without
 * a server folder changes mode locally, while a bound one goes through `change_root_mode` first.
 */
#include "tervox/jobs/job_mode.h"

#include "command_support.h"
#include "tervox/foundation/expected.h"
#include "tervox/jobs/job_lifecycle.h"
#include "tervox/runtime/folder_settings_guard.h"
#include "tervox/store/jobs.h"
#include "tervox/transport/backup_drive_api.h"
#include "tervox/transport/drive_api.h"

namespace tervox::jobs {

namespace {

// The three service steps of a mode change of a bound job.
std::expected<void, JobsError> change_root_mode(const transport::ApiClient& client, const store::SyncJob& job,
                                                std::string_view root_id, std::string_view public_id,
                                                store::SyncMode mode) {
  // Only the mode varies between the checks. Going from mirror to archive, archive is tried first
  // and fails, mirror is confirmed, the change is sent, and archive is confirmed.
  auto verify = [&](store::SyncMode m) {
    return transport::verify_remote_binding(client, root_id, job.remote_root_name, public_id, job.local_path, m);
  };
  // The service may hold the new mode already, after an earlier call whose
  // local update failed; then only the store changes.
  if (verify(mode)) return {};
  // The failure of the first check is dropped, whatever its cause. Confirming the saved mode makes
  // an unreachable service or a binding that differs in more than the mode end here with its own
  // error, before anything is changed.
  TERVOX_TRY(verify(job.mode));
  TERVOX_TRY(transport::set_root_mode(client, root_id, job.mode, mode));
  // The store is updated only once the service confirms the new mode.
  TERVOX_TRY(verify(mode));
  return {};
}

}  // namespace

std::expected<void, JobsError> set_job_mode(app_state::AppState& app, secrets::SecretState& secrets,
                                            runtime::SyncRuntime& runtime, const account::AccountService& service,
                                            std::string_view job_id, std::string_view mode_text) {
  auto guard = TERVOX_TRY(acquire_folder_settings_guard(runtime));
  // A busy queue is reported before an unknown mode text, since parsing comes after this check.
  TERVOX_TRY(ensure_queue_idle(runtime, kQueueUnavailableText, kStopBeforeModeChangeText));
  auto mode = store::parse_sync_mode(mode_text);
  if (!mode) return std::unexpected(std::string(kUnknownModeText));

  auto store = TERVOX_TRY(app_state::lock_store(app));
  auto job = TERVOX_TRY(store::load_job(*store, job_id));
  if (!job) return std::unexpected(std::string(kFolderNotFoundText));
  auto root_id = TERVOX_TRY(store::job_remote_root_id(*store, job_id));
  if (root_id) {
    TERVOX_TRY(store::ensure_job_bound(*store, job_id));
    auto session = TERVOX_TRY(secrets::secret_by_name(secrets, secrets::kSessionEntry));
    auto client = TERVOX_TRY(internal::api_client(service, session.view()));
    TERVOX_TRY(change_root_mode(client, *job, *root_id, app.device_public_id, *mode));
  }
  // Writes the caller's text, not the parsed value; the parse above has already established that
  // it names a known mode.
  TERVOX_TRY(store::update_job_mode(*store, job_id, mode_text));
  return {};
}

std::expected<void, JobsError> provision_sync_job(app_state::AppState& app, secrets::SecretState& secrets,
                                                  const account::AccountService& service, std::string_view job_id) {
  const std::string session = TERVOX_TRY(internal::session_text(secrets));
  auto store = TERVOX_TRY(app_state::lock_store(app));
  auto job = TERVOX_TRY(store::load_job(*store, job_id));
  if (!job) return std::unexpected(std::string(kJobNotFoundText));
  TERVOX_TRY(store::ensure_job_bound(*store, job_id));
  // A job that already has a server folder is finished, so calling again does not ask the service
  // for another.
  if (TERVOX_TRY(store::job_remote_root_id(*store, job_id))) return {};

  auto client = TERVOX_TRY(internal::api_client(service, session));
  const transport::DeviceIdentity device{app.device_public_id, store::kDeviceName, store::kDevicePlatform};
  auto root =
      TERVOX_TRY(transport::bootstrap_remote_root(client, device, job->local_path, job->remote_root_name, job->mode));
  TERVOX_TRY(store::set_job_remote_root(*store, job_id, root.root_id));
  TERVOX_TRY(store::set_server_device_id(*store, store::kLocalDeviceId, root.device_id));

  auto fresh_session = TERVOX_TRY(secrets::secret_by_name(secrets, secrets::kSessionEntry));
  // By now the binding is saved, so a client that cannot be built costs only the activity entry
  // and not the result.
  if (auto drive = internal::drive_client(service, fresh_session.view())) {
    report_folder_connected(*drive, root.device_id, root.root_id);
  }
  return {};
}

// Both ids are plain string views and `post_activity` takes the root before the device, the
// reverse of the order here; a swap would still compile.
void report_folder_connected(const transport::DriveClient& client, std::string_view device_id,
                             std::string_view root_id) {
  // The connection is already stored; a lost activity entry only thins the
  // service's activity log.
  (void)transport::post_activity(client, root_id, device_id, "folder_connected", "success", kFolderConnectedMessage);
}

}  // namespace tervox::jobs
