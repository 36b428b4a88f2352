/*
 * Carries out each command as a chain of steps that stops at the first failure. An error keeps its
 * type on the way: the store's, the job gate's or the two-way state's becomes a `CommandError` as
 * it is, and the text is only made when a caller asks for it.
 */
#include "tervox/two_way_commands/job_maintenance.h"

#include "tervox/foundation/expected.h"
#include "tervox/hash_cache/hash_cache.h"
#include "tervox/runtime/folder_settings_guard.h"
#include "tervox/store/jobs.h"
#include "tervox/sync_engine/job_gate.h"
#include "tervox/two_way/conflicts.h"

namespace tervox::two_way_commands {
// `store` holds the lock until the function returns, so the job's mode can't change through the
// shared store between the check and `job_gate`.
std::expected<ScanSummary, CommandError> scan_sync_job(app_state::AppState& app, std::string_view job_id) {
  auto store = TERVOX_TRY(app_state::lock_store(app));
  TERVOX_TRY(store::ensure_job_bound(*store, job_id));
  auto job = TERVOX_TRY(store::load_job(*store, job_id));
  // The module's own refusal is a plain string, which converts to `CommandError` like the typed
  // errors do.
  if (job && job->mode == store::SyncMode::SyncVersions) return std::unexpected(std::string(kTwoWayScanRefusedText));
  auto outcome = TERVOX_TRY(sync_engine::job_gate(*store, job_id));
  return ScanSummary{outcome.current_files, outcome.changed_files, outcome.missing_files, outcome.queued_uploads,
                     std::move(outcome.pause_reason)};
}

std::expected<std::vector<two_way::SyncConflictItem>, CommandError> sync_conflicts(app_state::AppState& app,
                                                                                   std::string_view job_id) {
  return TERVOX_TRY(two_way::list_pending(app.database_path(), job_id));
}

// The choice isn't checked here; what `resolve_conflict` refuses comes back as its error.
std::expected<void, CommandError> resolve_sync_conflict(app_state::AppState& app, std::string_view job_id,
                                                        std::string_view path, std::string_view choice) {
  TERVOX_TRY(two_way::resolve_conflict(app.database_path(), job_id, path, choice));
  return {};
}

std::expected<void, CommandError> confirm_sync_deletion(app_state::AppState& app, std::string_view job_id,
                                                        std::string_view path, std::string_view fingerprint,
                                                        bool approve) {
  // The fingerprint goes along with the path, so that the answer is tied to the request the user
  // saw and not to a later one for the same path.
  TERVOX_TRY(two_way::approve_deletion(app.database_path(), job_id, path, fingerprint, approve));
  return {};
}

std::expected<void, CommandError> clear_content_index(app_state::AppState& app, runtime::SyncRuntime& runtime,
                                                      std::string_view job_id) {
  // Keep the guard in a named variable: a temporary would be released at the end of the statement,
  // before the idle check and the reset.
  auto guard = TERVOX_TRY(acquire_folder_settings_guard(runtime));
  TERVOX_TRY(ensure_queue_idle(runtime));
  auto conn = TERVOX_TRY(store::StoreConnection::open(app.database_path().string()));
  // Set before the reset, which may meet another connection's write lock; with a timeout it waits
  // for a while instead of failing at once.
  TERVOX_TRY(conn.set_busy_timeout_ms(two_way::kPrivateBusyTimeoutMs));
  TERVOX_TRY(hash_cache::reset_verification(conn, job_id));
  return {};
}

}  // namespace tervox::two_way_commands
