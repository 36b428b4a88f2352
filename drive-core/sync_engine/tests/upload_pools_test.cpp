#include "tervox/sync_engine/upload_pools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine_fixture.h"
#include "tervox/retry/retry.h"
#include "tervox/runtime/phase_progress.h"
#include "tervox/scanner/scanner.h"
#include "tervox/store/scans.h"

namespace tervox::sync_engine {
namespace {

using namespace std::chrono_literals;

// The plain executor of these tests: "uploads" a claimed task by counting it
// per path; `hook` runs before each upload on the uploading thread.
class CountingService {
 public:
  TaskUpload upload() {
    return [this](const store::UploadTask& task) -> std::expected<UploadReceipt, SyncEngineError> {
      if (hook) {
        auto r = hook(task);
        if (!r) return std::unexpected(r.error());
      }
      std::lock_guard lock(mu_);
      ++uploads_[task.relative_path];
      cv_.notify_all();
      return UploadReceipt{"remote-" + task.id, 1, "hash"};
    };
  }
  ExecutorFactory factory() {
    return [this]() -> std::expected<WorkerExecutor, SyncEngineError> { return claiming_executor(upload()); };
  }
  std::map<std::string, int> uploads() {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  bool wait_for_uploads(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::kHangDetector, [&] { return uploads_.size() >= n; });
  }
  std::function<std::expected<void, std::string>(const store::UploadTask&)> hook;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> uploads_;
};

class UploadPoolsTest : public testing::EngineTest {
 protected:
  void make_tree(int files) {
    for (int i = 0; i < files; ++i) write_file("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt", 10);
  }
  ScanPassInput scan_input() {
    ScanPassInput in;
    in.scan_done = &scan_done_;
    in.app = app_;
    in.data_dir = data_dir_;
    in.job_id = "job";
    in.root_name = "Docs";
    in.root = folder_;
    in.last_report = &throttle_;
    in.executors = service_.factory();
    in.on_batch_recorded = [this](std::size_t n) { batches_.push_back(n); };
    return in;
  }
  UploadPhaseInput upload_input() {
    UploadPhaseInput in;
    in.app = app_;
    in.data_dir = data_dir_;
    in.job_id = "job";
    in.job_name = "Docs";
    in.executors = service_.factory();
    in.uploaded_count = &uploaded_;
    in.worker_errors = &errors_;
    return in;
  }
  std::vector<std::string> errors() { return *errors_.lock_ignoring_poison(); }
  // Records the whole folder, as the job runner does after the scan pass.
  void commit_full_scan() {
    auto scan = scanner::scan_root(folder_, {});
    ASSERT_TRUE(scan);
    ASSERT_TRUE(store::commit_scan_results(*conn_, "job", *scan));
  }
  std::int64_t open_uploads() {
    return count("SELECT COUNT(*) FROM operations WHERE job_id = 'job' AND state IN ('pending','retryable','running')");
  }
  void expect_each_uploaded_once(std::size_t n) {
    auto uploads = service_.uploads();
    EXPECT_EQ(uploads.size(), n);
    for (const auto& [path, times] : uploads) EXPECT_EQ(times, 1) << path;
    EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE job_id = 'job' AND state = 'completed'"),
              static_cast<std::int64_t>(n));
  }

  std::atomic<bool> scan_done_{false};
  runtime::ReportThrottle throttle_;
  CountingService service_;
  std::vector<std::size_t> batches_;
  std::atomic<std::uint64_t> uploaded_{0};
  PoisonMutex<std::vector<std::string>> errors_;
};

TEST_F(UploadPoolsTest, ScanOf600FilesUploadsWhileTheWalkGoesOn) {
  make_tree(600);
  write_file("secret/keep.txt");
  ScanPassInput in = scan_input();
  in.protected_paths = {"secret/keep.txt"};
  // The walk waits after its first batch until that batch is being uploaded.
  bool uploaded_during_walk = false;
  in.on_batch_recorded = [&](std::size_t n) {
    batches_.push_back(n);
    if (batches_.size() == 1) uploaded_during_walk = service_.wait_for_uploads(1) && !scan_done_.load();
  };
  auto result = staging_worker_pool(in);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(uploaded_during_walk);
  EXPECT_EQ(result->entries.size(), 601u);
  EXPECT_EQ(batches_, (std::vector<std::size_t>{256, 256, 88}));
  EXPECT_TRUE(scan_done_.load());
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_nodes n WHERE n.relative_path = 'secret/keep.txt'"), 0);
  // The job workers upload whatever the staging workers left.
  job_worker_pool(upload_input());
  EXPECT_TRUE(errors().empty()) << errors().front();
  expect_each_uploaded_once(600);
  EXPECT_EQ(app_.runtime->state.lock_ignoring_poison()->uploaded_files, 600u);
}

TEST_F(UploadPoolsTest, StopDuringTheScanKeepsRecordedBatchesAndResumes) {
  make_tree(600);
  ScanPassInput in = scan_input();
  in.on_batch_recorded = [&](std::size_t n) {
    batches_.push_back(n);
    app_.runtime->control.stop();
  };
  auto stopped = staging_worker_pool(in);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), IoErrorKind::Interrupted);
  EXPECT_EQ(stopped.error().text(), "Проверка остановлена");
  EXPECT_EQ(batches_, std::vector<std::size_t>{256});
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE job_id = 'job'"), 256);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE state = 'running'"), 0);
  // The next run of the job finds the queue as it was left and completes it.
  app_.runtime->control.reset();
  scan_done_ = false;
  batches_.clear();
  auto again = staging_worker_pool(scan_input());
  ASSERT_TRUE(again) << again.error().text();
  commit_full_scan();
  job_worker_pool(upload_input());
  EXPECT_TRUE(errors().empty());
  expect_each_uploaded_once(600);
  EXPECT_EQ(open_uploads(), 0);
}

TEST_F(UploadPoolsTest, PauseDuringTheScanHoldsTheWalk) {
  make_tree(600);
  ScanPassInput in = scan_input();
  std::atomic<bool> paused_once{false};
  in.on_batch_recorded = [&](std::size_t n) {
    batches_.push_back(n);
    if (!paused_once.exchange(true)) app_.runtime->control.pause();
  };
  std::jthread resumer([&] {
    while (!paused_once.load()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    // The walk is held: no further batch while paused.
    EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE job_id = 'job'"), 256);
    app_.runtime->control.resume();
  });
  auto result = staging_worker_pool(in);
  resumer.join();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(batches_, (std::vector<std::size_t>{256, 256, 88}));
  job_worker_pool(upload_input());
  expect_each_uploaded_once(600);
}

// The walk lists the next batch while one is recorded, never more than one
// batch ahead; a batch the store refuses ends the walk with the store's text
// and no later batch is recorded.
TEST_F(UploadPoolsTest, TheWalkListsOnWhileABatchIsRecordedAndStopsAtAFailedOne) {
  make_tree(900);
  ScanPassInput in = scan_input();
  std::mutex mu;
  std::condition_variable listed_cv;
  std::size_t listed = 0;
  in.held_back = [&](std::string_view) {
    std::lock_guard lock(mu);
    ++listed;
    listed_cv.notify_all();
    return false;
  };
  std::size_t listed_at_first = 0;
  bool listed_on = false;
  in.on_batch_recorded = [&](std::size_t n) {
    batches_.push_back(n);
    if (batches_.size() != 1) return;
    {
      // The second batch fills while the first is still being recorded.
      std::unique_lock lock(mu);
      listed_on = listed_cv.wait_for(lock, testing::kHangDetector, [&] { return listed >= 2 * kScanBatchSize; });
      listed_at_first = listed;
    }
    // The store refuses the next recording.
    ASSERT_TRUE(conn_->execute_batch(
        "CREATE TRIGGER refuse_nodes BEFORE INSERT ON file_nodes BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  };
  auto result = staging_worker_pool(in);
  EXPECT_TRUE(listed_on);
  // Held at the hand-over of the second batch until the first was recorded.
  EXPECT_EQ(listed_at_first, 2 * kScanBatchSize);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().kind(), IoErrorKind::Interrupted);
  EXPECT_EQ(batches_, std::vector<std::size_t>{kScanBatchSize});
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_nodes"), static_cast<std::int64_t>(kScanBatchSize));
  EXPECT_TRUE(scan_done_.load());
}

// A staging worker's retry wait shows in the queue record while the walk
// goes on and ends at once when the walk is done.
TEST_F(UploadPoolsTest, StagingWaitsEndOnceTheScanIsDone) {
  make_tree(300);
  std::atomic<bool> waiting{false};
  std::atomic<bool> counted{false};
  std::atomic<int> answer_after_scan{-1};
  std::atomic<std::uint64_t> waits_after_scan{99};
  ScanPassInput in = scan_input();
  in.executors = [&]() -> std::expected<WorkerExecutor, SyncEngineError> {
    WorkerExecutor ex = claiming_executor(service_.upload());
    ex.run_large_upload = [&](store::StoreConnection&, std::string_view) -> std::expected<bool, UploadFailure> {
      if (waiting.exchange(true)) return false;
      const retry::RetryObserver observer = retry::current_retry_observer();
      EXPECT_TRUE((*observer)(retry::RetryWaiting{1, 5}));
      counted = true;
      const auto give_up = std::chrono::steady_clock::now() + testing::kHangDetector;
      while (!scan_done_.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
      answer_after_scan = (*observer)(retry::RetryWaiting{1, 4}) ? 1 : 0;
      waits_after_scan = app_.runtime->state.lock_ignoring_poison()->connection_waits;
      return false;
    };
    return ex;
  };
  std::string status_during_walk;
  in.on_batch_recorded = [&](std::size_t) {
    const auto give_up = std::chrono::steady_clock::now() + testing::kHangDetector;
    while (!counted.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
    if (status_during_walk.empty()) status_during_walk = app_.runtime->state.lock_ignoring_poison()->status;
  };
  auto result = staging_worker_pool(in);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(status_during_walk, "waiting_connection");
  EXPECT_EQ(answer_after_scan.load(), 0);
  EXPECT_EQ(waits_after_scan.load(), 0u);
  EXPECT_NE(app_.runtime->state.lock_ignoring_poison()->status, "waiting_connection");
}

// Once the walk is done the retry waits of both staging workers end at once
// and a large upload stops at its next check, but the batch worker's request
// under way goes on to its reply, which the service may already have made;
// the user's stop still ends it.
TEST_F(UploadPoolsTest, OnceTheScanIsDoneOnlyTheBatchUnderWayGoesOn) {
  make_tree(10);
  struct Answers {
    std::atomic<bool> asked{false};
    std::atomic<int> idle{-1};
    std::atomic<int> waiting{-1};
    std::atomic<int> idle_after_stop{-1};
  };
  Answers batch;
  Answers large;
  const auto answer_of = [](bool go_on) { return go_on ? 1 : 0; };
  const auto wait_until = [](const auto& done) {
    const auto give_up = std::chrono::steady_clock::now() + testing::kHangDetector;
    while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  };
  ScanPassInput in = scan_input();
  in.executors = [&]() -> std::expected<WorkerExecutor, SyncEngineError> {
    WorkerExecutor ex;
    ex.upload_small_batch = [&](store::StoreConnection&, std::string_view,
                                std::string_view) -> std::expected<std::uint64_t, UploadFailure> {
      if (batch.asked.exchange(true)) return 0;
      wait_until([&] { return scan_done_.load() && large.waiting.load() != -1; });
      const retry::RetryObserver observer = retry::current_retry_observer();
      batch.idle = answer_of((*observer)(retry::RetryIdle{}));
      batch.waiting = answer_of((*observer)(retry::RetryWaiting{1, 5}));
      app_.runtime->control.stop();
      batch.idle_after_stop = answer_of((*observer)(retry::RetryIdle{}));
      return 0;
    };
    ex.run_large_upload = [&](store::StoreConnection&, std::string_view) -> std::expected<bool, UploadFailure> {
      if (large.asked.exchange(true)) return false;
      wait_until([&] { return scan_done_.load(); });
      const retry::RetryObserver observer = retry::current_retry_observer();
      large.idle = answer_of((*observer)(retry::RetryIdle{}));
      large.waiting = answer_of((*observer)(retry::RetryWaiting{1, 5}));
      return false;
    };
    return ex;
  };
  // The walk's last batch, and so its end, waits until both workers are in
  // their first upload step.
  in.on_batch_recorded = [&](std::size_t) { wait_until([&] { return batch.asked.load() && large.asked.load(); }); };
  auto result = staging_worker_pool(in);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(batch.idle.load(), 1);
  EXPECT_EQ(batch.waiting.load(), 0);
  EXPECT_EQ(batch.idle_after_stop.load(), 0);
  EXPECT_EQ(large.idle.load(), 0);
  EXPECT_EQ(large.waiting.load(), 0);
}

// Half of the files are large (resumable); they go to workers 1 to 3.
void record_mixed(store::StoreConnection& conn, int files) {
  scanner::ScanResult scan;
  for (int i = 0; i < files; ++i) {
    const std::uint64_t size = i % 2 == 0 ? 100 : 2'000'000;
    scan.entries.push_back({"f" + std::to_string(1000 + i), size, 1});
    scan.total_bytes += size;
  }
  ASSERT_TRUE(store::commit_scan_results(conn, "job", scan));
}

TEST_F(UploadPoolsTest, FourWorkersUploadEverythingOnce) {
  record_mixed(*conn_, 300);
  runtime::report_phase_progress(app_, runtime::progress::Syncing{300, 300, 0, 0, "Docs"});
  runtime::report_phase_progress(app_, runtime::progress::WorkerCount{4});
  job_worker_pool(upload_input());
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(uploaded_.load(), 300u);
  expect_each_uploaded_once(300);
  auto state = app_.runtime->state.lock_ignoring_poison();
  EXPECT_EQ(state->current_job_completed_files, 300u);
  EXPECT_EQ(state->active_workers, 0u);
}

TEST_F(UploadPoolsTest, StopDuringUploadsLeavesTheQueueResumable) {
  record_mixed(*conn_, 200);
  std::atomic<int> calls{0};
  service_.hook = [&](const store::UploadTask&) -> std::expected<void, std::string> {
    if (++calls == 40) app_.runtime->control.stop();
    return {};
  };
  job_worker_pool(upload_input());
  EXPECT_TRUE(errors().empty());
  const auto first = service_.uploads().size();
  EXPECT_GE(first, 40u);
  EXPECT_LT(first, 200u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE state = 'running'"), 0);
  EXPECT_EQ(open_uploads(), static_cast<std::int64_t>(200 - first));
  app_.runtime->control.reset();
  job_worker_pool(upload_input());
  expect_each_uploaded_once(200);
}

TEST_F(UploadPoolsTest, PauseDuringUploadsHoldsEveryWorker) {
  record_mixed(*conn_, 200);
  std::atomic<int> calls{0};
  service_.hook = [&](const store::UploadTask&) -> std::expected<void, std::string> {
    if (++calls == 30) app_.runtime->control.pause();
    return {};
  };
  // Counts the upload steps that begin while the queue is paused: a worker
  // finishes the step in hand and may have passed its check just before the
  // pause, so at most one per worker.
  std::atomic<int> steps_while_paused{0};
  UploadPhaseInput in = upload_input();
  in.executors = [&]() -> std::expected<WorkerExecutor, SyncEngineError> {
    WorkerExecutor inner = claiming_executor(service_.upload());
    WorkerExecutor ex;
    ex.upload_small_batch = [&, inner](store::StoreConnection& c, std::string_view job, std::string_view root) {
      if (app_.runtime->control.is_paused()) ++steps_while_paused;
      return inner.upload_small_batch(c, job, root);
    };
    ex.run_large_upload = [&, inner](store::StoreConnection& c, std::string_view job) {
      if (app_.runtime->control.is_paused()) ++steps_while_paused;
      return inner.run_large_upload(c, job);
    };
    return ex;
  };
  std::jthread resumer([&] {
    while (!app_.runtime->control.is_paused()) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(steps_while_paused.load(), 4);
    EXPECT_LT(service_.uploads().size(), 200u);
    app_.runtime->control.resume();
  });
  job_worker_pool(in);
  resumer.join();
  expect_each_uploaded_once(200);
}

TEST_F(UploadPoolsTest, MissingRemoteRootFillsFourErrors) {
  ASSERT_TRUE(conn_->execute("UPDATE sync_jobs SET remote_root_id = NULL WHERE id = 'job'"));
  record_mixed(*conn_, 4);
  job_worker_pool(upload_input());
  EXPECT_EQ(errors(), std::vector<std::string>(4, "Missing remote root"));
  EXPECT_TRUE(service_.uploads().empty());
}

// One file that always fails is charged alone: every other file of its
// batches is uploaded, and the batch worker does not leave the small files
// behind after its first failure.
TEST_F(UploadPoolsTest, OneFailingFileLeavesEveryOtherFileUploaded) {
  scanner::ScanResult scan;
  for (int i = 0; i < 300; ++i) scan.entries.push_back({"f" + std::to_string(1000 + i), 100, 1});
  ASSERT_TRUE(store::commit_scan_results(*conn_, "job", scan));
  service_.hook = [](const store::UploadTask& task) -> std::expected<void, std::string> {
    if (task.relative_path == "f1007") return std::unexpected(std::string("unreadable"));
    return {};
  };
  platform::FakeClock clock;
  UploadPhaseInput in = upload_input();
  in.clock = &clock;
  job_worker_pool(in);
  EXPECT_EQ(service_.uploads().size(), 299u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE state = 'completed' AND retry_count = 0"), 299);
  EXPECT_EQ(count("SELECT retry_count FROM operations o JOIN file_nodes n ON n.id = o.file_node_id "
                  "WHERE n.relative_path = 'f1007'"),
            5);
  EXPECT_FALSE(errors().empty());
}

// However the walk ends, the staging workers are told that the scan is done
// and the pool returns: here the walk's thread throws.
TEST_F(UploadPoolsTest, WalkThatThrowsStillEndsTheStagingWorkers) {
  make_tree(300);
  ScanPassInput in = scan_input();
  in.on_batch_recorded = [](std::size_t) { throw std::runtime_error("walk broke"); };
  auto result = staging_worker_pool(in);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "walk broke");
  EXPECT_TRUE(scan_done_.load());
}

// A failure that never goes away.
struct FailingCase {
  std::string name;
  UploadFailure failure;
  std::size_t expected_errors;  // every worker up to the repeat limit
};

TEST_F(UploadPoolsTest, RepeatedFailuresEndEveryWorker) {
  const FailingCase cases[] = {
      {"service", {"Сервер недоступен", std::nullopt}, 4 * kRepeatedFailureLimit},
      {"store", {"disk I/O error", store::StoreError::sqlite(10, "disk I/O error")}, 4 * kRepeatedFailureLimit},
      {"busy", {"database is locked", store::StoreError::sqlite(5, "database is locked")}, 4 * kRepeatedFailureLimit},
  };
  for (const auto& c : cases) {
    errors_.lock_ignoring_poison()->clear();
    std::atomic<int> attempts{0};
    UploadPhaseInput in = upload_input();
    platform::FakeClock clock;
    in.clock = &clock;
    in.executors = [&]() -> std::expected<WorkerExecutor, SyncEngineError> {
      WorkerExecutor ex;
      ex.upload_small_batch = [&](store::StoreConnection&, std::string_view,
                                  std::string_view) -> std::expected<std::uint64_t, UploadFailure> {
        ++attempts;
        return std::unexpected(c.failure);
      };
      ex.run_large_upload = [&](store::StoreConnection&, std::string_view) -> std::expected<bool, UploadFailure> {
        ++attempts;
        return std::unexpected(c.failure);
      };
      return ex;
    };
    job_worker_pool(in);
    EXPECT_EQ(errors().size(), c.expected_errors) << c.name;
    for (const auto& e : errors()) EXPECT_EQ(e, c.failure.text) << c.name;
    EXPECT_EQ(job_status(), "error") << c.name;
    EXPECT_GT(attempts.load(), 0) << c.name;
  }
}

}  // namespace
}  // namespace tervox::sync_engine
