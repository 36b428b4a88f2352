#pragma once
// Every progress report of the sync threads reaches the queue record through
// `report_phase_progress`: it applies one update under the state lock and
// keeps the "waiting_connection" overlay in place while a network call waits
// to be retried. A poisoned state lock drops the update; it never fails the
// caller.

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "tervox/platform/clock.h"
#include "tervox/runtime/sync_runtime.h"

namespace tervox::runtime {

inline constexpr std::string_view kWaitingFallbackText = "Ожидаем восстановления связи; очередь сохранена";

// The instant of a pass's last report. Starts one second in the past so the
// first report of a pass goes out at once; `take` answers whether 200 ms have
// passed and, when so, stores now. Safe to share between threads.
class ReportThrottle {
 public:
  explicit ReportThrottle(platform::Clock& clock = platform::system_clock());
  [[nodiscard]] bool take();
  // Answers whether a report is due without storing anything.
  bool due() const;
  void mark();

 private:
  platform::Clock& clock_;
  std::atomic<platform::Clock::Duration::rep> last_;
};

namespace progress {
// Sequence runner.
struct JobFinished {};
struct JobFailed {
  std::string job_id;
  bool stopped = false;
  std::string error;
};
struct JobLeft {};
// Start-all worker.
struct StartAllFailure {
  std::string text;
};
// Job runner.
struct Preparing {
  std::string job_id;
  std::string root_name;
};
struct TwoWayReconciling {
  std::string root_name;
};
struct TwoWaySummary {
  std::string root_name;
  std::uint64_t uploaded = 0, downloaded = 0, moved = 0, deleted = 0, conflicts = 0;
};
struct Scanning {
  std::string root_name;
};
struct ScanTotals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
// The scan left out names that are not valid UTF-8.
struct NamesSkipped {
  std::string root_name;
  std::uint64_t count = 0;
  std::string example;
};
// First-baseline reconciliation.
struct BaselineReconciling {
  std::string root_name;
};
struct ServerVerification {
  std::string root_name;
  nlohmann::json record;  // "files_total", "files_completed", "bytes_checked"
};
struct FingerprintCheckStart {
  std::uint64_t count = 0;
};
struct FingerprintCheckStep {
  std::uint64_t index = 0;
  std::string path;
};
struct ServerListing {
  std::string root_name;
};
struct Indexing {
  std::string root_name;
  std::uint64_t files = 0;
};
struct Deleting {
  std::string root_name;
  std::uint64_t count = 0;
};
struct Syncing {
  std::uint64_t processed = 0;
  std::uint64_t pending_count = 0;
  std::uint64_t pending_bytes = 0;
  std::uint64_t completed_bytes = 0;
  std::string root_name;
};
struct WorkerCount {
  std::uint64_t n = 0;
};
struct WorkersEnded {};
// Upload workers.
struct UploadStep {
  std::uint64_t n = 0;
  std::uint64_t completed = 0;  // the workers' shared count after adding n
  std::string root_name;
};
struct UploadWorkerLeft {};
struct ScanPassUpload {};
struct ScanPassBatch {
  std::uint64_t n = 0;
};
// High-rate reporters; the callers of WalkProgress and HashingProgress keep
// to one report per 200 ms themselves.
struct WalkProgress {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::string path;
};
struct HashingProgress {
  std::uint64_t bytes = 0;
  std::string path;
};
// Throttles itself through `throttle`.
struct ScanRecordingProgress {
  ReportThrottle* throttle = nullptr;
  std::uint64_t recorded = 0;
  std::string path;
};
}  // namespace progress

using PhaseUpdate =
    std::variant<progress::JobFinished, progress::JobFailed, progress::JobLeft, progress::StartAllFailure,
                 progress::Preparing, progress::TwoWayReconciling, progress::TwoWaySummary, progress::Scanning,
                 progress::ScanTotals, progress::NamesSkipped, progress::BaselineReconciling,
                 progress::ServerVerification, progress::FingerprintCheckStart, progress::FingerprintCheckStep,
                 progress::ServerListing, progress::Indexing, progress::Deleting, progress::Syncing,
                 progress::WorkerCount, progress::WorkersEnded, progress::UploadStep, progress::UploadWorkerLeft,
                 progress::ScanPassUpload, progress::ScanPassBatch, progress::WalkProgress, progress::HashingProgress,
                 progress::ScanRecordingProgress>;

void report_phase_progress(const AppHandle& app, PhaseUpdate update);

// Applies `update` to a locked state, then the overlay. For callers that
// already hold the state lock (the two-way progress callback).
void apply_phase_update(SyncRuntimeState& state, const PhaseUpdate& update);
// While threads wait, a status change moves into `resume_status` and the
// status shows "waiting_connection" with `waiting_text` (or the fallback).
void apply_waiting_overlay(SyncRuntimeState& state, const std::optional<std::string>& waiting_text);

}  // namespace tervox::runtime
