// A first sync of 2,000 files killed (SIGKILL) at 20 random moments of its
// run and restarted each time on the same data directory. The service double
// lives in this process and outlives every child; at the end it must hold
// every file exactly once with its content, and the index must be whole.
//
// Each kill lands while the child runs: the double holds the child's k-th
// request (k drawn at random among the requests the child is sure to send, so
// it never ends first), and the child is killed a random moment after that
// request arrived, its other threads wherever they are by then.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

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
// Files one batch upload carries at most.
constexpr int kFilesPerBatch = 128;

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_service::Options options;
    options.log_request_bodies = false;  // the log is read while children run
    auto started = fake_service::FakeService::start(options);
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

  pid_t spawn_child(const std::string& session) {
    const std::string data = data_dir_.string(), url = service_->https_url(), ca = service_->ca_file().string();
    const std::string env_session = "TERVOX_TEST_SESSION=" + session;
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
  pid_t spawn_child() { return spawn_child(session_); }
  static int wait_child(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
  }
  // True once the child has ended, with its status.
  static bool ended(pid_t pid, int* status) { return waitpid(pid, status, WNOHANG) == pid; }

  // The requests the service has received with `cookies` (one child's session).
  std::size_t requests_of(const std::string& cookies) const {
    std::size_t n = 0;
    for (const auto& r : service_->requests()) {
      if (r.header("Cookie") == cookies) ++n;
    }
    return n;
  }
  // Batch uploads the next run still has to send at least: files the service
  // does not hold yet, less one batch that a killed child may have had in
  // flight and that may still land.
  std::size_t batches_left() const {
    std::set<std::string> stored;
    for (const auto& object : service_->storage().objects()) stored.insert(object.path);
    std::size_t missing = 0;
    for (const auto& [rel, content] : contents_) missing += stored.contains(root_name_ + "/" + rel) ? 0 : 1;
    const std::size_t batches = (missing + kFilesPerBatch - 1) / kFilesPerBatch;
    return batches > 0 ? batches - 1 : 0;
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
  const unsigned seed = std::random_device{}();
  std::printf("# seed %u\n", seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> then_ms(0, 20);
  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i + 1));
    // Every run sends the protocol check first, then at least the batches
    // its files need; its k-th request is held until the kill.
    std::uniform_int_distribution<std::size_t> pick(1, 1 + batches_left());
    const std::size_t k = pick(random);
    std::vector<fake_service::Fault> faults;
    if (k > 1) faults.push_back(fake_service::Fault::real().repeated(static_cast<int>(k - 1)));
    faults.push_back(fake_service::Fault::reply(503, "{}", "application/json").stalled(600s).forever());
    service_->clear_requests();
    service_->inject("*", "/api/v1/*", std::move(faults));
    const fake_service::Session session = service_->sign_in(account_);
    const pid_t pid = spawn_child(session.session_text());
    ASSERT_GT(pid, 0);

    int status = 0;
    bool ended_first = false;
    while (requests_of(session.cookie_header()) < k) {
      if ((ended_first = ended(pid, &status))) break;
      std::this_thread::sleep_for(2ms);
    }
    if (!ended_first) {
      std::this_thread::sleep_for(std::chrono::milliseconds(then_ms(random)));
      kill(pid, SIGKILL);
      status = wait_child(pid);
    }
    service_->clear_faults();
    service_->end_stalls();
    EXPECT_FALSE(ended_first) << "the run ended before request " << k << " (exit status " << status << ")";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the kill did not end the run";
    // The requests the kill cut short are answered before the next run counts what is left.
    for (int wait = 0; wait < 5000 && service_->storage().in_flight(service_->https_url()) > 0; ++wait) {
      std::this_thread::sleep_for(1ms);
    }
  }
  const pid_t last = spawn_child();
  const int status = wait_child(last);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the last run failed (its text is on standard error)";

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
