// A first sync of 2,000 files killed (SIGKILL) at 20 random moments and
// restarted each time on the same data directory. The service double lives
// in this process and outlives every child; at the end it must hold every
// file exactly once with its content, and the index must be whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "tervox/fake_service/fake_service.h"
#include "tervox/foundation/ids.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"

extern char** environ;

namespace tervox::sync_engine {
namespace {

using namespace std::chrono_literals;

constexpr int kFiles = 2000;
constexpr int kKills = 20;

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake_service::FakeService::start();
    ASSERT_TRUE(started) << started.error().text();
    service_ = std::move(*started);
    account_ = service_->add_account("crash@example.test", "pw");
    session_ = service_->sign_in(account_).session_text();
    std::filesystem::create_directories(data_dir_);
    for (int i = 0; i < kFiles; ++i) {
      const std::string rel = "d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt";
      const std::string content = "file " + std::to_string(i) + std::string(i % 97, 'x');
      std::filesystem::create_directories((folder_ / rel).parent_path());
      std::ofstream(folder_ / rel, std::ios::binary) << content;
      contents_[rel] = content;
    }
    auto conn = store::open_store(data_dir_ / "drive.sqlite");
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(store::upsert_device(*conn, {"local-device", "crash-test-device", "linux", "t", "x"}));
    ASSERT_TRUE(
        store::upsert_job(*conn, {"job", "local-device", folder_.string(), root_name_, "2026-01-01T00:00:00.000Z",
                                  store::EncryptionMode::Plain, store::SyncMode::Mirror}));
  }
  void TearDown() override {
    service_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }

  pid_t spawn_child() {
    const std::string data = data_dir_.string(), url = service_->https_url(), ca = service_->ca_file().string();
    const std::string env_session = "TERVOX_TEST_SESSION=" + session_;
    std::vector<std::string> env_text{env_session};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("TERVOX_TEST_SESSION=")) env_text.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    const char* argv[] = {TERVOX_CRASH_CHILD, data.c_str(), "job", url.c_str(), ca.c_str(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, TERVOX_CRASH_CHILD, nullptr, nullptr, const_cast<char* const*>(argv), envp.data());
    EXPECT_EQ(rc, 0);
    return pid;
  }
  static int wait_child(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
  }

  std::unique_ptr<fake_service::FakeService> service_;
  std::string account_;
  std::string session_;
  std::filesystem::path scratch_ = std::filesystem::temp_directory_path() / ("tervox-crash-" + new_random_id());
  std::filesystem::path data_dir_ = scratch_ / "data";
  std::filesystem::path folder_ = scratch_ / "folder";
  std::string root_name_ = "Crash-" + new_random_id();
  std::map<std::string, std::string> contents_;
};

TEST_F(CrashTest, FirstSyncKilledAtRandomMomentsEndsWithEveryFileOnceAndAWholeIndex) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(30, 1500);
  int finished_early = 0;
  for (int i = 0; i < kKills; ++i) {
    const pid_t pid = spawn_child();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    kill(pid, SIGKILL);
    const int status = wait_child(pid);
    if (WIFEXITED(status)) ++finished_early;  // the run ended before the kill
  }
  const pid_t last = spawn_child();
  const int status = wait_child(last);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the last run failed (its text is on standard error)";
  std::printf("# runs that ended before their kill: %d of %d\n", finished_early, kKills);

  // The server: one folder of the job's name, every file once with its content.
  int roots = 0;
  std::string root_id;
  for (const auto& r : service_->roots_of(account_)) {
    if (r.name == root_name_) {
      ++roots;
      root_id = r.id;
    }
  }
  EXPECT_EQ(roots, 1);
  std::map<std::string, int> live;
  for (const auto& object : service_->storage().objects()) {
    if (object.path.starts_with(root_name_ + "/")) ++live[object.path.substr(root_name_.size() + 1)];
  }
  EXPECT_EQ(live.size(), contents_.size());
  for (const auto& [rel, content] : contents_) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(live[rel], 1);
    EXPECT_EQ(service_->storage().content(account_, "plain", root_name_ + "/" + rel), content);
  }

  // The index: whole, nothing left running, the job ready.
  auto conn = store::open_store_connection(data_dir_ / "drive.sqlite");
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->query_scalar<std::string>("PRAGMA integrity_check").value_or("<failed>"), "ok");
  EXPECT_EQ(conn->query_scalar<std::int64_t>("SELECT COUNT(*) FROM operations WHERE state='running'").value_or(-1), 0);
  EXPECT_EQ(conn->query_scalar<std::string>("SELECT status FROM sync_jobs WHERE id='job'").value_or(""), "ready");
}

// A run killed while it waits for the service leaves its job
// "synchronizing"; the next start of the index (as the application's
// start-up opens it) shows the job stopped, not running.
TEST_F(CrashTest, AJobKilledWhileItRunsShowsStoppedAfterTheNextStart) {
  service_->inject("GET", "/api/v1/drive/capabilities", fake_service::Fault::real().stalled(30s));
  const pid_t pid = spawn_child();
  ASSERT_GT(pid, 0);
  const auto status_now = [&] {
    auto conn = store::open_store_connection(data_dir_ / "drive.sqlite");
    if (!conn) return std::string("<closed>");
    return conn->query_scalar<std::string>("SELECT status FROM sync_jobs WHERE id='job'").value_or("<none>");
  };
  for (int i = 0; i < 3000 && status_now() != "synchronizing"; ++i) std::this_thread::sleep_for(10ms);
  kill(pid, SIGKILL);
  wait_child(pid);
  ASSERT_EQ(status_now(), "synchronizing");

  auto started = store::open_store(data_dir_ / "drive.sqlite");
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->query_scalar<std::string>("SELECT status FROM sync_jobs WHERE id='job'").value_or(""), "stopped");
}

}  // namespace
}  // namespace tervox::sync_engine
