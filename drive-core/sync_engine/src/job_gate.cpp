/*
 * Turns the scan of a job's source folder into stored results and a job status. Both
 * record_scan_and_set_status overloads and job_gate end in record, which loads the job, commits
 * the scan, gives the resulting counts to deletion_policy and sets the status from its answer.
 * job_gate also makes the scan itself and marks the job Offline when the folder can't be read.
 * Every failure leaves as a JobError, whose text() gives the message for the user.
 */
#include "tervox/sync_engine/job_gate.h"

#include <fmt/format.h>

#include "tervox/foundation/expected.h"
#include "tervox/scanner/scanner.h"
#include "tervox/store/partitions.h"
#include "tervox/store/scans.h"
#include "tervox/tervox_file/texts.h"

namespace tervox::sync_engine {
namespace {

JobError store_failure(store::StoreError e) { return JobError(JobStoreFailure{std::move(e)}); }

std::expected<void, JobError> set_status(store::StoreConnection& conn, std::string_view job_id,
                                         store::SyncJobStatus status) {
  auto r = store::set_job_status(conn, job_id, status);
  if (!r) return std::unexpected(store_failure(std::move(r).error()));
  return {};
}

// The store answers on two levels: an outer error when the read failed, and an empty optional when
// there is no such job. They become JobStoreFailure and JobNotFound, so callers get a plain
// SyncJob.
std::expected<store::SyncJob, JobError> load(store::StoreConnection& conn, std::string_view job_id) {
  auto job = store::load_job(conn, job_id);
  if (!job) return std::unexpected(store_failure(std::move(job).error()));
  if (!*job) return std::unexpected(JobError(JobNotFound{}));
  return std::move(**job);
}

std::expected<ScanOutcome, JobError> record(store::StoreConnection& conn, std::string_view job_id,
                                            const scanner::ScanResult& scan,
                                            const scanner::ScanCommitProgress& progress) {
  // Loaded before the commit, so an unknown job id ends here with nothing recorded. The mode is
  // needed below for the deletion policy.
  const store::SyncJob job = TERVOX_TRY(load(conn, job_id));
  auto stats = store::commit_scan_results(conn, job_id, scan, progress);
  if (!stats) return std::unexpected(store_failure(std::move(stats).error()));
  ScanOutcome outcome;
  // The policy works on the counts the commit returned, so it can't be asked before the scan is
  // stored. A pause therefore does not undo the recording.
  outcome.pause_reason = deletion_policy({stats->known_files, stats->missing_files, job.mode, stats->first_baseline});
  TERVOX_TRY(
      set_status(conn, job_id,
                 outcome.pause_reason ? store::SyncJobStatus::PausedNeedsReview : store::SyncJobStatus::Synchronizing));
  outcome.current_files = stats->current_files;
  outcome.changed_files = stats->changed_files;
  outcome.missing_files = stats->missing_files;
  outcome.queued_uploads = stats->queued_uploads;
  outcome.skipped_names = scan.skipped_names;
  if (scan.skipped_names > 0)
    outcome.skipped_text = scanner::skipped_names_text(scan.skipped_names, scan.skipped_example);
  return outcome;
}

}  // namespace

std::string JobError::text() const {
  struct Texts {
    std::string operator()(const JobNotFound&) const { return "Задание синхронизации не найдено"; }
    std::string operator()(const JobSourceUnavailable& e) const {
      return fmt::format("Исходная папка недоступна: {}", e.error.text());
    }
    std::string operator()(const JobStoreFailure& e) const {
      return std::string(tervox_file::kStoreErrorPrefix) + e.error.text();
    }
  };
  return std::visit(Texts{}, v_);
}

// Returns the reason to pause the job, or nothing when it may go on. In SyncVersions and
// FullBackup a single missing file is enough; the mass test only changes the wording. Mirror
// pauses on mass loss alone, and Archive or a first baseline does not pause at all.
std::optional<std::string> deletion_policy(const DeletionPolicyInput& in) {
  if (in.first_baseline || in.missing_files == 0 || in.mode == store::SyncMode::Archive) return std::nullopt;
  // At least a quarter of at least 20 known files vanished; no overflow for
  // missing <= known, and a count above known cannot occur but is treated alike.
  const bool mass = in.missing_files >= 20 && in.known_files >= 20 &&
                    (in.missing_files >= in.known_files || in.missing_files * 4 >= in.known_files);
  // The count of missing files must itself reach 20. With 80 known files, 20 missing is mass loss
  // (20 * 4 = 80), with 81 known it is not, and 19 missing of 20 known is not either.
  if (mass) return std::string(kMassDeletionReason);
  switch (in.mode) {
    case store::SyncMode::SyncVersions:
      return std::string(kSyncVersionsReason);
    case store::SyncMode::FullBackup:
      return std::string(kFullBackupReason);
    case store::SyncMode::Mirror:
    case store::SyncMode::Archive:
      return std::nullopt;
  }
  return std::nullopt;
}

std::expected<ScanOutcome, JobError> record_scan_and_set_status(store::StoreConnection& conn, std::string_view job_id,
                                                                const scanner::ScanResult& scan) {
  return record(conn, job_id, scan, {});
}

std::expected<ScanOutcome, JobError> record_scan_and_set_status(store::StoreConnection& conn, std::string_view job_id,
                                                                const scanner::ScanResult& scan,
                                                                runtime::ReportThrottle& throttle,
                                                                const runtime::AppHandle& app) {
  // One is added so that position 0 is reported as the first file. The path is copied into a
  // string because the callback gets only a view.
  return record(conn, job_id, scan, [&](std::uint64_t position, std::string_view path) {
    runtime::report_phase_progress(
        app, runtime::progress::ScanRecordingProgress{&throttle, position + 1, std::string(path)});
  });
}

std::expected<ScanOutcome, JobError> job_gate(store::StoreConnection& conn, std::string_view job_id) {
  const store::SyncJob job = TERVOX_TRY(load(conn, job_id));
  auto partitions = store::list_partition_paths(conn, job_id);
  if (!partitions) return std::unexpected(store_failure(std::move(partitions).error()));
  auto scan = scanner::scan_root(job.local_path, *partitions);
  if (!scan) {
    // The status is written before the scan error is returned. If that write fails, the caller
    // gets the store error instead.
    TERVOX_TRY(set_status(conn, job_id, store::SyncJobStatus::Offline));
    return std::unexpected(JobError(JobSourceUnavailable{std::move(scan).error()}));
  }
  return record(conn, job_id, *scan, {});
}

}  // namespace tervox::sync_engine
