/*
 * Asks the service for a snapshot of the server roots bound to the chosen jobs. The session, the
 * server's device id and the roots are checked before the drive client is made, and the store lock
 * is held until the function returns.
 */
#include "tervox/jobs/snapshots.h"

#include "command_support.h"
#include "tervox/foundation/expected.h"
#include "tervox/store/jobs.h"
#include "tervox/transport/backup_drive_api.h"

namespace tervox::jobs {

std::expected<std::string, JobsError> create_snapshot(app_state::AppState& app, secrets::SecretState& secrets,
                                                      const account::AccountService& service,
                                                      const SnapshotRequest& request) {
  const std::string session = TERVOX_TRY(internal::session_text(secrets));
  auto store = TERVOX_TRY(app_state::lock_store(app));
  auto device_id = TERVOX_TRY(store::get_server_device_id(*store, store::kLocalDeviceId));
  if (!device_id) return std::unexpected(std::string(kNoServerDeviceText));
  // A failed lookup gets the same answer as an empty result; its own error text is not passed on.
  auto root_ids = store::remote_root_ids_of_jobs(*store, request.job_ids);
  // A snapshot of no folder is no snapshot.
  if (!root_ids || root_ids->empty()) return std::unexpected(std::string(kNoServerRootText));
  auto drive = TERVOX_TRY(internal::drive_client(service, session));
  return TERVOX_TRY(transport::post_snapshot(drive, request.operation_id, *device_id, *root_ids, request.label));
}

}  // namespace tervox::jobs
