// The start-all worker and the status file of an unattended run.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "queue_fixture.h"
#include "tervox/queue/start_all.h"

namespace tervox::queue {
namespace {

using namespace std::chrono_literals;
using testing::QueueTest;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class StartAllTest : public QueueTest {
 protected:
  void add_named_job(const std::string& id, const std::string& name, const std::string& priority,
                     const std::string& updated_at) {
    add_job(id, store::SyncMode::Archive, 0);
    sql("UPDATE sync_jobs SET remote_root_name='" + name + "', priority='" + priority + "', updated_at='" +
        updated_at + "' WHERE id='" + id + "'");
  }
};

// (The store refuses priorities other than the three, so an unknown text,
// which would rank with "medium", cannot be set up here.)
TEST_F(StartAllTest, QueuesHighThenMediumThenLowByNameLeavingOutUnboundJobs) {
  sign_in();
  add_named_job("low", "A-low", "low", "2026-01-01T00:00:06.000Z");
  add_named_job("med", "M-med", "medium", "2026-01-01T00:00:05.000Z");
  add_named_job("med2", "C-med", "medium", "2026-01-01T00:00:04.000Z");
  add_named_job("hi-small", "a-high", "high", "2026-01-01T00:00:03.000Z");
  add_named_job("hi-cap", "B-high", "high", "2026-01-01T00:00:02.000Z");
  add_named_job("unbound", "0-first", "high", "2026-01-01T00:00:01.000Z");
  sql("UPDATE sync_jobs SET status='needs_binding' WHERE id='unbound'");
  // Hold the first job at its protocol check to see the queue's order.
  service_->inject("GET", "/api/v1/drive/capabilities", fake_service::Fault::real().stalled(1000ms));
  start_all_worker(qapp_);
  ASSERT_TRUE(wait_for([](const auto& s) { return s.current_job_id.has_value(); }));
  const auto s = state();
  EXPECT_EQ(*s.current_job_id, "hi-cap");  // "B" before "a": names compare by bytes
  EXPECT_EQ(s.queued_job_ids, (std::vector<std::string>{"hi-small", "med2", "med", "low"}));
  wait_idle();
}

TEST_F(StartAllTest, OnlyUnboundJobsLeaveTheStatusInError) {
  add_named_job("unbound", "X", "high", "2026-01-01T00:00:01.000Z");
  sql("UPDATE sync_jobs SET status='needs_binding'");
  start_all_worker(qapp_);
  EXPECT_EQ(state().status, "error");
  EXPECT_EQ(state().message, std::string(kNoJobsToStartText));
  EXPECT_FALSE(state().running);
}

// The file of a start-all run that could not start (nobody signed in), byte
// for byte in its layout.
TEST_F(StartAllTest, StatusFileMatchesTheGoldenLayout) {
  platform::FakeClock clock;
  qapp_.clock = &clock;
  add_named_job("first", "Фото", "high", "2026-01-02T00:00:00.000Z");
  add_named_job("second", "Docs", "low", "2026-01-01T00:00:00.000Z");
  sql("UPDATE sync_jobs SET last_sync_at='2026-01-01T12:00:00.000Z' WHERE id='second'");
  {
    auto store = app_state::lock_store(*test_app_.app);
    ASSERT_TRUE(store::set_job_error(**store, "first", "Проверка папки: нет доступа"));
  }
  start_all_worker(qapp_);
  ASSERT_EQ(state().message, "Сначала выполните вход в TERVOX");

  const auto path = test_app_.dir.path / "status.json";
  write_status_file(qapp_, path);
  EXPECT_FALSE(std::filesystem::exists(test_app_.dir.path / "status.json.part"));
  EXPECT_EQ(read_text(path), read_text(std::filesystem::path(TERVOX_QUEUE_GOLDEN_DIR) / "status_file.json"));
}

TEST_F(StartAllTest, AStoreHeldElsewhereGivesNullJobsAndACompleteRuntime) {
  add_job("a", store::SyncMode::Archive, 0);
  auto held = app_state::lock_store(*test_app_.app);
  ASSERT_TRUE(held);
  const auto text = status_file_text(qapp_);
  ASSERT_TRUE(text);
  const auto json = nlohmann::json::parse(*text);
  EXPECT_TRUE(json.at("jobs").is_null());
  EXPECT_EQ(json.at("runtime").size(), 26u);
  EXPECT_EQ(json.at("runtime").at("status"), "idle");
}

TEST_F(StartAllTest, AnUnwritableFolderKeepsTheOldFileAndTheWriterEndsWithTheProcess) {
  const auto folder = test_app_.dir.path / "status";
  std::filesystem::create_directories(folder);
  const auto path = folder / "status.json";
  write_status_file(qapp_, path);
  const std::string first = read_text(path);
  ASSERT_FALSE(first.empty());
  // A folder in the way of the temporary file makes the write fail.
  std::filesystem::create_directories(folder / "status.json.part");
  start_all_worker(qapp_);  // changes the runtime record
  write_status_file(qapp_, path);
  EXPECT_EQ(read_text(path), first);
  std::filesystem::remove(folder / "status.json.part");

  auto ending = std::make_shared<std::atomic<bool>>(false);
  platform::FakeClock clock;
  qapp_.clock = &clock;
  std::thread writer(status_report_writer, qapp_, path, ending);
  const auto give_up = std::chrono::steady_clock::now() + testing::kHangDetector;
  while (read_text(path) == first && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  EXPECT_NE(read_text(path), first);
  ending->store(true);
  writer.join();
}

}  // namespace
}  // namespace tervox::queue
