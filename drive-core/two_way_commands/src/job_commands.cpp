/*
 * Carries out commands on one job and reports each failure as plain text. The scan works on the
 * locked store of the app, the conflict and deletion commands pass the database path on to the
 * two-way functions, and the index reset opens a connection of its own under the folder-settings
 * guard. Each step ends the command at its first error; typed errors go through the converters
 * below.
 */
#include "tervox/two_way_commands/job_commands.h"

#include "tervox/foundation/expected.h"
#include "tervox/hash_cache/hash_cache.h"
#include "tervox/runtime/folder_settings_guard.h"
#include "tervox/store/jobs.h"
#include "tervox/sync_engine/job_gate.h"
#include "tervox/two_way/conflicts.h"

namespace tervox::two_way_commands {
namespace {

// Each converter turns one module's error into the string these commands return, in the form
// `TERVOX_TRY_MAP` takes as its second argument.
std::string store_text(const store::StoreError& e) { return e.text(); }
std::string two_way_text(const two_way::TwoWayError& e) { return e.text(); }
std::string job_text(const sync_engine::JobError& e) { return e.text(); }

}  // namespace

// The checks come before `job_gate`, so an unbound or two-way job is turned away before that call.
// The store stays locked until the summary is built.
std::expected<ScanSummary, std::string> scan_sync_job(app_state::AppState& app, std::string_view job_id) {
  auto store = TERVOX_TRY(app_state::lock_store(app));
  TERVOX_TRY(store::ensure_job_bound(*store, job_id));
  auto job = TERVOX_TRY_MAP(store::load_job(*store, job_id), store_text);
  // An absent job isn't refused here; it goes on to `job_gate`.
  if (job && job->mode == store::SyncMode::SyncVersions) return std::unexpected(std::string(kTwoWayScanRefusedText));
  auto outcome = TERVOX_TRY_MAP(sync_engine::job_gate(*store, job_id), job_text);
  return ScanSummary{outcome.current_files, outcome.changed_files, outcome.missing_files, outcome.queued_uploads,
                     std::move(outcome.pause_reason)};
}

std::expected<std::vector<two_way::SyncConflictItem>, std::string> sync_conflicts(app_state::AppState& app,
                                                                                 std::string_view job_id) {
  return TERVOX_TRY_MAP(two_way::list_pending(app.database_path(), job_id), two_way_text);
}

std::expected<void, std::string> resolve_sync_conflict(app_state::AppState& app, std::string_view job_id,
                                                       std::string_view path, std::string_view choice) {
  TERVOX_TRY_MAP(two_way::resolve_conflict(app.database_path(), job_id, path, choice), two_way_text);
  return {};
}

std::expected<void, std::string> confirm_sync_deletion(app_state::AppState& app, std::string_view job_id,
                                                       std::string_view path, std::string_view fingerprint,
                                                       bool approve) {
  // Approval and rejection take the same path; `approve` only passes the answer on.
  TERVOX_TRY_MAP(two_way::approve_deletion(app.database_path(), job_id, path, fingerprint, approve), two_way_text);
  return {};
}

// The guard is taken before the idle check. The other way round, a queue could start between the
// check and the reset.
std::expected<void, std::string> clear_content_index(app_state::AppState& app, runtime::SyncRuntime& runtime,
                                                     std::string_view job_id) {
  auto guard = TERVOX_TRY(acquire_folder_settings_guard(runtime));
  TERVOX_TRY(ensure_queue_idle(runtime));
  auto conn = TERVOX_TRY_MAP(store::StoreConnection::open(app.database_path().string()), store_text);
  TERVOX_TRY_MAP(conn.set_busy_timeout_ms(two_way::kPrivateBusyTimeoutMs), store_text);
  TERVOX_TRY_MAP(hash_cache::reset_verification(conn, job_id), store_text);
  return {};
}

}  // namespace tervox::two_way_commands
