/*
 * Runs one two-way reconciliation of a job on request and answers its counts without the uploads.
 * The session and key are read first, then the job and its server root, then the binding is
 * checked with the server, and only then does the run start; a failure at any step returns at
 * once.
 */
#include "tervox/two_way_commands/pull.h"

#include "tervox/foundation/expected.h"
#include "tervox/store/jobs.h"
#include "tervox/transport/drive_api.h"
#include "tervox/two_way_run/two_way_run.h"

namespace tervox::two_way_commands {
std::expected<PullResult, CommandError> pull_remote_changes(app_state::AppState& app, secrets::SecretState& secrets,
                                                            const account::AccountService& service,
                                                            std::string_view job_id) {
  const auto session = TERVOX_TRY(secrets::current_session(secrets));
  const auto key = TERVOX_TRY(secrets::current_master_key(secrets));

  store::SyncJob job;
  std::string root_id;
  {
    // The lock ends with this block: the run below opens its own connection to the same database,
    // and no network call is made while the lock is held.
    auto store = TERVOX_TRY(app_state::lock_store(app));
    TERVOX_TRY(store::ensure_job_bound(*store, job_id));
    auto loaded = TERVOX_TRY(store::load_job(*store, job_id));
    if (!loaded) return std::unexpected(std::string(kNoServerRootText));
    job = std::move(*loaded);
    if (job.mode != store::SyncMode::SyncVersions) return std::unexpected(std::string(kPullTwoWayOnlyText));
    auto bound = TERVOX_TRY(store::job_remote_root_id(*store, job_id));
    if (!bound) return std::unexpected(std::string(kNoServerRootText));
    root_id = std::move(*bound);
  }

  {
    auto client = TERVOX_TRY(transport::new_api_client(service.base_url, session.view(), service.client_settings));
    TERVOX_TRY(transport::verify_remote_binding(client, root_id, job.remote_root_name, app.device_public_id,
                                                job.local_path, job.mode));
  }
  std::optional<tervox_file::MasterKeyView> key_view;
  // The view borrows the bytes of `key`, which must therefore outlive the run.
  if (key) key_view = key->span();
  auto summary = TERVOX_TRY(two_way_run::two_way_run_quiet(
      app.database_path(), job, service.base_url, session.view(), key_view, app.data_dir / kTwoWayStateDirName,
      [] { return false; }, service.client_settings));
  // With 3 downloads, 1 move, 2 deletions and 5 uploads, `applied` is 6.
  return PullResult{summary.downloaded + summary.moved + summary.deleted, summary.conflicts, summary.cursor};
}

}  // namespace tervox::two_way_commands
