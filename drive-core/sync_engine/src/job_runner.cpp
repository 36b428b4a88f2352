/*
 * Runs one sync job from loading it to its final status. run_sync_job builds a RunOfOneJob, whose
 * run() fills the members job_, client_, root_id_ and key_copy_ in that order and then takes the
 * two-way path for SyncVersions or the one-way path for the other modes. The one-way path scans,
 * drops unusable names, records the scan, carries out mirror deletions and uploads, and a pause or
 * an error at any step ends it there. Both paths mark the first baseline complete and record the
 * sync time only when the job ends as Ready.
 */
#include "tervox/sync_engine/job_runner.h"

#include <fmt/format.h>

#include <atomic>
#include <utility>
#include <vector>

#include "one_way_names.h"
#include "tervox/executor/upload_executor.h"
#include "tervox/foundation/expected.h"
#include "tervox/hash_cache/folder_sizes.h"
#include "tervox/retry/retry.h"
#include "tervox/runtime/phase_progress.h"
#include "tervox/runtime/queue_observer.h"
#include "tervox/store/file_nodes.h"
#include "tervox/store/partitions.h"
#include "tervox/store/scans.h"
#include "tervox/store/uploads.h"
#include "tervox/sync_engine/first_baseline.h"
#include "tervox/sync_engine/job_gate.h"
#include "tervox/sync_engine/mirror_deletions.h"
#include "tervox/sync_engine/service_executor.h"
#include "tervox/sync_engine/upload_pools.h"
#include "tervox/transport/drive_api.h"
#include "tervox/two_way/conflicts.h"
#include "tervox/two_way/state_store.h"

namespace tervox::sync_engine {
namespace {

namespace progress = runtime::progress;

// Busy wait of the run's scan connection.
constexpr int kScanConnectionBusyMs = 5000;

// The job's open conflicts and unapproved deletion requests, read through a
// connection of its own.
std::expected<std::uint64_t, two_way::TwoWayError> count_pending_decisions(const std::filesystem::path& database,
                                                                           std::string_view job_id) {
  auto conn = TERVOX_TRY(two_way::open_private_connection(database));
  const auto items = TERVOX_TRY(two_way::list_pending_items(conn, job_id));
  return items.size();
}

// Returns a view into the argument, so it is valid only as long as that text. Blank input gives an
// empty view; for "  ab " first is 2, the last kept index is 3 and the length is 2.
std::string_view trim_spaces(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Gives the scan a connection apart from the one behind with_store. If the timeout can't be set,
// the connection is closed and the error returned.
std::expected<store::StoreConnection, store::StoreError> open_scan_connection(const std::filesystem::path& path) {
  auto conn = TERVOX_TRY(store::StoreConnection::open(path.string()));
  TERVOX_TRY(conn.set_busy_timeout_ms(kScanConnectionBusyMs));
  return conn;
}

// The state of a single run. It borrows the context, app handle, session text and key from the
// caller, so it must not outlive the call that made it; the job id is copied.
class RunOfOneJob {
 public:
  RunOfOneJob(const JobRunContext& ctx, std::string_view session, const std::optional<MasterKeyBytes>& key,
              std::string_view job_id)
      : ctx_(ctx),
        app_(ctx.app),
        session_(session),
        key_(key),
        job_id_(job_id),
        stop_(runtime::make_stop_check(app_)) {}

  std::expected<void, SyncEngineError> run() {
    // The binding comes before the load, so that job_ reflects the row as it stands after this
    // call.
    TERVOX_TRY(with_store(app_, [&](store::StoreConnection& c) { return store::ensure_job_bound(c, job_id_); }));
    auto loaded = TERVOX_TRY(with_store(app_, [&](store::StoreConnection& c) { return store::load_job(c, job_id_); }));
    if (!loaded) return std::unexpected(std::string(kJobNotFoundText));
    job_ = std::move(*loaded);
    TERVOX_TRY(with_store(app_, [&](store::StoreConnection& c) {
      return store::set_job_status(c, job_id_, store::SyncJobStatus::Synchronizing);
    }));
    runtime::report_phase_progress(app_, progress::Preparing{job_.id, job_.remote_root_name});

    // client_ is optional because making it can fail. The later steps dereference it without a
    // check and rely on this line having run.
    client_.emplace(
        TERVOX_TRY(transport::new_api_client(ctx_.service.base_url, session_, ctx_.service.client_settings)));
    TERVOX_TRY(transport::ensure_protocol(*client_));
    if (trim_spaces(job_.remote_root_name).empty()) return std::unexpected(std::string(kNoServerNameText));
    // The row is read again after the exchange with the server, so that a name emptied in the
    // meantime stops the run with the setup message. Only the name is looked at; the run goes on
    // with the job_ loaded earlier.
    const auto again =
        TERVOX_TRY(with_store(app_, [&](store::StoreConnection& c) { return store::load_job(c, job_id_); }));
    if (again && again->remote_root_name.empty()) return std::unexpected(std::string(kNeedsSetupText));

    // Sets root_id_, which the verification below needs.
    TERVOX_TRY(bind_remote_root());
    // A key given by the caller wins over the context's reader. With neither, key_copy_ stays
    // empty, which run_one_way rejects for an encrypted job and run_two_way passes on as it is.
    if (key_) {
      key_copy_ = *key_;
    } else if (ctx_.read_master_key) {
      key_copy_ = TERVOX_TRY(ctx_.read_master_key());
    }
    const auto entry = TERVOX_TRY(transport::verify_remote_binding(*client_, root_id_, job_.remote_root_name,
                                                                   ctx_.device_public_id, job_.local_path, job_.mode));
    // This replaces the device id that bind_remote_root may have stored a moment ago with the one
    // the verification returned.
    TERVOX_TRY(with_store(
        app_, [&](store::StoreConnection& c) { return store::set_server_device_id(c, store::kLocalDeviceId, entry); }));

    if (job_.mode == store::SyncMode::SyncVersions) return run_two_way();
    return run_one_way();
  }

 private:
  // Creates the server folder only for a job that has no saved root. In both cases root_id_ is
  // then read back from the store, so a new and an old job continue from the same source.
  std::expected<void, SyncEngineError> bind_remote_root() {
    const bool bound =
        TERVOX_TRY(with_store(app_, [&](store::StoreConnection& c) { return store::has_remote_root(c, job_id_); }));
    if (!bound) {
      const transport::DeviceIdentity device{ctx_.device_public_id, kDeviceName, kDevicePlatform};
      const auto made = TERVOX_TRY(
          transport::bootstrap_remote_root(*client_, device, job_.local_path, job_.remote_root_name, job_.mode));
      TERVOX_TRY(with_store(app_, [&](store::StoreConnection& c) -> std::expected<void, store::StoreError> {
        TERVOX_TRY(store::set_job_remote_root(c, job_id_, made.root_id));
        return store::set_server_device_id(c, store::kLocalDeviceId, made.device_id);
      }));
    }
    const std::vector<std::string> ids{job_id_};
    const auto roots =
        TERVOX_TRY(with_store(app_, [&](store::StoreConnection& c) { return store::remote_root_ids_of_jobs(c, ids); }));
    if (roots.empty()) return std::unexpected(std::string(kSavedRootMissingText));
    // Only one job id was asked for, so the first root is the one wanted.
    root_id_ = roots.front();
    return {};
  }

  std::expected<void, SyncEngineError> run_two_way() {
    runtime::report_phase_progress(app_, progress::TwoWayReconciling{job_.remote_root_name});
    if (!ctx_.two_way) return std::unexpected(std::string(kTwoWayUnavailableText));
    // The progress callback captures this copy of the handle and not the object. The job and the
    // key, by contrast, are passed as pointers to members, which stay valid while the call below
    // runs.
    const runtime::AppHandle app = app_;
    TwoWayRequest request{ctx_.database_path(),
                          &job_,
                          &ctx_.service,
                          session_,
                          &key_copy_,
                          ctx_.two_way_dir(),
                          stop_,
                          [app](std::uint64_t done, std::uint64_t total, std::string_view path) {
                            on_two_way_progress(app, done, total, path);
                          }};
    const TwoWayOutcome outcome = TERVOX_TRY(ctx_.two_way(request));
    TERVOX_TRY(with_store(app_, [&](store::StoreConnection& c) -> std::expected<void, store::StoreError> {
      // One conflict is enough to withhold Ready: after 500 uploads and 1 conflict the status is
      // Conflict, and neither the baseline mark nor the sync time is written.
      if (outcome.conflicts > 0) {
        TERVOX_TRY(store::set_job_status(c, job_id_, store::SyncJobStatus::Conflict));
      } else {
        TERVOX_TRY(store::set_job_status(c, job_id_, store::SyncJobStatus::Ready));
        TERVOX_TRY(store::mark_first_baseline_complete(c, job_id_));
        TERVOX_TRY(store::record_last_sync(c, job_id_));
      }
      // Reported last in the callback, so the summary appears only after the status writes have
      // succeeded.
      runtime::report_phase_progress(
          app_, progress::TwoWaySummary{job_.remote_root_name, outcome.uploaded, outcome.downloaded, outcome.moved,
                                        outcome.deleted, outcome.conflicts});
      return {};
    }));
    return {};
  }

  std::expected<void, SyncEngineError> run_one_way() {
    // Checked before the scan, so an encrypted job without a key fails before any file is read or
    // staged.
    if (job_.encryption == store::EncryptionMode::Encrypted && !key_copy_) {
      return std::unexpected(std::string(kKeyRequiredText));
    }
    runtime::report_phase_progress(app_, progress::Scanning{job_.remote_root_name});
    runtime::ReportThrottle scan_clock;
    auto scan_conn = TERVOX_TRY(open_scan_connection(ctx_.database_path()));
    TERVOX_TRY(executor::renew_local_failures(scan_conn, job_id_));
    auto partitions = TERVOX_TRY(store::list_partition_paths(scan_conn, job_id_));

    // Must come before the scan pass, which takes the protected paths from it. Its manifest is
    // used again below for the reconciliation.
    const FirstBaseline baseline = TERVOX_TRY(protect_first_baseline(app_, *client_, job_));

    std::atomic<bool> scan_done{false};
    ScanPassInput pass;
    pass.scan_done = &scan_done;
    pass.app = app_;
    pass.data_dir = ctx_.data_dir;
    pass.job_id = job_id_;
    pass.root_name = job_.remote_root_name;
    pass.root = job_.local_path;
    // Kept in a member because mirror_deletions hands the same list to the deletion pass later in
    // the run.
    partitions_ = std::move(partitions);
    pass.partitions = partitions_;
    pass.last_report = &scan_clock;
    pass.protected_paths = baseline.protected_paths;
    pass.executors = executors();
    // FullBackup also takes this path but skips both name checks, the one during the walk and the
    // one in leave_out_names.
    const bool names_checked = job_.mode == store::SyncMode::Mirror || job_.mode == store::SyncMode::Archive;
    std::optional<internal::WalkNameGate> gate;
    if (names_checked) {
      gate.emplace(job_.local_path, TERVOX_TRY(store::list_live_file_paths(scan_conn, job_id_)));
      // The pass asks whether to hold a file back, so the gate's answer is inverted. The lambda
      // refers to the local gate, which lives until this method returns. The gate judges paths one
      // by one during the walk; leave_out_names decides over the finished scan.
      pass.held_back = [&gate](std::string_view path) { return !gate->admits(path); };
    }
    auto scanned = staging_worker_pool(pass);
    if (!scanned) return std::unexpected(fmt::format("Проверка папки: {}", scanned.error().text()));
    scanner::ScanResult scan = std::move(*scanned);
    // Must precede the folder sizes, the totals and the recording: it takes the files and their
    // bytes out of the scan, and all three would otherwise still count them.
    if (names_checked) TERVOX_TRY(leave_out_names(scan_conn, scan));
    TERVOX_TRY(hash_cache::rebuild_folder_sizes(scan_conn, job_id_, scan));
    runtime::report_phase_progress(app_, progress::ScanTotals{scan.entries.size(), scan.total_bytes});

    // While the first baseline is unfinished, the scan is reconciled with the server listing
    // before it is recorded. The mark is cleared only by a run that ends as Ready, so a stopped or
    // failed first run comes through here again.
    const bool pending = TERVOX_TRY(
        with_store(app_, [&](store::StoreConnection& c) { return store::is_first_baseline_pending(c, job_id_); }));
    if (pending) {
      ReconcileInput rec{&ctx_, &*client_, session_, &job_, &scan, &baseline.manifest, stop_, ctx_.clock};
      TERVOX_TRY(reconcile_first_baseline(rec));
    }

    runtime::report_phase_progress(app_, progress::Indexing{job_.remote_root_name, scan.entries.size()});
    runtime::ReportThrottle record_clock;
    const auto outcome =
        TERVOX_TRY(with_store(app_, [&](store::StoreConnection& c) -> std::expected<ScanOutcome, SyncEngineError> {
          return record_scan_and_set_status(c, job_id_, scan, record_clock, app_);
        }));
    // Needs the recorded scan, since it compares the requests with the files now marked deleted.
    // It stands before the pause check so that outdated requests go even when the job is paused.
    TERVOX_TRY(forget_moot_deletion_requests(app_, ctx_.database_path(), job_));
    if (outcome.pause_reason) {
      return std::unexpected(fmt::format("Синхронизация приостановлена: {}", *outcome.pause_reason));
    }

    // Deletions come before uploads, and an error in them ends the run with nothing uploaded by
    // the upload phase. A deletion that merely lacks approval is no error and does not hold the
    // uploads back.
    if (job_.mode == store::SyncMode::Mirror) TERVOX_TRY(mirror_deletions());
    return upload_and_finish(outcome);
  }

  // Takes the files the account's other devices could not hold out of the
  // scan and lists each among the job's pending items (the rows of earlier
  // runs whose files are back in the job go).
  std::expected<void, SyncEngineError> leave_out_names(store::StoreConnection& scan_conn, scanner::ScanResult& scan) {
    const auto recorded = TERVOX_TRY(store::list_live_file_paths(scan_conn, job_id_));
    const internal::LeftOut left_out = TERVOX_TRY(internal::leave_out(job_.local_path, scan, recorded));
    internal::remove_left_out(scan, left_out);
    auto conn = TERVOX_TRY(two_way::open_private_connection(ctx_.database_path()));
    // Called even when nothing was left out, because the same call removes the rows of files that
    // are back in the job.
    TERVOX_TRY(two_way::record_blocked_files(conn, job_id_, left_out.files));
    return {};
  }

  // The server listing is read only when the recorded scan left files marked
  // deleted: without them the deletion pass has no candidate, and a listing
  // of a large folder costs the service and this process more than the rest
  // of an unchanged run.
  std::expected<void, SyncEngineError> mirror_deletions() {
    const auto deleted =
        TERVOX_TRY(with_store(app_, [&](store::StoreConnection& c) { return store::list_deleted_paths(c, job_id_); }));
    if (deleted.empty()) return {};
    runtime::report_phase_progress(app_, progress::ServerListing{job_.remote_root_name});
    auto reply = TERVOX_TRY(transport::fetch_manifest(*client_, job_.encryption == store::EncryptionMode::Encrypted,
                                                      job_.remote_root_name));
    const std::vector<transport::ManifestItem> listing = std::move(reply.items);
    {
      // The approval callback refers to these two locals. They outlive it because the deletion
      // pass finishes inside this block.
      const std::filesystem::path db = ctx_.database_path();
      const std::string job_id = job_id_;
      MirrorDeletionInput del{
          &app_,
          &*client_,
          root_id_,
          &job_,
          listing,
          [&db, &job_id](std::string_view path, std::string_view fingerprint) -> std::expected<bool, SyncEngineError> {
            return TERVOX_TRY(two_way::request_trash_approval(db, job_id, path, fingerprint));
          },
          db,
          partitions_};
      return run_mirror_deletions(del);
    }
  }

  // Called once for the staging pass and once for the upload phase, each getting a factory of its
  // own. It reads key_copy_, so run() must have settled the key first.
  ExecutorFactory executors() const {
    return service_executor_factory(UploadEndpoint{ctx_.service, std::string(session_), ctx_.staging_dir(), key_copy_});
  }

  std::expected<void, SyncEngineError> upload_and_finish(const ScanOutcome& outcome) {
    struct Pending {
      std::uint64_t count = 0;
      store::TransferTotals totals;
    };
    // These numbers only feed the progress reports; the outcome is decided by a fresh count after
    // the workers have ended.
    const Pending pending =
        TERVOX_TRY(with_store(app_, [&](store::StoreConnection& c) -> std::expected<Pending, store::StoreError> {
          Pending p;
          p.count = TERVOX_TRY(store::count_pending_operations(c, job_id_));
          p.totals = TERVOX_TRY(store::get_transfer_totals(c, job_id_));
          return p;
        }));
    runtime::report_phase_progress(
        app_,
        progress::Syncing{outcome.current_files, pending.count, static_cast<std::uint64_t>(pending.totals.pending),
                          static_cast<std::uint64_t>(pending.totals.completed), job_.remote_root_name});
    runtime::report_phase_progress(app_, progress::WorkerCount{pending.count});

    // The workers write to these two locals through pointers, hence the atomic and the mutex. They
    // are read only after job_worker_pool has returned.
    std::atomic<std::uint64_t> uploaded{0};
    PoisonMutex<std::vector<std::string>> worker_errors;
    UploadPhaseInput phase;
    phase.app = app_;
    phase.data_dir = ctx_.data_dir;
    phase.job_id = job_id_;
    phase.job_name = job_.remote_root_name;
    phase.executors = executors();
    phase.uploaded_count = &uploaded;
    phase.worker_errors = &worker_errors;
    job_worker_pool(phase);
    runtime::report_phase_progress(app_, progress::WorkersEnded{});

    // A worker error fails the run here only if no file went up. With 0 uploads and 3 errors the
    // last error is returned; with 1 upload and 3 errors the run goes on, and the count of open
    // uploads below decides.
    if (uploaded.load() == 0) {
      auto errors = worker_errors.lock();
      if (!errors) return std::unexpected(std::string(kWorkerQueueText));
      if (!(*errors)->empty()) return std::unexpected((*errors)->back());
    }
    // Asked once and kept, so that the status and the returned message agree even if a stop
    // arrives in between.
    const bool stopped = stop_();
    const std::filesystem::path db = ctx_.database_path();
    std::optional<std::string> ending;
    TERVOX_TRY(with_store(app_, [&](store::StoreConnection& c) -> std::expected<void, SyncEngineError> {
      const std::uint64_t open = TERVOX_TRY(store::count_open_uploads(c, job_id_));
      // Open uploads are an error only in a run that was not stopped, since a stop naturally
      // leaves some behind. The message goes out through ending and not as an error of the
      // callback, so with_store sees a success after the status was written.
      if (open > 0 && !stopped) {
        TERVOX_TRY(store::set_job_status(c, job_id_, store::SyncJobStatus::Error));
        ending = fmt::format("Не подтверждено файлов: {}. Папка НЕ помечена готовой; откройте журнал ошибок.", open);
        return {};
      }
      const std::uint64_t decisions = TERVOX_TRY(count_pending_decisions(db, job_id_));
      // A stop outranks open decisions: a stopped run with 2 decisions is Stopped, an unstopped
      // one is Conflict. Conflict still returns success to the caller, whereas Stopped returns the
      // stop message.
      const store::SyncJobStatus status = stopped         ? store::SyncJobStatus::Stopped
                                          : decisions > 0 ? store::SyncJobStatus::Conflict
                                                          : store::SyncJobStatus::Ready;
      auto mark = [&]() -> std::expected<void, store::StoreError> {
        TERVOX_TRY(store::set_job_status(c, job_id_, status));
        if (status == store::SyncJobStatus::Ready) {
          TERVOX_TRY(store::mark_first_baseline_complete(c, job_id_));
          TERVOX_TRY(store::record_last_sync(c, job_id_));
        }
        return {};
      };
      TERVOX_TRY(mark());
      if (stopped) ending = std::string(kJobStoppedText);
      return {};
    }));
    if (ending) return std::unexpected(std::move(*ending));
    return {};
  }

  const JobRunContext& ctx_;
  const runtime::AppHandle& app_;
  std::string_view session_;
  const std::optional<MasterKeyBytes>& key_;
  std::string job_id_;
  StopCheck stop_;
  // Read once at the start. Status changes during the run go to the store only and do not show
  // here.
  store::SyncJob job_;
  std::optional<transport::ApiClient> client_;
  std::string root_id_;
  std::optional<MasterKeyBytes> key_copy_;
  std::vector<std::string> partitions_;
};

}  // namespace

// The entry point. The observer guard is created before the run and released after it, so it
// covers the retries of the whole job. An exception derived from std::exception becomes an error
// text, so the caller handles it like any other failure.
std::expected<void, SyncEngineError> run_sync_job(const JobRunContext& ctx, std::string_view session,
                                                  const std::optional<MasterKeyBytes>& master_key,
                                                  std::string_view job_id) {
  const retry::RetryObserverGuard observer(runtime::boxed_transfer_callback(ctx.app));
  try {
    return RunOfOneJob(ctx, session, master_key, job_id).run();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Внутренняя ошибка синхронизации: {}", e.what()));
  }
}

// Copies the two-way check's progress into the shared runtime state under its lock. If the lock
// can't be had, the update is dropped and the sync goes on.
void on_two_way_progress(const runtime::AppHandle& app, std::uint64_t completed, std::uint64_t total,
                         std::string_view path) {
  auto locked = app.runtime->state.lock();
  if (!locked) return;
  runtime::SyncRuntimeState& s = **locked;
  // Taken before the fields below are overwritten, because the overlay at the end needs the
  // waiting message as it was shown. It is empty when the status was not the waiting one.
  const std::optional<std::string> shown_before =
      s.status == runtime::kWaitingConnectionStatus ? std::optional<std::string>(s.message) : std::nullopt;
  s.check_completed = completed;
  s.check_total = total;
  s.check_path = std::string(path);
  // Equal counts with an empty path mean the check is over and the exchange begins. 10 of 10 with
  // a path still belongs to the check, while 0 of 0 with no path counts as its end.
  if (completed == total && path.empty()) {
    s.status = "syncing";
    s.message = std::string(kTwoWayExchangeText);
  }
  runtime::apply_waiting_overlay(s, shown_before);
}

}  // namespace tervox::sync_engine
