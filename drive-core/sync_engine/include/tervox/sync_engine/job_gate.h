#pragma once
// The step before anything is deleted on the server: record a fresh scan of
// the job's folder and decide whether the files that vanished locally look
// like an ordinary change or like a mass deletion that needs the user.
//
// Job statuses written here: "synchronizing" (scan recorded, no objection),
// "paused_needs_review" (the policy gave a reason), "offline" (the folder
// could not be read; nothing is recorded). The recording marks vanished
// files deleted before the policy is asked, so the next scan does not count
// them again.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tervox/platform/io_error.h"
#include "tervox/runtime/phase_progress.h"
#include "tervox/scanner/scan_types.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"
#include "tervox/store/store_error.h"

namespace tervox::sync_engine {

inline constexpr std::string_view kMassDeletionReason =
    "Обнаружено аномальное массовое удаление; требуется подтверждение";
inline constexpr std::string_view kSyncVersionsReason = "Sync + Versions заблокирован до server revisions/cursor";
inline constexpr std::string_view kFullBackupReason = "Full Backup использует snapshot pipeline, а не folder delete";

struct JobNotFound {};
struct JobSourceUnavailable {
  IoError error;
};
struct JobStoreFailure {
  store::StoreError error;
};

class JobError {
 public:
  using Variant = std::variant<JobNotFound, JobSourceUnavailable, JobStoreFailure>;
  JobError(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit from a variant
  const Variant& variant() const { return v_; }
  std::string text() const;

 private:
  Variant v_;
};

struct DeletionPolicyInput {
  std::uint64_t known_files = 0;    // live nodes before the scan was recorded
  std::uint64_t missing_files = 0;  // live nodes the scan did not see
  store::SyncMode mode = store::SyncMode::Mirror;
  bool first_baseline = false;
};

// None: go on. Otherwise the reason to pause the job. Pure.
std::optional<std::string> deletion_policy(const DeletionPolicyInput& input);

struct ScanOutcome {
  std::optional<std::string> pause_reason;
  std::uint64_t current_files = 0;
  std::uint64_t changed_files = 0;
  std::uint64_t missing_files = 0;
  std::uint64_t queued_uploads = 0;
  // Names the scan left out (not valid UTF-8), with the text to show.
  std::uint64_t skipped_names = 0;
  std::optional<std::string> skipped_text;

  bool operator==(const ScanOutcome&) const = default;
};

[[nodiscard]] std::expected<ScanOutcome, JobError> record_scan_and_set_status(store::StoreConnection& conn,
                                                                              std::string_view job_id,
                                                                              const scanner::ScanResult& scan);
// The job runner's form: the recording reports its progress to the queue
// record at most every 200 ms through `throttle`.
[[nodiscard]] std::expected<ScanOutcome, JobError> record_scan_and_set_status(store::StoreConnection& conn,
                                                                              std::string_view job_id,
                                                                              const scanner::ScanResult& scan,
                                                                              runtime::ReportThrottle& throttle,
                                                                              const runtime::AppHandle& app);

// Loads the job, scans its folder without its partitions and records it.
[[nodiscard]] std::expected<ScanOutcome, JobError> job_gate(store::StoreConnection& conn, std::string_view job_id);

}  // namespace tervox::sync_engine
