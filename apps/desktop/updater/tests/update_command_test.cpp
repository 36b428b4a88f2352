// The update command and its apply waiter over the application's real shared
// states: a sync queue and a full backup running against the service double
// hold the installation back until both are idle and `maintenance` is clear.

#include "tervox/updater/update_command.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "tervox/account/service.h"
#include "tervox/account/sign_in.h"
#include "tervox/backup/commands.h"
#include "tervox/queue/commands.h"
#include "tervox/queue/queue_app.h"
#include "tervox/store/jobs.h"
#include "tervox/testing/app_state_fixture.h"
#include "tervox/testing/test_app_handle.h"
#include "tervox/updater/update_runtime.h"
#include "update_fixture.h"

namespace tervox::updater {
namespace {

using namespace testing;

// The bound of the waits below: each waits for the event itself, and only a
// hang reaches the bound, however slow and loaded the machine.
constexpr auto kHangDetector = std::chrono::minutes(3);

constexpr char kEmail[] = "update@example.test";
constexpr char kPassword[] = "update-pw";

// A clock whose sleeps last until the test lets one pass, so that each test
// of the waiter is one step of the test.
class SteppedClock final : public platform::Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  // Ignores the length of `d` apart from recording it: the call blocks the waiter's thread until
  // step() grants a pass, so no test depends on real time.
  void sleep_for(Duration d) override {
    std::unique_lock lock(mu_);
    sleeps_.push_back(d);
    ++began_;
    asleep_ = true;
    cv_.notify_all();
    // Waiting releases `mu_`, which lets step() see `asleep_` and grant the pass. The predicate
    // keeps a spurious wake-up from ending the sleep.
    cv_.wait(lock, [&] { return passes_ > 0; });
    --passes_;
    asleep_ = false;
  }
  // The sleeper's thread has ended.
  void sleeper_ended() {
    // Called on the waiter's thread once its work has returned. Without it, a step() that ends the
    // last sleep would wait for another sleep that does not come.
    std::lock_guard lock(mu_);
    ++ended_;
    cv_.notify_all();
  }
  // Lets the current sleep end, then waits until the sleeper sleeps again
  // (true) or its thread ends (false).
  bool step() {
    std::unique_lock lock(mu_);
    // Ends are compared with a count taken on entry because one clock can serve two waiters in
    // turn: in the last test `ended_` is already 1 when the second waiter starts, and step() must
    // wait for 2.
    const int ended = ended_;
    if (!cv_.wait_for(lock, kHangDetector, [&] { return asleep_; })) return false;
    // Progress is judged by `began_`, not `asleep_`, which stays true until the sleeper has woken
    // and taken its pass. In the first step `began_` is 1: a waiter that tests and sleeps again
    // makes it 2 (true), while one that finishes raises `ended_` instead (false).
    const int began = began_;
    ++passes_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return began_ > began || ended_ > ended; });
    return began_ > began;
  }
  // Returns a copy made under the lock, since the waiter may append while the test compares.
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool asleep_ = false;
  int passes_ = 0;
  int began_ = 0;  // sleeps begun
  int ended_ = 0;  // sleeper threads ended
  std::vector<Duration> sleeps_;
};

// A request held by the double until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int arrived = 0;

  // Runs on the thread that handles the request and announces the arrival before blocking. `open`
  // is not reset, so after release() later requests go straight through.
  void pass() {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  // Once this returns, the request is inside the double and stays there, so the operation that
  // sent it is still running until release().
  void wait_arrived() {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kHangDetector, [&] { return arrived > 0; }));
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

class UpdateCommandTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    // The command receives only the handle and the options, so the states it shares with the test
    // are reached through this registry.
    ASSERT_TRUE(handle_.registry().manage(app_.app));
    ASSERT_TRUE(handle_.registry().manage(update_));
    ASSERT_TRUE(handle_.registry().manage(app_.secrets));
    ASSERT_TRUE(handle_.registry().manage(app_.runtime));
    options_.config = config();
    options_.config.program_path = program();
    options_.config.clock = &stepped_;
    // Keeps the waiter in `waiter_` so that a test can join it. Assigning over a joinable
    // std::thread terminates the process, so a test must join one waiter before it stages an
    // update that starts another.
    options_.start_waiter = [this](std::function<void()> work) -> std::expected<void, UpdateError> {
      waiter_ = std::thread([this, work = std::move(work)] {
        work();
        // Reported after `work()` returns, so a false from step() means the launch, the result
        // file and the exit request are already done.
        stepped_.sleeper_ended();
      });
      return {};
    };
    // Stands in for starting the installer: it notes the plan and the maintenance flag at that
    // moment, then gives the answer the test chose. The notes are written on the waiter's thread,
    // so tests read them after step() or the join.
    options_.launch_installer = [this](const platform::Folder&,
                                       const fs::path& plan) -> std::expected<void, UpdateError> {
      launched_.push_back(plan);
      maintenance_at_launch_ = app_.runtime->maintenance.load();
      return launch_answer_;
    };
  }
  void TearDown() override {
    // Destroying a joinable std::thread terminates the process, so a waiter the test did not join
    // is joined here, while the members its lambda uses still exist.
    if (waiter_.joinable()) waiter_.join();
    UpdateTest::TearDown();
  }

  fs::path updates_dir() const { return app_.data_dir() / kUpdatesFolderName; }

  app_state::testing::TestApp app_;
  std::shared_ptr<UpdateRuntime> update_ = std::make_shared<UpdateRuntime>();
  tervox::testing::TestAppHandle handle_;
  SteppedClock stepped_;
  UpdateCommandOptions options_;
  std::thread waiter_;
  std::vector<fs::path> launched_;
  bool maintenance_at_launch_ = false;
  // A default std::expected<void, ...> holds success, so launches succeed unless a test assigns an
  // error.
  std::expected<void, UpdateError> launch_answer_;
};

TEST_F(UpdateCommandTest, TheCommandAnswersAndReleasesTheFlagUnlessAnUpdateIsStaged) {
  const std::string bytes = program_bytes(kMinProgramBytes, 60);

  publish("0.7.7", bytes);
  EXPECT_EQ(download_update_blocking(handle_, options_).value(),
            (UpdateStatus{"current", "0.7.7", "Установлена последняя версия 0.7.7"}));
  EXPECT_FALSE(update_->pending);

  Manifest forged = manifest_for("0.7.8", bytes);
  // Drops the first two characters and appends two, as "a1b2c3" would become "b2c300". The length
  // is unchanged, so the refusal comes from the signature's value.
  forged.signature = forged.signature.substr(2) + "00";
  service_->publish_update_manifest(manifest_text(forged));
  EXPECT_EQ(download_update_blocking(handle_, options_).error().text(), kSignatureRefusedText);
  EXPECT_FALSE(update_->pending);

  publish("0.7.8", bytes);
  // The fault sits on the program's path, not the manifest's, so the command accepts the manifest
  // and fails while downloading.
  service_->inject("GET", std::string(kProgramPath), fake_service::Fault::reply(503));
  EXPECT_EQ(download_update_blocking(handle_, options_).error().text(),
            "Скачивание обновления: сервер временно недоступен (HTTP 503)");
  EXPECT_FALSE(update_->pending);

  // No thread for the waiter: the system's text, and the flag released.
  auto no_thread = options_;
  no_thread.start_waiter = [](std::function<void()>) -> std::expected<void, UpdateError> {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  };
  EXPECT_EQ(download_update_blocking(handle_, no_thread).error().text(), "Resource temporarily unavailable");
  EXPECT_FALSE(update_->pending);
  // Staging finishes before the thread is requested, so the plan remains although the command
  // answered an error.
  EXPECT_TRUE(fs::exists(updates_dir() / kPlanFileName));

  EXPECT_EQ(download_update_blocking(handle_, options_).value(),
            (UpdateStatus{"pending", "0.7.8", std::string(kStagedMessage)}));
  EXPECT_TRUE(update_->pending);
  service_->clear_requests();
  // While an update is pending the command answers without contacting the service, as the empty
  // request list shows. The version is therefore 0.7.7 and not the published 0.7.8.
  EXPECT_EQ(download_update_blocking(handle_, options_).value(),
            (UpdateStatus{"pending", "0.7.7", std::string(kPendingMessage)}));
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_EQ(download_update_blocking(handle_, options_)->status, "pending");

  // The one waiter installs at its first test: nothing runs.
  EXPECT_FALSE(stepped_.step());
  waiter_.join();
  EXPECT_EQ(launched_, std::vector<fs::path>{updates_dir() / kPlanFileName});
  // A single sleep shows that the waiter sleeps before its first test and not again once it
  // installs.
  EXPECT_EQ(stepped_.sleeps(), std::vector<platform::Clock::Duration>{kApplyPollInterval});
  EXPECT_EQ(handle_.exit_codes(), std::vector<int>{0});
}

TEST_F(UpdateCommandTest, TheInstallationWaitsForTheQueueTheBackupAndMaintenance) {
  // Sign-in, one folder and a backup target, as the user set them up.
  account::AccountService endpoint;
  endpoint.base_url = service_->https_url();
  endpoint.client_settings.extra_ca_file = service_->ca_file().string();
  service_->add_account(kEmail, kPassword);
  // The sign-in goes into the same secrets the queue and the backup are given. Both held routes
  // require an account.
  auto signed_in = account::login(*app_.secrets, endpoint, {kEmail, secrets::SecretString(kPassword)});
  ASSERT_TRUE(signed_in && signed_in->signed_in);
  const fs::path folder = app_.folder("docs");
  write_file(folder / "a.txt", "a");
  {
    // The inner block releases the store's lock before the queue and the backup start on the same
    // application state.
    auto store = app_state::lock_store(*app_.app);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store::upsert_job(
        **store, {"docs", "local-device", folder.string(), "Docs-" + new_random_id(), "2026-01-01T00:00:00.000Z",
                  store::EncryptionMode::Plain, store::SyncMode::Mirror}));
  }
  ::setenv("TERVOX_SERVICE_URL", service_->https_url().c_str(), 1);
  ::setenv("TERVOX_CA_FILE", service_->ca_file().c_str(), 1);

  // The queue's job is held at its protocol check, the backup at its account.
  auto queue_gate = std::make_shared<Gate>();
  // The route handlers hold shared ownership of the gates, so a gate outlives the test body if a
  // request is still using it.
  auto backup_gate = std::make_shared<Gate>();
  service_->add_route(
      "GET", "/api/v1/drive/capabilities",
      [queue_gate](const fake_service::RouteCall&, httplib::Response& res) {
        queue_gate->pass();
        res.set_content(R"({"protocol":"sync-versions-repair-v1"})", "application/json");
      },
      fake_service::Access::Account);
  service_->add_route(
      "GET", "/api/v1/me",
      [backup_gate](const fake_service::RouteCall& call, httplib::Response& res) {
        backup_gate->pass();
        res.set_content("{\"id\":\"" + *call.account_id + "\",\"email\":\"" + kEmail + "\"}", "application/json");
      },
      fake_service::Access::Account);
  const auto queue = queue::make_queue_app(app_.app, app_.secrets, app_.runtime, endpoint);
  ASSERT_TRUE(queue::start_sync_sequence(queue, "docs", std::nullopt));
  queue_gate->wait_arrived();
  auto backup = backup::start_full_backup(*app_.app, *app_.secrets, {app_.folder("disk").string(), false, true, false});
  ASSERT_TRUE(backup) << backup.error();
  backup_gate->wait_arrived();

  publish("0.7.8", program_bytes(kMinProgramBytes, 61));
  // Staging goes ahead while both operations run; only the installation is held back.
  ASSERT_EQ(download_update_blocking(handle_, options_)->status, "pending");
  // The temporary guard lives to the end of the full expression, so `running` is read under the
  // state's lock.
  auto queue_running = [&] { return (*app_.runtime->state.lock())->running; };
  auto backup_running = [&] { return (*app_.app->full_backup->status.lock())->running; };
  // Polls because the running flags offer nothing to wait on here. The condition is evaluated once
  // more at the end, so success right at the deadline still counts.
  auto wait_until = [](auto done) {
    const auto give_up = std::chrono::steady_clock::now() + kHangDetector;
    while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
    return done();
  };

  ASSERT_TRUE(stepped_.step());
  ASSERT_TRUE(stepped_.step());
  EXPECT_TRUE(launched_.empty()) << "a queue and a backup run";

  queue_gate->release();
  // Releasing the gate only lets the request be answered; the queue ends later on its own.
  // Stepping before that could find the queue still running, and the step would no longer test the
  // backup alone.
  ASSERT_TRUE(wait_until([&] { return !queue_running(); }));
  ASSERT_TRUE(stepped_.step());
  EXPECT_TRUE(launched_.empty()) << "the backup runs";

  // Raised while the backup still runs, so there is no moment before the flag is cleared below
  // when nothing blocks the installation.
  app_.runtime->maintenance = true;  // folder settings being saved
  backup_gate->release();
  ASSERT_TRUE(wait_until([&] { return !backup_running(); }));
  ASSERT_TRUE(stepped_.step());
  EXPECT_TRUE(launched_.empty()) << "maintenance";
  EXPECT_TRUE(handle_.exit_codes().empty());

  app_.runtime->maintenance = false;
  EXPECT_FALSE(stepped_.step());
  waiter_.join();
  EXPECT_EQ(launched_.size(), 1u);
  // The test cleared the flag before this step, so the waiter itself raised it before calling the
  // launcher.
  EXPECT_TRUE(maintenance_at_launch_);
  EXPECT_TRUE(app_.runtime->maintenance) << "no queue starts before the application ends";
  EXPECT_EQ(queue::start_sync_sequence(queue, "docs", std::nullopt).error().text(),
            "Folder settings are being updated");
  EXPECT_EQ(handle_.exit_codes(), std::vector<int>{0});
  EXPECT_TRUE(update_->pending);
  // One sleep for each step: two with both running, one with only the backup, one under
  // maintenance and one before the launch.
  EXPECT_EQ(stepped_.sleeps().size(), 5u);
  ::unsetenv("TERVOX_SERVICE_URL");
}

TEST_F(UpdateCommandTest, AnInstallerThatCannotStartIsRecordedAndTheQueuesRunAgain) {
  const std::string bytes = program_bytes(kMinProgramBytes, 62);
  publish("0.7.8", bytes);
  // Set before staging, because the waiter's thread reads it at the launch.
  launch_answer_ = std::unexpected(std::string("the installer failed"));
  ASSERT_EQ(download_update_blocking(handle_, options_)->status, "pending");
  EXPECT_FALSE(stepped_.step());
  waiter_.join();
  EXPECT_EQ(read_file(updates_dir() / kResultFileName), R"({"message":"the installer failed","status":"error"})");
  // The waiter raises the flag for the launch and must lower it when the launch fails, or queues
  // would stay refused in an application that keeps running.
  EXPECT_FALSE(app_.runtime->maintenance);
  EXPECT_FALSE(update_->pending);
  EXPECT_TRUE(handle_.exit_codes().empty());
  EXPECT_TRUE(fs::exists(updates_dir() / kPlanFileName));

  // With the real start of the installer: a staged program removed since
  // staging fails its check again, and nothing is started.
  options_.launch_installer = nullptr;
  // Accepted because the failed launch released `pending`; the earlier join lets `waiter_` take
  // the new thread.
  ASSERT_EQ(download_update_blocking(handle_, options_)->status, "pending");
  const fs::path staged = staged_program_path(updates_dir(), "0.7.8");
  // The waiter is held in its first sleep, so the removal falls between staging and the launch's
  // check.
  fs::remove(staged);
  EXPECT_FALSE(stepped_.step());
  waiter_.join();
  EXPECT_EQ(read_file(updates_dir() / kResultFileName),
            "{\"message\":\"No such file or directory (os error 2)\",\"status\":\"error\"}");
  EXPECT_FALSE(update_->pending);
  // With no child processes waitpid returns -1; a child still running would give 0, and one that
  // had ended its process id.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no process was started";
}

}  // namespace
}  // namespace tervox::updater
