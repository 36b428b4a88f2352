// A batch the service accepted while the folder was still being walked goes
// out once, though the walk ends before its reply is read, and files
// rewritten once it was accepted go up again as new uploads of their content.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "queue_fixture.h"
#include "queue_run.h"
#include "tervox/scanner/scanner.h"
#include "tervox/store/scans.h"

namespace tervox::queue {
namespace {

using fake_service::Fault;
using fake_service::FaultEvent;
using testing::kHangDetector;
using testing::QueueTest;

// Events of the run that the service's hooks wait for; each happens once.
class Events {
 public:
  void reach(const std::string& event) {
    std::lock_guard lock(mu_);
    reached_.insert(event);
    cv_.notify_all();
  }
  bool wait(const std::string& event) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHangDetector, [&] { return reached_.contains(event); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> reached_;
};

// Holds the lock of the queue record on a thread of its own from `take` to
// `release`: the walk's first progress report waits for it, so the walk
// stands still at its first folder until released.
class RecordHold {
 public:
  explicit RecordHold(runtime::SyncRuntime& runtime)
      : thread_([this, &runtime] {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return step_ != Step::Idle; });
          if (step_ == Step::Released) return;
          lock.unlock();
          auto guard = runtime.state.lock_ignoring_poison();
          lock.lock();
          step_ = step_ == Step::Released ? step_ : Step::Held;
          cv_.notify_all();
          cv_.wait_for(lock, kHangDetector, [&] { return step_ == Step::Released; });
        }) {}
  ~RecordHold() { release(); }
  RecordHold(const RecordHold&) = delete;
  RecordHold& operator=(const RecordHold&) = delete;

  // Answers once the lock is held (false: released first, or a hang).
  bool take() {
    std::unique_lock lock(mu_);
    if (step_ == Step::Idle) step_ = Step::Asked;
    cv_.notify_all();
    return cv_.wait_for(lock, kHangDetector, [&] { return step_ != Step::Asked; }) && step_ == Step::Held;
  }
  void release() {
    std::lock_guard lock(mu_);
    step_ = Step::Released;
    cv_.notify_all();
  }

 private:
  enum class Step { Idle, Asked, Held, Released };
  std::mutex mu_;
  std::condition_variable cv_;
  Step step_ = Step::Idle;
  std::jthread thread_;  // last: joined before the rest goes
};

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The folder's 300 small files and one large one were queued by an earlier
// walk, so both upload threads of the scan pass start sending at once while
// the walk is held at its first folder. The first batch is accepted and some
// of its files and of the rest are rewritten; then the walk goes on and ends
// while the batch's reply is held, and the reply goes out only after the
// large upload was given up for the job workers, which happens once the walk
// is done. The accepted batch is not sent again; the rewritten files go up as
// new uploads; the service ends with exactly the folder's contents.
TEST_F(QueueTest, ABatchAcceptedBeforeTheWalkEndsIsNotSentAgain) {
  sign_in();
  const std::string name = add_job("churn", store::SyncMode::Mirror, 0);
  const auto folder = test_app_.folder("churn");
  std::filesystem::create_directories(folder / "d");
  for (int i = 0; i < 300; ++i) {
    std::ofstream(folder / "d" / ("f" + std::to_string(1000 + i) + ".txt"), std::ios::binary) << "first " << i;
  }
  std::ofstream(folder / "d" / "big.bin", std::ios::binary) << std::string(9u << 20, 'b');
  {
    auto scan = scanner::scan_root(folder, {});
    ASSERT_TRUE(scan) << scan.error().text();
    auto store = app_state::lock_store(*test_app_.app);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store::record_observed_files(**store, "churn", *scan));
  }

  Events events;
  RecordHold hold(*qapp_.runtime);
  std::set<std::string> rewritten;
  const auto walk_on_once_both_are_sent = [&] {
    if (events.wait("batch accepted") && events.wait("large upload sent")) hold.release();
  };
  service_->inject("GET", "/api/v1/storage/manifest", Fault::real().hooked([&](FaultEvent e) {
    if (e == FaultEvent::Arrived) {
      EXPECT_TRUE(hold.take());
    }
  }));
  service_->inject("POST", "/api/v1/storage/sync/batch", Fault::real().hooked([&](FaultEvent e) {
    if (e != FaultEvent::Answered) return;
    const auto items = service_->storage().batches().back().items;
    for (std::size_t i = 0; i < items.size(); i += 3) rewritten.insert(items[i].relative_path);
    for (int i = 290; i < 300; ++i) rewritten.insert("d/f" + std::to_string(1000 + i) + ".txt");
    for (const auto& path : rewritten) std::ofstream(folder / path, std::ios::binary) << "rewritten " << path;
    events.reach("batch accepted");
    walk_on_once_both_are_sent();
    EXPECT_TRUE(events.wait("large upload given up"));
  }));
  service_->inject("POST", "/api/v1/storage/resumable/start",
                   Fault::held_until_client_leaves().hooked([&](FaultEvent e) {
                     if (e == FaultEvent::Arrived) {
                       events.reach("large upload sent");
                       walk_on_once_both_are_sent();
                     }
                     if (e == FaultEvent::ClientLeft) events.reach("large upload given up");
                   }));

  const std::size_t batches_before = service_->storage().batches().size();
  run_queue(qapp_, "churn");
  hold.release();
  EXPECT_EQ(service_->pending_faults(), 0u);
  service_->clear_faults();
  EXPECT_EQ(job_status("churn"), "ready");

  // Every file version went out in one batch only; each rewritten file of
  // the accepted batch went out twice, as two uploads.
  const auto batches = service_->storage().batches();
  ASSERT_GT(batches.size(), batches_before);
  const auto& accepted = batches[batches_before];
  EXPECT_EQ(accepted.status, 200);
  std::map<std::string, int> sends_of_operation;
  std::map<std::string, std::set<std::string>> operations_of_path;
  for (std::size_t b = batches_before; b < batches.size(); ++b) {
    for (const auto& item : batches[b].items) {
      ++sends_of_operation[item.operation_id];
      operations_of_path[item.relative_path].insert(item.operation_id);
    }
  }
  for (const auto& item : accepted.items) {
    EXPECT_EQ(item.status, "stored") << item.relative_path;
    EXPECT_EQ(sends_of_operation[item.operation_id], 1) << item.relative_path;
    EXPECT_EQ(operations_of_path[item.relative_path].size(), rewritten.contains(item.relative_path) ? 2u : 1u)
        << item.relative_path;
  }
  for (const auto& [operation, sends] : sends_of_operation) EXPECT_EQ(sends, 1) << operation;
  EXPECT_EQ(operations_of_path.size(), 300u);

  std::size_t on_disk = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    ++on_disk;
    const std::string rel = std::filesystem::relative(entry.path(), folder).generic_string();
    EXPECT_EQ(service_->storage().content(account_, "plain", name + "/" + rel), read_whole(entry.path())) << rel;
  }
  std::size_t on_server = 0;
  for (const auto& object : service_->storage().objects()) on_server += object.path.starts_with(name + "/") ? 1 : 0;
  EXPECT_EQ(on_server, on_disk);
  EXPECT_EQ(on_disk, 301u);
}

}  // namespace
}  // namespace tervox::queue
