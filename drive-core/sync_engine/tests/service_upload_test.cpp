// The pools with the real upload executor against the service double over
// HTTPS on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine_fixture.h"
#include "queue_title.h"
#include "tervox/fake_service/fake_service.h"
#include "tervox/runtime/phase_progress.h"
#include "tervox/scanner/scanner.h"
#include "tervox/store/scans.h"
#include "tervox/sync_engine/service_executor.h"
#include "tervox/sync_engine/upload_pools.h"

namespace tervox::sync_engine {
namespace {

// Client settings that trust the double's certificate authority.
transport::ClientSettings ca_settings(const std::filesystem::path& ca_file) {
  transport::ClientSettings settings;
  settings.extra_ca_file = ca_file.string();
  return settings;
}

using namespace std::chrono_literals;

class ServiceUploadTest : public testing::EngineTest {
 protected:
  static void SetUpTestSuite() {
    auto started = fake_service::FakeService::start();
    ASSERT_TRUE(started) << started.error().text();
    service_ = std::move(*started);
    account_ = service_->add_account("pools@example.test", "pw");
    session_ = service_->sign_in(account_).session_text();
  }
  static void TearDownTestSuite() { service_.reset(); }
  void SetUp() override {
    EngineTest::SetUp();
    const std::string root_id = service_->add_root(account_, "Docs", "mirror");
    ASSERT_TRUE(store::set_job_remote_root(*conn_, "job", root_id));
  }
  ExecutorFactory factory() {
    return service_executor_factory(UploadEndpoint{
        {service_->https_url(), ca_settings(service_->ca_file())}, session_, data_dir_ / "staging", std::nullopt});
  }
  // The upload phase of the job against the service, counting into these.
  UploadPhaseInput upload_phase(std::atomic<std::uint64_t>& uploaded, PoisonMutex<std::vector<std::string>>& errors) {
    UploadPhaseInput up;
    up.app = app_;
    up.data_dir = data_dir_;
    up.job_id = "job";
    up.job_name = "Docs";
    up.executors = factory();
    up.uploaded_count = &uploaded;
    up.worker_errors = &errors;
    return up;
  }
  // The scan pass of job `job_id` over `root`, its staging workers sending
  // to the service.
  ScanPassInput scan_pass(std::atomic<bool>& scan_done, const std::string& job_id, const std::string& root_name,
                          const std::filesystem::path& root) {
    ScanPassInput in;
    in.scan_done = &scan_done;
    in.app = app_;
    in.data_dir = data_dir_;
    in.job_id = job_id;
    in.root_name = root_name;
    in.root = root;
    in.executors = factory();
    return in;
  }
  std::int64_t completed() {
    return count("SELECT COUNT(*) FROM operations WHERE job_id = 'job' AND state = 'completed'");
  }

  static inline std::unique_ptr<fake_service::FakeService> service_;
  static inline std::string account_;
  static inline std::string session_;
};

TEST_F(ServiceUploadTest, ScanOf600FilesWithUploadsAlreadyRunning) {
  for (int i = 0; i < 600; ++i) write_file("d" + std::to_string(i % 5) + "/f" + std::to_string(i), 10 + i % 50);
  std::atomic<bool> scan_done{false};
  runtime::ReportThrottle throttle;
  ScanPassInput in = scan_pass(scan_done, "job", "Docs", folder_);
  in.last_report = &throttle;
  std::vector<std::size_t> batches;
  std::int64_t completed_during_walk = 0;
  in.on_batch_recorded = [&](std::size_t n) {
    batches.push_back(n);
    if (batches.size() != 1) return;
    // Hold the walk until the staging workers have sent something.
    const auto give_up = std::chrono::steady_clock::now() + testing::kHangDetector;
    while (completed() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(50ms);
    completed_during_walk = completed();
  };
  auto scan = staging_worker_pool(in);
  ASSERT_TRUE(scan) << scan.error().text();
  EXPECT_EQ(batches, (std::vector<std::size_t>{256, 256, 88}));
  EXPECT_GT(completed_during_walk, 0);
  ASSERT_TRUE(store::commit_scan_results(*conn_, "job", *scan));

  std::atomic<std::uint64_t> uploaded{0};
  PoisonMutex<std::vector<std::string>> errors;
  job_worker_pool(upload_phase(uploaded, errors));
  EXPECT_TRUE(errors.lock_ignoring_poison()->empty()) << errors.lock_ignoring_poison()->front();
  EXPECT_EQ(completed(), 600);
  EXPECT_EQ(app_.runtime->state.lock_ignoring_poison()->uploaded_files, 600u);
  for (int i = 0; i < 600; i += 37) {
    const std::string rel = "d" + std::to_string(i % 5) + "/f" + std::to_string(i);
    EXPECT_EQ(service_->storage().content(account_, "plain", "Docs/" + rel),
              std::string(static_cast<std::size_t>(10 + i % 50), 'x'))
        << rel;
  }
}

// The queue's title during the scan pass of a real folder "Фото" with files
// at three depths. Held as the walk meets each file, the record the page
// polls shows the step taken just before, a folder's as well as a file's, by
// its path below the folder; so the title, the job's folder joined with that
// path, names the folder or file the walk is at, and names the job's folder
// once.
TEST_F(ServiceUploadTest, QueueTitleDuringTheScanNamesTheStepBelowTheFolder) {
  const std::filesystem::path root = folder_ / "Фото";
  for (const char* file : {"3.jpg", "a/2.jpg", "a/b/1.jpg"}) write_file(std::string("Фото/") + file);
  add_job("photos", store::SyncMode::Mirror, root.string());
  ASSERT_TRUE(store::set_job_remote_root(*conn_, "photos", service_->add_root(account_, "Фото", "mirror")));
  runtime::report_phase_progress(app_, runtime::progress::Preparing{"photos", "Фото"});

  std::atomic<bool> scan_done{false};
  ScanPassInput in = scan_pass(scan_done, "photos", "Фото", root);
  // Every step reaches the record (the job runner lets one through per
  // 200 ms), so the record shows the last step whatever the machine's speed.
  in.last_report = nullptr;
  std::vector<std::pair<std::string, nlohmann::json>> held;  // file met, record then
  in.held_back = [&](std::string_view path) {
    held.emplace_back(std::string(path), testing::status_record(app_));
    return false;
  };
  auto scan = staging_worker_pool(in);
  ASSERT_TRUE(scan) << scan.error().text();
  held.emplace_back("(walk done)", testing::status_record(app_));

  const std::string shown_root = root.string();
  const struct {
    std::string met, check_path, title;
  } expected[] = {
      {"3.jpg", "", shown_root},
      {"a/2.jpg", "a", shown_root + "/a"},
      {"a/b/1.jpg", "a/b", shown_root + "/a/b"},
      {"(walk done)", "a/b/1.jpg", shown_root + "/a/b/1.jpg"},
  };
  ASSERT_EQ(held.size(), std::size(expected));
  for (std::size_t i = 0; i < held.size(); ++i) {
    const auto& [met, record] = held[i];
    SCOPED_TRACE(met);
    EXPECT_EQ(met, expected[i].met);
    EXPECT_EQ(record.value("current_job_id", nlohmann::json()), "photos");
    EXPECT_EQ(record.value("check_path", nlohmann::json()), expected[i].check_path);
    const std::string title = testing::queue_title_path(shown_root, record);
    EXPECT_EQ(title, expected[i].title);
    EXPECT_TRUE(std::filesystem::exists(title)) << title;
  }
  EXPECT_EQ(scan->entries.size(), 3u);
}

// One file deleted or unreadable among 300 small ones, through the real
// executor and the service: every other file arrives.
TEST_F(ServiceUploadTest, OneBadFileAmong300LeavesEveryOtherFileUploaded) {
  struct Case {
    const char* what;
    void (*spoil)(const std::filesystem::path&);
  } cases[] = {
      {"deleted", [](const std::filesystem::path& p) { std::filesystem::remove(p); }},
      {"changed after its scan", [](const std::filesystem::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(conn_->execute("DELETE FROM operations"));
    ASSERT_TRUE(conn_->execute("DELETE FROM file_nodes"));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    const std::string prefix = "set" + std::to_string(n) + "/";
    for (int i = 0; i < 300; ++i) write_file(prefix + "f" + std::to_string(i), 20);
    auto scan = scanner::scan_root(folder_, {});
    ASSERT_TRUE(scan);
    ASSERT_TRUE(store::commit_scan_results(*conn_, "job", *scan));
    c.spoil(folder_ / (prefix + "f150"));

    std::atomic<std::uint64_t> uploaded{0};
    PoisonMutex<std::vector<std::string>> errors;
    UploadPhaseInput up = upload_phase(uploaded, errors);
    platform::FakeClock clock;
    up.clock = &clock;
    job_worker_pool(up);
    EXPECT_EQ(uploaded.load(), 299u);
    EXPECT_EQ(completed(), 299);
    // The bad file was charged alone and waits, with its failure, for the
    // next run.
    EXPECT_EQ(*conn_->query_scalar<std::string>(
                  "SELECT o.state||' '||o.retry_count||' '||(o.error LIKE 'Локальный файл изменился или недоступен: %' "
                  "OR o.error LIKE 'Ошибка файловой системы: %') FROM operations o JOIN file_nodes n "
                  "ON n.id=o.file_node_id WHERE n.relative_path=?1",
                  prefix + "f150"),
              "failed 1 1");
  }
}

}  // namespace
}  // namespace tervox::sync_engine
