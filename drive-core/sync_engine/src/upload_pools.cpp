#include "tervox/sync_engine/upload_pools.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "tervox/foundation/expected.h"
#include "tervox/retry/retry.h"
#include "tervox/runtime/queue_observer.h"
#include "tervox/scanner/scanner.h"
#include "tervox/store/jobs.h"
#include "tervox/store/scans.h"
#include "tervox/store/uploads.h"

namespace tervox::sync_engine {
namespace {

using namespace std::chrono_literals;
namespace progress = runtime::progress;

constexpr auto kIdlePoll = 100ms;
constexpr auto kFailurePause = 250ms;

std::filesystem::path database_of(const std::filesystem::path& data_dir) { return data_dir / "drive.sqlite"; }

bool queue_says_stop(const runtime::AppHandle& app) {
  return app.runtime->stop_requested.load() || !app.runtime->control.wait_while_paused();
}

UploadFailure store_failure(store::StoreError e) {
  std::string text = e.text();
  return UploadFailure{std::move(text), std::move(e)};
}

// Counts consecutive failures with the same text.
class RepeatCounter {
 public:
  // Answers how many times in a row `text` has now failed.
  std::uint32_t note(const std::string& text) {
    if (text != last_) {
      last_ = text;
      count_ = 0;
    }
    return ++count_;
  }
  void reset() {
    last_.clear();
    count_ = 0;
  }

 private:
  std::string last_;
  std::uint32_t count_ = 0;
};

// Settles one claimed task after `upload`.
std::expected<void, UploadFailure> upload_one(store::StoreConnection& conn, const TaskUpload& upload,
                                              const store::UploadTask& task) {
  auto receipt = upload(task);
  if (!receipt) {
    std::string text = receipt.error().text();
    if (auto r = store::mark_operation_retryable(conn, task.id, text); !r) {
      return std::unexpected(store_failure(std::move(r).error()));
    }
    return std::unexpected(UploadFailure{std::move(text), std::nullopt});
  }
  if (auto r = store::complete_upload(conn, task.id, receipt->remote_file_id, receipt->remote_revision,
                                      receipt->content_hash);
      !r) {
    return std::unexpected(store_failure(std::move(r).error()));
  }
  return {};
}

// Counts the recorded batches that hold a file for the resumable staging
// worker: only such a batch can give that worker something new to claim
// while the walk goes on (its own failures it claims again at once, and
// whatever is left goes to the job workers after the walk). Claiming without
// one would search the whole waiting queue for nothing, again and again
// while a large folder is walked.
using LargeBatches = std::atomic<std::uint64_t>;

// Records the walk's batches on a thread of its own while the walk lists the
// next one: at 100,000 unchanged files the recording was a quarter of the
// walking thread's time. One batch is recorded at a time, in the walk's order,
// and the walk is never more than one batch ahead: a batch is handed over
// only once the one before it is recorded, so a stop or a pause seen then
// still keeps every later batch out of the store.
class BatchRecorder {
 public:
  using Record = std::function<std::expected<void, IoError>(std::vector<scanner::ScanEntry>)>;

  explicit BatchRecorder(Record record) : record_(std::move(record)), thread_([this] { run(); }) {}
  BatchRecorder(const BatchRecorder&) = delete;
  ~BatchRecorder() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    changed_.notify_all();
    // The jthread joins here, after the batch under way, if any, is recorded.
  }

  // Waits until the batch handed over before is recorded: its failure, if
  // it failed (no later batch is recorded then).
  std::expected<void, IoError> settle() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !pending_; });
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

  // Hands a batch over; call once settle() has answered well.
  void hand_over(std::vector<scanner::ScanEntry> batch) {
    {
      std::lock_guard lock(mu_);
      pending_ = std::move(batch);
    }
    changed_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return pending_ || closed_; });
      if (!pending_) return;
      std::vector<scanner::ScanEntry> batch = std::move(*pending_);
      lock.unlock();
      std::expected<void, IoError> recorded;
      try {
        recorded = record_(std::move(batch));
      } catch (const std::exception& e) {
        recorded = std::unexpected(IoError(IoErrorKind::Other, e.what()));
      }
      lock.lock();
      if (!recorded) failure_ = std::move(recorded).error();
      pending_.reset();
      changed_.notify_all();
    }
  }

  const Record record_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<std::vector<scanner::ScanEntry>> pending_;  // guarded by mu_
  std::optional<IoError> failure_;                          // guarded by mu_
  bool closed_ = false;                                     // guarded by mu_
  std::jthread thread_;                                     // last: started once the rest is built
};

class ScanPassVisitor final : public scanner::ScanVisitor {
 public:
  ScanPassVisitor(const ScanPassInput& in, std::expected<store::StoreConnection, store::StoreError>& conn,
                  LargeBatches& large_batches)
      : in_(in),
        conn_(conn),
        large_batches_(large_batches),
        recorder_([this](std::vector<scanner::ScanEntry> entries) { return record(std::move(entries)); }) {}

  std::expected<void, IoError> on_file(const scanner::ScanEntry& entry) override {
    if (in_.protected_paths.contains(entry.relative_path)) return {};
    if (in_.held_back && in_.held_back(entry.relative_path)) return {};
    batch_.push_back(entry);
    if (batch_.size() >= kScanBatchSize) return hand_over_batch();
    return {};
  }

  std::expected<void, IoError> on_step(std::uint64_t entries, std::uint64_t bytes, std::string_view path) override {
    if (queue_says_stop(in_.app)) return stopped();
    if (in_.last_report == nullptr || in_.last_report->take()) {
      runtime::report_phase_progress(in_.app, progress::WalkProgress{entries, bytes, std::string(path)});
    }
    return {};
  }

  // Hands the batch listed so far to the recorder, once the one before is
  // recorded and no stop came meanwhile.
  std::expected<void, IoError> hand_over_batch() {
    TERVOX_TRY(recorder_.settle());
    if (queue_says_stop(in_.app)) return stopped();
    recorder_.hand_over(std::exchange(batch_, {}));
    return {};
  }

  // The last batch, recorded before the walk's result is taken.
  std::expected<void, IoError> finish() {
    if (!batch_.empty()) TERVOX_TRY(hand_over_batch());
    return recorder_.settle();
  }

 private:
  static std::unexpected<IoError> stopped() {
    return std::unexpected(IoError(IoErrorKind::Interrupted, std::string(kScanStoppedText)));
  }

  // On the recorder's thread.
  std::expected<void, IoError> record(std::vector<scanner::ScanEntry> entries) {
    scanner::ScanResult batch;
    batch.root = in_.root;
    batch.entries = std::move(entries);
    for (const auto& e : batch.entries) batch.total_bytes += e.byte_size;
    if (!conn_) return std::unexpected(IoError(IoErrorKind::Other, conn_.error().text()));
    if (auto r = store::record_observed_files(*conn_, in_.job_id, batch); !r) {
      return std::unexpected(IoError(IoErrorKind::Other, r.error().text()));
    }
    if (std::ranges::any_of(
            batch.entries, [](const scanner::ScanEntry& e) { return e.byte_size > store::kResumableThresholdBytes; })) {
      large_batches_.fetch_add(1);
    }
    if (in_.on_batch_recorded) in_.on_batch_recorded(batch.entries.size());
    return {};
  }

  const ScanPassInput& in_;
  std::expected<store::StoreConnection, store::StoreError>& conn_;
  LargeBatches& large_batches_;
  std::vector<scanner::ScanEntry> batch_;
  BatchRecorder recorder_;  // last: its thread uses the members above
};

// The staging workers' observer: passes events on while the scan runs; once
// it is done ends every retry wait at once, so the job workers take over.
// The batch worker's request under way is finished, not given up: the service
// may have stored the batch already, and a batch given up on would go out
// again whole from a job worker (the user's stop and pause still reach it
// through the inner observer). A large upload stops at its next check: its
// session keeps the chunks the service has, and the job worker that takes it
// over sends only the rest.
retry::RetryObserver staging_observer(const runtime::AppHandle& app, std::atomic<bool>* scan_done,
                                      bool finishes_request) {
  retry::RetryObserver inner = runtime::boxed_transfer_callback(app);
  return retry::make_retry_observer([inner, scan_done, finishes_request](const retry::RetryStatus& status) {
    if (!scan_done->load()) return (*inner)(status);
    if (finishes_request && std::holds_alternative<retry::RetryIdle>(status)) return (*inner)(status);
    (*inner)(retry::RetryIdle{});
    return false;
  });
}

// Waits one idle poll, or less once the scan is done: the job's workers take
// over then, and a rerun that finds nothing to send should not wait out the poll.
void idle_wait(const ScanPassInput& in) {
  constexpr int kSlices = 10;
  for (int i = 0; i < kSlices && !in.scan_done->load(); ++i) in.clock->sleep_for(kIdlePoll / kSlices);
}

void staging_worker(const ScanPassInput& in, bool batches, const LargeBatches& large_batches) {
  retry::RetryObserverGuard observer(staging_observer(in.app, in.scan_done, batches));
  auto conn = store::open_store_connection(database_of(in.data_dir));
  if (!conn) return;
  auto root_id = store::job_remote_root_id(*conn, in.job_id);
  if (!root_id || !*root_id) return;
  auto executor = in.executors();
  if (!executor) return;
  RepeatCounter repeats;
  // Whether the last claim found nothing, and the count of large batches then.
  bool found_nothing = false;
  std::uint64_t found_nothing_at = 0;
  while (!in.scan_done->load()) {
    if (queue_says_stop(in.app)) break;
    if (batches) {
      auto n = executor->upload_small_batch(*conn, in.job_id, **root_id);
      if (n && *n > 0) {
        repeats.reset();
        runtime::report_phase_progress(in.app, progress::ScanPassBatch{*n});
        continue;
      }
      if (n) {
        idle_wait(in);
        continue;
      }
      if (repeats.note(n.error().text) >= kRepeatedFailureLimit) break;
    } else {
      const std::uint64_t large_now = large_batches.load();
      if (found_nothing && found_nothing_at == large_now) {
        idle_wait(in);
        continue;
      }
      auto done = executor->run_large_upload(*conn, in.job_id);
      found_nothing = done && !*done;
      found_nothing_at = large_now;
      if (done && *done) {
        repeats.reset();
        runtime::report_phase_progress(in.app, progress::ScanPassUpload{});
        continue;
      }
      if (done) {
        idle_wait(in);
        continue;
      }
      if (repeats.note(done.error().text) >= kRepeatedFailureLimit) break;
    }
    in.clock->sleep_for(kFailurePause);
  }
}

void append_error(const UploadPhaseInput& in, std::string text) {
  in.worker_errors->lock_ignoring_poison()->push_back(std::move(text));
}

void record_failure(const UploadPhaseInput& in, store::StoreConnection& conn, const std::string& text) {
  append_error(in, text);
  if (auto recorded = store::set_job_error(conn, in.job_id, text); !recorded) append_error(in, recorded.error().text());
}

void job_worker_loop(const UploadPhaseInput& in, int index) {
  auto conn = store::open_store_connection(database_of(in.data_dir));
  if (!conn) return append_error(in, conn.error().text());
  auto root_id = store::job_remote_root_id(*conn, in.job_id);
  if (!root_id) return append_error(in, root_id.error().text());
  if (!*root_id) return append_error(in, std::string(kMissingRemoteRootText));
  auto executor = in.executors();
  if (!executor) return append_error(in, executor.error().text());
  RepeatCounter repeats;
  std::uint32_t busy_in_a_row = 0;
  for (;;) {
    if (queue_says_stop(in.app)) return;
    std::expected<std::uint64_t, UploadFailure> step;
    if (index == 0) {
      step = executor->upload_small_batch(*conn, in.job_id, **root_id);
    } else {
      auto done = executor->run_large_upload(*conn, in.job_id);
      if (done) {
        step = *done ? 1 : 0;
      } else {
        step = std::unexpected(std::move(done).error());
      }
    }
    if (step) {
      if (*step == 0) return;
      busy_in_a_row = 0;
      repeats.reset();
      const std::uint64_t total = in.uploaded_count->fetch_add(*step) + *step;
      runtime::report_phase_progress(in.app, progress::UploadStep{*step, total, in.job_name});
      continue;
    }
    const UploadFailure& failure = step.error();
    if (failure.stopped) continue;  // the loop's own check ends it
    if (failure.is_busy() && ++busy_in_a_row < kBusyAttemptLimit) {
      in.clock->sleep_for(kFailurePause);
      continue;
    }
    busy_in_a_row = 0;
    record_failure(in, *conn, failure.text);
    if (repeats.note(failure.text) >= kRepeatedFailureLimit) return;
    in.clock->sleep_for(kFailurePause);
  }
}

void job_worker(const UploadPhaseInput& in, int index) {
  {
    retry::RetryObserverGuard observer(runtime::boxed_transfer_callback(in.app));
    try {
      job_worker_loop(in, index);
    } catch (const std::exception& e) {
      append_error(in, e.what());
    }
  }
  runtime::report_phase_progress(in.app, progress::UploadWorkerLeft{});
}

}  // namespace

WorkerExecutor claiming_executor(TaskUpload upload) {
  WorkerExecutor ex;
  ex.upload_small_batch = [upload](store::StoreConnection& conn, std::string_view job_id,
                                   std::string_view) -> std::expected<std::uint64_t, UploadFailure> {
    auto tasks = store::claim_upload_batch(conn, job_id, kSmallBatchCount, kSmallBatchBytes);
    if (!tasks) return std::unexpected(store_failure(std::move(tasks).error()));
    // A failure is charged to its own task; the others still go.
    std::uint64_t uploaded = 0;
    std::optional<UploadFailure> first_failure;
    for (std::size_t i = 0; i < tasks->size(); ++i) {
      auto r = upload_one(conn, upload, (*tasks)[i]);
      if (r) {
        ++uploaded;
        continue;
      }
      if (r.error().store) {
        // The store itself failed: the tasks not yet tried go back uncounted.
        for (std::size_t j = i + 1; j < tasks->size(); ++j) {
          if (auto released = store::release_claimed_upload(conn, (*tasks)[j].id); !released) {
            return std::unexpected(store_failure(std::move(released).error()));
          }
        }
        return std::unexpected(std::move(r).error());
      }
      if (!first_failure) first_failure = std::move(r).error();
    }
    if (uploaded == 0 && first_failure) return std::unexpected(std::move(*first_failure));
    return uploaded;
  };
  ex.run_large_upload = [upload](store::StoreConnection& conn,
                                 std::string_view job_id) -> std::expected<bool, UploadFailure> {
    auto task = store::claim_next_resumable_upload(conn, job_id);
    if (!task) return std::unexpected(store_failure(std::move(task).error()));
    if (!*task) return false;
    TERVOX_TRY(upload_one(conn, upload, **task));
    return true;
  };
  return ex;
}

namespace {

// The staging workers of one scan pass. However the pass ends (a walk that
// fails or throws, a thread that cannot start), `scan_done` is set before the
// workers are awaited, since they run until it is.
class StagingWorkers {
 public:
  explicit StagingWorkers(std::atomic<bool>* scan_done) : scan_done_(scan_done) {}
  StagingWorkers(const StagingWorkers&) = delete;
  ~StagingWorkers() {
    scan_done_->store(true);
    threads_.clear();  // joins
  }

  void start(const ScanPassInput& in, bool batches, const LargeBatches& large_batches) {
    threads_.emplace_back([&in, batches, &large_batches] {
      try {
        staging_worker(in, batches, large_batches);
      } catch (const std::exception&) {
        // A staging worker records nothing; the job workers meet the cause.
      }
    });
  }

 private:
  std::atomic<bool>* scan_done_;
  std::vector<std::jthread> threads_;
};

std::expected<scanner::ScanResult, IoError> walk_and_record(const ScanPassInput& in, LargeBatches& large_batches) {
  auto conn = store::open_walk_recording_connection(database_of(in.data_dir));
  ScanPassVisitor visitor(in, conn, large_batches);
  auto result = scanner::scan_root_cancellable(in.root, in.partitions, visitor);
  // A walk that failed leaves its last batch out; the batch under way is
  // recorded all the same before the visitor is gone.
  if (result) TERVOX_TRY(visitor.finish());
  return result;
}

}  // namespace

std::expected<scanner::ScanResult, IoError> staging_worker_pool(const ScanPassInput& in) {
  std::expected<scanner::ScanResult, IoError> result = std::unexpected(IoError(IoErrorKind::Other, ""));
  try {
    LargeBatches large_batches{0};  // outlives the workers, which are joined first
    StagingWorkers workers(in.scan_done);
    workers.start(in, true, large_batches);
    workers.start(in, false, large_batches);
    result = walk_and_record(in, large_batches);
  } catch (const std::exception& e) {
    result = std::unexpected(IoError(IoErrorKind::Other, e.what()));
  }
  if (result && result->skipped_names > 0) {
    runtime::report_phase_progress(
        in.app, progress::NamesSkipped{in.root_name, result->skipped_names, result->skipped_example});
  }
  return result;
}

void job_worker_pool(const UploadPhaseInput& in) {
  try {
    std::vector<std::jthread> workers;
    for (int index = 0; index < 4; ++index) workers.emplace_back([&in, index] { job_worker(in, index); });
  } catch (const std::exception& e) {
    // The workers that started were awaited; they take the whole queue.
    append_error(in, e.what());
  }
}

}  // namespace tervox::sync_engine
