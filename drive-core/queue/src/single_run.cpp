/*
 * Runs a single job once, without the queue's runner, and answers how many files or actions went
 * through. The call first reads the secrets, makes sure the queue does not hold the job and checks
 * the remote folder's binding; nothing is transferred before that. Then the job's mode picks the
 * road: SyncVersions goes to the two-way run, every other mode to an upload loop on a store
 * connection of its own. A failed step ends the call with its error, except for the closing
 * activity record.
 */
#include "tervox/queue/single_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "tervox/executor/upload_executor.h"
#include "tervox/foundation/expected.h"
#include "tervox/runtime/store_lock.h"
#include "tervox/store/uploads.h"
#include "tervox/sync_engine/job_gate.h"
#include "tervox/transport/backup_drive_api.h"
#include "tervox/transport/drive_api.h"
#include "two_way_road.h"

namespace tervox::queue {
namespace {

// Refuses while folder settings change or a queue runs or holds the job.
std::expected<void, std::string> check_queue_allows(const QueueApp& app, std::string_view job_id) {
  runtime::SyncRuntime& rt = *app.runtime;
  if (rt.maintenance.load()) return std::unexpected(std::string(kMaintenanceText));
  auto locked = rt.state.lock();
  if (!locked) return std::unexpected(std::string(kQueueUnavailableText));
  const runtime::SyncRuntimeState& s = **locked;
  const bool queued = std::ranges::find(s.queued_job_ids, job_id) != s.queued_job_ids.end();
  // The ids count only while the queue runs, so ones left from an ended run block nothing. With
  // "a" current and "b" queued, a running queue refuses "a" and "b" but lets "c" pass.
  if (s.running && (s.current_job_id == job_id || queued)) return std::unexpected(std::string(kJobInQueueText));
  return {};
}

struct BoundJob {
  store::SyncJob job;
  std::string root_id;
};

}  // namespace

std::expected<void, transport::DriveApiError> report_sync_cycle_activity(std::string_view root_name,
                                                                         std::uint64_t count,
                                                                         transport::DriveClient client) {
  const std::string message = fmt::format("Синхронизация папки «{}»: передано файлов {}", root_name, count);
  // The value of a successful post is dropped; only its error reaches the caller.
  TERVOX_TRY(transport::post_activity(client, std::nullopt, std::nullopt, "sync_cycle", "success", message));
  return {};
}

std::expected<std::uint64_t, SingleRunError> run_archive_queue(const QueueApp& app, std::string_view job_id) {
  auto session = secrets::current_session(*app.secrets);
  if (!session) return std::unexpected(session.error());
  auto key = secrets::current_master_key(*app.secrets);
  if (!key) return std::unexpected(key.error());
  TERVOX_TRY(check_queue_allows(app, job_id));

  auto job = TERVOX_TRY(runtime::with_store(
      *app.app->store, [&](store::StoreConnection& c) -> std::expected<store::SyncJob, SingleRunError> {
        auto loaded = TERVOX_TRY(store::load_job(c, job_id));
        // An unknown id is answered here, before the binding check, so the user gets this text and
        // not a binding error.
        if (!loaded) return std::unexpected(std::string("Задание не найдено"));
        TERVOX_TRY(store::ensure_job_bound(c, job_id));
        return std::move(*loaded);
      }));
  const std::string session_text(session->view());
  auto client = TERVOX_TRY(transport::new_api_client(app.service.base_url, session_text, app.service.client_settings));
  TERVOX_TRY(transport::ensure_protocol(client));
  // The lookup takes a list of jobs; with one id in it, the front of the answer is this job's
  // root.
  const std::vector<std::string> ids{std::string(job_id)};
  const std::string root_id = TERVOX_TRY(runtime::with_store(
      *app.app->store, [&](store::StoreConnection& c) -> std::expected<std::string, SingleRunError> {
        auto roots = store::remote_root_ids_of_jobs(c, ids);
        // "No rows" becomes an empty list, so both ways of having no server folder end in the same
        // advice below; other store errors are passed on as they are.
        if (!roots && roots.error().is(store::StoreErrorKind::QueryReturnedNoRows)) roots.emplace();
        if (!roots) return std::unexpected(std::move(roots).error());
        if (roots->empty()) return std::unexpected(std::string("Сначала подготовьте серверную папку"));
        return roots->front();
      }));
  TERVOX_TRY(transport::verify_remote_binding(client, root_id, job.remote_root_name, app.app->device_public_id,
                                              job.local_path, job.mode));

  // Stays empty when no master key is stored, which is not an error here. The two-way request
  // keeps a pointer to this variable, so it has to outlive the run.
  std::optional<sync_engine::MasterKeyBytes> key_copy;
  if (*key) {
    key_copy.emplace();
    std::ranges::copy((*key)->span(), key_copy->begin());
  }
  if (job.mode == store::SyncMode::SyncVersions) {
    // The stop check always answers false, so this run cannot be stopped through it, and the empty
    // progress callback makes the road choose its quiet variant.
    sync_engine::TwoWayRequest request{
        app.app->database_path(), &job, &app.service, session_text, &key_copy, app.app->data_dir / "two-way",
        [] { return false; },     {}};
    const auto outcome = TERVOX_TRY(internal::two_way_road()(request));
    // Open conflicts turn the whole run into an error even if files were moved: with 3 uploads and
    // 1 conflict the caller gets the text, not the 3.
    if (outcome.conflicts > 0) {
      return std::unexpected(std::string("Требуется решение: выбор версии или подтверждение удаления"));
    }
    // Counts actions, not just transfers: 2 uploaded, 1 downloaded, 0 moved and 1 deleted give 4.
    // This road returns before the activity record at the end.
    return outcome.uploaded + outcome.downloaded + outcome.moved + outcome.deleted;
  }

  // Scanning and uploading use a connection of this call, so the shared
  // store is free for other commands meanwhile.
  auto conn = TERVOX_TRY(store::open_store_connection(app.app->database_path()));
  TERVOX_TRY(executor::renew_local_failures(conn, job_id));
  TERVOX_TRY(sync_engine::job_gate(conn, job_id));
  auto storage =
      TERVOX_TRY(transport::new_storage_client(app.service.base_url, session_text, app.service.client_settings));
  const executor::ExecutorContext context{
      app.app->data_dir / "staging", storage,
      key_copy ? std::optional<tervox_file::MasterKeyView>(tervox_file::MasterKeyView(*key_copy)) : std::nullopt};
  std::uint64_t count = 0;
  for (;;) {
    // Each true answer is counted as one upload and false ends the loop, so three uploads take
    // four calls and leave a count of 3. An error leaves the function at once.
    if (!TERVOX_TRY(executor::run_upload(conn, context, job_id))) break;
    ++count;
  }
  // The loop ending does not prove that everything was confirmed, so the store is asked too; a
  // single open upload makes the call fail and the count is not returned.
  const auto open = TERVOX_TRY(store::count_open_uploads(conn, job_id));
  if (open > 0) return std::unexpected(std::string("Есть неподтверждённые загрузки. Синхронизация не завершена"));

  // Read again after the uploads, so the record goes out with the session stored now and not with
  // the copy taken at the start.
  auto activity_session = secrets::secret_by_name(*app.secrets, "session");
  if (!activity_session) return std::unexpected(activity_session.error());
  if (auto drive =
          transport::new_drive_client(app.service.base_url, activity_session->view(), app.service.client_settings)) {
    // The count is the answer; a lost activity record only leaves the
    // service's history without this cycle.
    (void)report_sync_cycle_activity(job.remote_root_name, count, std::move(*drive));
  }
  return count;
}

}  // namespace tervox::queue
