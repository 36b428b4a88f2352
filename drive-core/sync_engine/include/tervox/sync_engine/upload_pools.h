#pragma once
// The two pools of upload threads of a one-way job run, each started and
// awaited inside one call:
//
//   staging_worker_pool  the scan pass: the calling thread walks the job's
//                        folder and records what it finds every 256 files,
//                        while two staging workers already upload what those
//                        batches queued (one in batches of small files, one
//                        large file at a time). They end once the walk ends.
//   job_worker_pool      after the scan is recorded: four workers upload
//                        everything still pending (worker 0 in batches) and
//                        end when nothing is left to claim.
//
// Every thread opens its own store connection to "drive.sqlite" in the data
// directory and builds its own executor through `ExecutorFactory` (its own
// storage client and copy of the key). The queue's gate holds every loop
// while paused and ends it when stopped; an operation is never uploaded twice
// at once because every upload is claimed through the store first.
//
// A worker that meets the same failure again and again leaves after a
// bounded number of attempts instead of spinning: a job worker records it,
// a staging worker leaves it to the job workers. The batch worker goes on
// after a failure like the others: one bad file must not leave the small
// files of the job behind. The scan pass ends its staging workers on every
// way out of the walk, a failure or an exception included.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/foundation/poison_mutex.h"
#include "tervox/platform/clock.h"
#include "tervox/platform/io_error.h"
#include "tervox/runtime/phase_progress.h"
#include "tervox/scanner/scan_types.h"
#include "tervox/store/connection.h"
#include "tervox/store/store_error.h"
#include "tervox/store/uploads.h"
#include "tervox/sync_engine/errors.h"

namespace tervox::sync_engine {

inline constexpr std::string_view kScanStoppedText = "Проверка остановлена";
inline constexpr std::string_view kMissingRemoteRootText = "Missing remote root";
inline constexpr std::size_t kScanBatchSize = 256;
// Consecutive identical failures after which a worker gives up.
inline constexpr std::uint32_t kRepeatedFailureLimit = 5;
// Consecutive busy or locked databases after which a job worker gives up
// (each attempt has already waited for the store's busy timeout).
inline constexpr std::uint32_t kBusyAttemptLimit = 20;
// The batch claim of small files.
inline constexpr std::uint64_t kSmallBatchCount = 128;
inline constexpr std::uint64_t kSmallBatchBytes = 8388608;

// A failed upload step; `store` is set when the store failed.
struct UploadFailure {
  std::string text;
  std::optional<store::StoreError> store;
  // The user's stop: no failure of the job, nothing to record.
  bool stopped = false;
  // A store failure with a busy or locked database: worth waiting for.
  bool is_busy() const { return store && store->is_busy(); }
};

// What a worker uploads with, built on the worker's own thread.
struct WorkerExecutor {
  // Claims one batch of small files and uploads it; the files uploaded, 0
  // when nothing was claimable. A file that fails is charged alone and the
  // rest still go; a failure is returned when the batch sent nothing.
  std::function<std::expected<std::uint64_t, UploadFailure>(store::StoreConnection&, std::string_view job_id,
                                                            std::string_view remote_root_id)>
      upload_small_batch;
  // Claims one large (resumable) upload and runs it; false when nothing was
  // claimable.
  std::function<std::expected<bool, UploadFailure>(store::StoreConnection&, std::string_view job_id)> run_large_upload;
};

// Builds a worker's executor; an error is the failure (for example the
// storage client's), whose text the job worker records.
using ExecutorFactory = std::function<std::expected<WorkerExecutor, SyncEngineError>()>;

// What the service answered for one uploaded file.
struct UploadReceipt {
  std::string remote_file_id;
  std::uint64_t remote_revision = 0;
  std::string content_hash;
};
// Sends one claimed task; a failure leaves it retryable with the failure's text.
using TaskUpload = std::function<std::expected<UploadReceipt, SyncEngineError>(const store::UploadTask&)>;
// An executor that claims through the store (batches of up to 128 files and
// 8 MiB; large uploads one at a time), hands each claimed task to `upload`,
// and completes it or makes it retryable with the failure's text.
WorkerExecutor claiming_executor(TaskUpload upload);

struct ScanPassInput {
  std::atomic<bool>* scan_done = nullptr;
  runtime::AppHandle app;
  std::filesystem::path data_dir;
  std::string job_id;
  std::string root_name;  // the job's server folder name, for messages
  std::filesystem::path root;
  std::vector<std::string> partitions;
  // Shared with the job runner, which sets it one second in the past.
  runtime::ReportThrottle* last_report = nullptr;
  // Listed in the result but not recorded: the job runner handles them.
  std::set<std::string> protected_paths;
  // When set, called on the walking thread for each file: true leaves it
  // out of the walk's batches (listed in the result, not recorded), for the
  // job runner to decide once the walk is done.
  std::function<bool(std::string_view)> held_back;
  ExecutorFactory executors;
  platform::Clock* clock = &platform::system_clock();
  // Called after each batch was recorded, with its size, on the thread that
  // records the batches (one at a time, in the walk's order).
  std::function<void(std::size_t)> on_batch_recorded;
};

// The job's scan, or the walk's error ("Проверка остановлена" when stopped,
// the store's text when a batch could not be recorded). Batches recorded
// before a failure stay recorded.
[[nodiscard]] std::expected<scanner::ScanResult, IoError> staging_worker_pool(const ScanPassInput& in);

struct UploadPhaseInput {
  runtime::AppHandle app;
  std::filesystem::path data_dir;
  std::string job_id;
  std::string job_name;
  ExecutorFactory executors;
  std::atomic<std::uint64_t>* uploaded_count = nullptr;
  PoisonMutex<std::vector<std::string>>* worker_errors = nullptr;
  platform::Clock* clock = &platform::system_clock();
};

void job_worker_pool(const UploadPhaseInput& in);

}  // namespace tervox::sync_engine
