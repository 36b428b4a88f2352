// The queue commands and the sequence runner against the service double.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>

#include "queue_fixture.h"
#include "runner_start.h"
#include "tervox/account/master_key.h"
#include "tervox/queue/commands.h"
#include "tervox/runtime/folder_settings_guard.h"
#include "tervox/sync_engine/job_gate.h"

namespace tervox::queue {
namespace {

using namespace std::chrono_literals;
using testing::QueueTest;
using Ids = std::optional<std::vector<std::string>>;

// Refusals of a start, in the order of the checks; none changes the queue.
TEST_F(QueueTest, StartRefusesWithTheTextOfTheFirstFailedCheck) {
  struct Case {
    const char* name;
    std::function<void(QueueTest&)> arrange;
    std::string job_id;
    Ids ordered;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"not signed in", [](QueueTest&) {}, "a", std::nullopt, "Сначала выполните вход в TERVOX"},
      {"maintenance", [](QueueTest& t) { t.qapp_.runtime->maintenance = true; }, "a", std::nullopt,
       "Folder settings are being updated"},
      {"unknown job", [](QueueTest& t) { t.sign_in(); }, "nope", std::nullopt, "Папка не найдена"},
      {"needs binding refuses the whole start",
       [](QueueTest& t) {
         t.sign_in();
         t.sql("UPDATE sync_jobs SET status='needs_binding' WHERE id='b'");
       },
       "a", Ids({"a", "b"}), "Сначала подтвердите импортированные папки через «Папки сервера»"},
      {"encrypted job without a key",
       [](QueueTest& t) {
         t.sign_in();
         t.add_job("e", store::SyncMode::Mirror, 1, store::EncryptionMode::Encrypted);
       },
       "a", Ids({"a", "e"}), "KEY_RECOVERY_REQUIRED"},
      {"only unknown ids", [](QueueTest& t) { t.sign_in(); }, "a", Ids({"x", "y"}), "Нет папок для запуска"},
  };
  add_job("a", store::SyncMode::Archive);
  add_job("b", store::SyncMode::Archive);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qapp_.runtime->maintenance = false;
    c.arrange(*this);
    const auto started = start_sync_sequence(qapp_, c.job_id, c.ordered);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), c.expected);
    EXPECT_FALSE(state().running);
    EXPECT_EQ(state().status, "idle");
  }
}

TEST_F(QueueTest, CommandsOnAnIdleQueue) {
  EXPECT_TRUE(stop_sync_sequence(*qapp_.runtime));
  EXPECT_EQ(pause_sync_job(*qapp_.runtime, "a").error().text(), "Пауза доступна для выполняемой папки");
  EXPECT_EQ(resume_sync_job(*qapp_.runtime, "a").error().text(), "Нет приостановленной передачи этой папки");
  EXPECT_TRUE(stop_sync_job(qapp_, "a"));
  EXPECT_EQ(state(), runtime::initial_runtime_status());

  qapp_.runtime->state.poison_for_test();
  EXPECT_EQ(stop_sync_sequence(*qapp_.runtime).error().text(), std::string(kQueueUnavailableText));
  EXPECT_EQ(pause_sync_job(*qapp_.runtime, "a").error().text(), std::string(kQueueUnavailableText));
  EXPECT_EQ(stop_sync_job(qapp_, "a").error().text(), std::string(kQueueUnavailableText));
  qapp_.runtime = std::make_shared<runtime::SyncRuntime>();
  test_app_.runtime = qapp_.runtime;
}

// A queue of three jobs: the first held at its protocol check while the
// second is taken out, a third appended and the first paused and resumed;
// then a queue stopped as a whole.
TEST_F(QueueTest, QueueOfThreeJobsWithStopPauseAndAnAppendedStart) {
  sign_in();
  add_job("a", store::SyncMode::Mirror);
  add_job("b", store::SyncMode::Archive);
  add_job("c", store::SyncMode::Archive);
  service_->inject("GET", "/api/v1/drive/capabilities", fake_service::Fault::real().stalled(1500ms));

  ASSERT_TRUE(start_sync_sequence(qapp_, "a", Ids({"a", "b", "a"})));
  ASSERT_TRUE(wait_for([](const auto& s) { return s.current_job_id == "a"; }));
  EXPECT_EQ(pause_sync_job(*qapp_.runtime, "b").error().text(), "Пауза доступна для выполняемой папки");
  ASSERT_TRUE(pause_sync_job(*qapp_.runtime, "a"));
  EXPECT_TRUE(qapp_.runtime->control.is_paused());

  ASSERT_TRUE(start_sync_sequence(qapp_, "c", std::nullopt));
  auto s = state();
  EXPECT_EQ(s.queued_job_ids, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(s.total_jobs, 3u);
  EXPECT_TRUE(s.message.ends_with(" · ожидают 2")) << s.message;

  ASSERT_TRUE(stop_sync_job(qapp_, "b"));
  EXPECT_EQ(state().queued_job_ids, (std::vector<std::string>{"c"}));
  EXPECT_EQ(state().total_jobs, 2u);
  ASSERT_TRUE(resume_sync_job(*qapp_.runtime, "a"));

  wait_idle();
  s = state();
  EXPECT_EQ(s.status, "completed");
  EXPECT_EQ(s.message, std::string(kQueueFinishedText));
  EXPECT_EQ(s.completed_jobs, 2u);
  EXPECT_FALSE(s.current_job_id);
  EXPECT_EQ(job_status("a"), "ready");
  EXPECT_EQ(job_status("b"), "stopped");
  EXPECT_EQ(job_status("c"), "ready");
  EXPECT_EQ(service_->requests_to("GET", "/api/v1/drive/capabilities").size(), 2u) << "a ran once, then c";

  // A stop of the whole queue: the running job ends "stopped", the waiting
  // one is left "paused".
  std::ofstream(test_app_.folder("a") / "more.txt") << "more";
  service_->inject("GET", "/api/v1/drive/capabilities", fake_service::Fault::real().stalled(1000ms));
  ASSERT_TRUE(start_sync_sequence(qapp_, "a", Ids({"a", "c"})));
  ASSERT_TRUE(wait_for([](const auto& st) { return st.current_job_id == "a"; }));
  ASSERT_TRUE(stop_sync_sequence(*qapp_.runtime));
  wait_idle();
  s = state();
  EXPECT_EQ(s.status, "paused");
  EXPECT_EQ(s.message, "Синхронизация остановлена. Очередь сохранена");
  EXPECT_TRUE(s.queued_job_ids.empty());
  EXPECT_EQ(job_status("a"), "stopped");
  EXPECT_EQ(job_status("c"), "paused");
}

TEST_F(QueueTest, AFailedJobIsRecordedAndTheQueueEndsWithItsMessage) {
  sign_in();
  add_job("a", store::SyncMode::Archive);
  add_job("b", store::SyncMode::Archive);
  sql("UPDATE sync_jobs SET remote_root_name='  ' WHERE id='a'");
  // The failing job runs last, so its report is the queue's last word.
  ASSERT_TRUE(start_sync_sequence(qapp_, "a", Ids({"b", "a"})));
  wait_idle();
  const auto s = state();
  EXPECT_EQ(job_status("a"), "error");
  EXPECT_EQ(job_status("b"), "ready");
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.message, "Ошибка «  »: У папки нет имени на сервере");
}

// A job an earlier version stored with a line feed in its folder name and no
// server folder yet: the queue's run of it fails with the refusal, recorded
// as the job's error, and no server folder is made; the job after it runs.
TEST_F(QueueTest, AStoredJobWhoseNameHoldsALineFeedFailsWithoutAServerFolder) {
  sign_in();
  const std::string name = add_job("a", store::SyncMode::Archive);
  add_job("b", store::SyncMode::Archive);
  sql("UPDATE sync_jobs SET remote_root_name=remote_root_name || char(10) || 'x' WHERE id='a'");
  const std::size_t made_before = service_->requests_to("POST", "/api/v1/storage/roots").size();
  ASSERT_TRUE(start_sync_sequence(qapp_, "a", Ids({"a", "b"})));
  wait_idle();
  EXPECT_EQ(job_status("a"), "error");
  EXPECT_EQ(job_status("b"), "ready");
  EXPECT_EQ(service_->requests_to("POST", "/api/v1/storage/roots").size(), made_before + 1) << "b's folder only";
  for (const auto& root : service_->roots_of(account_)) EXPECT_FALSE(root.name.starts_with(name)) << root.name;
  auto store = app_state::lock_store(*test_app_.app);
  ASSERT_TRUE(store);
  const auto error = store::last_job_error(**store, "a");
  ASSERT_TRUE(error && *error);
  EXPECT_EQ(**error, "Недопустимый путь синхронизации");
  EXPECT_EQ((*store)->query_scalar<std::int64_t>("SELECT count(*) FROM sync_jobs WHERE remote_root_id IS NULL").value(),
            1);
}

TEST_F(QueueTest, QueueEndsConflictWhenAnyJobWaitsForADecision) {
  sign_in();
  add_job("a", store::SyncMode::Archive);
  add_job("other", store::SyncMode::Archive);
  sql("UPDATE sync_jobs SET status='conflict' WHERE id='other'");
  ASSERT_TRUE(start_sync_sequence(qapp_, "a", std::nullopt));
  wait_idle();
  EXPECT_EQ(state().status, "conflict");
  EXPECT_EQ(state().message, "Откройте «Решения» у папки: выберите версии файлов и подтвердите либо отмените удаления");
}

// While another thread holds the store, the runner waits for it without the
// queue-state lock, so a status poll still answers.
TEST_F(QueueTest, AStatusPollAnswersWhileTheRunnerWaitsForTheStore) {
  sign_in();
  add_job("a", store::SyncMode::Archive, 0);
  {
    auto held = app_state::lock_store(*test_app_.app);
    ASSERT_TRUE(held);
    ASSERT_TRUE(start_sync_sequence(qapp_, "a", std::nullopt));
    // The job run itself waits for the store at its first step; the queue
    // state stays answerable.
    std::this_thread::sleep_for(100ms);
    auto polled = runtime::sync_runtime_status(qapp_.handle());
    ASSERT_TRUE(polled);
    EXPECT_TRUE(polled->running);
  }
  wait_idle();
  EXPECT_EQ(state().status, "completed");
}

TEST_F(QueueTest, TheFolderSettingsGuardKeepsQueuesFromStarting) {
  sign_in();
  add_job("a", store::SyncMode::Archive, 1);
  {
    auto guard = runtime::acquire_folder_settings_guard(*qapp_.runtime);
    ASSERT_TRUE(guard);
    EXPECT_EQ(start_sync_sequence(qapp_, "a", std::nullopt).error().text(), "Folder settings are being updated");
  }
  ASSERT_TRUE(start_sync_sequence(qapp_, "a", std::nullopt));
  EXPECT_EQ(runtime::acquire_folder_settings_guard(*qapp_.runtime).error().text(), "Stop transfers first");
  wait_idle();
}

// Sign-in, a refused start without a Master Key, the key through Easy
// Recovery, then the encrypted mirror job's queue to "ready".
TEST_F(QueueTest, SignedInEncryptedMirrorQueueAfterEasyRecovery) {
  add_job("enc", store::SyncMode::Mirror, 3, store::EncryptionMode::Encrypted);
  sign_in();
  const auto refused = start_sync_sequence(qapp_, "enc", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "KEY_RECOVERY_REQUIRED");

  fake_service::AccountSecurity security;
  security.easy_recovery = fake_service::EasyRecovery::Direct;
  security.master_key.assign(32, 9);
  security.bundle = fake_service::CryptoBundleInfo{"standard", "", ""};
  service_->set_account_security(account_, security);

  account::AccountService svc;
  svc.base_url = service_->https_url();
  svc.client_settings = qapp_.service.client_settings;
  auto key = account::recover_master_key(*test_app_.secrets, svc);
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE(start_sync_sequence(qapp_, "enc", std::nullopt));
  wait_idle();
  EXPECT_EQ(job_status("enc"), "ready");
  EXPECT_EQ(state().status, "completed");
  EXPECT_EQ(state().uploaded_files, 3u);
  service_->set_account_security(account_, fake_service::AccountSecurity{});
}

// The handle the application builds takes a "sync_versions" job down the
// two-way road, next to a one-way job in the same queue.
TEST_F(QueueTest, TheApplicationsQueueRunsTwoWayJobsThroughTheTwoWayRoad) {
  sign_in();
  add_job("tw", store::SyncMode::SyncVersions, 2);
  add_job("one", store::SyncMode::Archive, 1);
  account::AccountService svc;
  svc.base_url = service_->https_url();
  svc.client_settings = qapp_.service.client_settings;
  const QueueApp built = make_queue_app(test_app_.app, test_app_.secrets, test_app_.runtime, svc);
  ASSERT_TRUE(start_sync_sequence(built, "tw", Ids({"tw", "one"})));
  wait_idle();
  EXPECT_EQ(job_status("tw"), "ready");
  EXPECT_EQ(job_status("one"), "ready");
  EXPECT_EQ(state().status, "completed");
  EXPECT_EQ(state().message, std::string(kQueueFinishedText));
  EXPECT_EQ(state().uploaded_files, 3u);
}

// A mirror job whose folder lost every file is paused by the deletion
// safeguard; the queue records the run's text but keeps the job's status, so
// the folder list shows that it waits for a review.
TEST_F(QueueTest, AJobPausedByTheDeletionSafeguardKeepsWaitingForItsReview) {
  sign_in();
  add_job("m", store::SyncMode::Mirror, 24);
  ASSERT_TRUE(start_sync_sequence(qapp_, "m", std::nullopt));
  wait_idle();
  ASSERT_EQ(job_status("m"), "ready");

  for (const auto& entry : std::filesystem::directory_iterator(test_app_.folder("m"))) {
    std::filesystem::remove(entry.path());
  }
  ASSERT_TRUE(start_sync_sequence(qapp_, "m", std::nullopt));
  wait_idle();
  EXPECT_EQ(job_status("m"), "paused_needs_review");
  auto store = app_state::lock_store(*test_app_.app);
  ASSERT_TRUE(store);
  const auto error = store::last_job_error(**store, "m");
  ASSERT_TRUE(error && *error);
  EXPECT_EQ(**error, "Синхронизация приостановлена: " + std::string(sync_engine::kMassDeletionReason));
}

// Another device made "clash.txt" in the job's server folder after the
// first sync; this folder then made "clash.txt" and 40 other new files. The
// batch carries all 41: the service stores 40 and refuses the clash, and the
// 40 are confirmed; only the clash stays open, charged as a refused upload.
TEST_F(QueueTest, OneRefusedFileOfABatchLeavesTheOthersConfirmed) {
  sign_in();
  const std::string name = add_job("b", store::SyncMode::Archive, 1);
  ASSERT_TRUE(start_sync_sequence(qapp_, "b", std::nullopt));
  wait_idle();
  ASSERT_EQ(job_status("b"), "ready");

  std::string root_id;
  for (const auto& root : service_->roots_of(account_)) {
    if (root.name == name) root_id = root.id;
  }
  ASSERT_FALSE(root_id.empty());
  const std::string theirs = "made on another device";
  fake_service::FileSpec clash;
  clash.root_id = root_id;
  clash.path = "clash.txt";
  clash.size = theirs.size();
  clash.content = theirs;
  service_->add_file(clash);
  const auto folder = test_app_.folder("b");
  std::ofstream(folder / "clash.txt", std::ios::binary) << "made here";
  for (int i = 0; i < 40; ++i) std::ofstream(folder / ("new" + std::to_string(i) + ".txt"), std::ios::binary) << i;

  // One run of the job: it ends in error with only the clash unconfirmed,
  // the 40 others confirmed and the service keeping its own "clash.txt". A
  // run that sends the batch from its scan pass leaves its job workers
  // nothing but the refusals and ends with the refusal's text; a run whose
  // job workers sent something names the unconfirmed files.
  const std::string unconfirmed_ending =
      "Ошибка «" + name + "»: Не подтверждено файлов: 1. Папка НЕ помечена готовой; откройте журнал ошибок.";
  const std::string refused_ending =
      "Ошибка «" + name + "»: Сервер не подтвердил file_id, revision и SHA-256. Загрузка не отмечена готовой";
  const auto run_and_expect_only_the_clash_open = [&] {
    ASSERT_TRUE(start_sync_sequence(qapp_, "b", std::nullopt));
    wait_idle();
    EXPECT_EQ(job_status("b"), "error");
    const std::string message = state().message;
    EXPECT_TRUE(message == unconfirmed_ending || message == refused_ending) << message;
    auto store = app_state::lock_store(*test_app_.app);
    ASSERT_TRUE(store);
    // The clash went the way of a single upload the service refuses: the
    // workers tried it again until it used its attempts.
    EXPECT_EQ((*store)
                  ->query_scalar<std::string>(
                      "SELECT group_concat(n.relative_path||':'||o.state||':'||o.retry_count, ',') FROM operations o "
                      "JOIN file_nodes n ON n.id=o.file_node_id WHERE o.job_id='b' AND o.state<>'completed'")
                  .value_or("<failed>"),
              "clash.txt:retryable:5");
    EXPECT_EQ((*store)
                  ->query_scalar<std::int64_t>("SELECT count(*) FROM operations WHERE job_id='b' AND state='completed'")
                  .value_or(-1),
              41);
    EXPECT_EQ(service_->storage().content(account_, "plain", name + "/clash.txt"), theirs);
  };

  run_and_expect_only_the_clash_open();
  EXPECT_EQ(service_->storage().content(account_, "plain", name + "/new39.txt"), "39");
  // The next run sends nothing again.
  const std::size_t batches_before = service_->requests_to("POST", "/api/v1/storage/sync/batch").size();
  run_and_expect_only_the_clash_open();
  EXPECT_EQ(state().message, unconfirmed_ending);
  EXPECT_EQ(service_->requests_to("POST", "/api/v1/storage/sync/batch").size(), batches_before);
}

// An encrypted job stopped while its staged uploads were being sent, one
// file then rewritten: the finished uploads leave nothing in "staging", and
// the next start of the application sweeps what the superseded upload left.
TEST_F(QueueTest, StagingKeepsNothingOfFinishedUploadsAfterTheNextStart) {
  fake_service::AccountSecurity security;
  security.easy_recovery = fake_service::EasyRecovery::Direct;
  security.master_key.assign(32, 7);
  security.bundle = fake_service::CryptoBundleInfo{"standard", "", ""};
  service_->set_account_security(account_, security);
  sign_in();
  account::AccountService svc;
  svc.base_url = service_->https_url();
  svc.client_settings = qapp_.service.client_settings;
  ASSERT_TRUE(account::recover_master_key(*test_app_.secrets, svc));
  add_job("enc", store::SyncMode::Mirror, 3, store::EncryptionMode::Encrypted);
  const auto staging = test_app_.data_dir() / "staging";
  const auto staged_files = [&] {
    std::size_t n = 0;
    if (std::filesystem::exists(staging)) {
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(staging)) ++n;
    }
    return n;
  };

  // The batches are held, unanswered and never applied, until the stopped
  // client leaves them (a stall would apply them once it ends, in the middle
  // of the next run on a slow machine).
  service_->inject("POST", "/api/v1/storage/sync/batch", fake_service::Fault::held_until_client_leaves().forever());
  const std::size_t batches_before = service_->requests_to("POST", "/api/v1/storage/sync/batch").size();
  ASSERT_TRUE(start_sync_sequence(qapp_, "enc", std::nullopt));
  ASSERT_TRUE(wait_for([&](const auto&) {
    return service_->requests_to("POST", "/api/v1/storage/sync/batch").size() > batches_before;
  }));
  ASSERT_TRUE(stop_sync_sequence(*qapp_.runtime));
  wait_idle();
  service_->clear_faults();
  ASSERT_EQ(job_status("enc"), "stopped");
  ASSERT_EQ(staged_files(), 6u) << "a container and a sidecar per file";

  std::ofstream(test_app_.folder("enc") / "f0.txt", std::ios::binary) << "rewritten, and longer than before";
  ASSERT_TRUE(start_sync_sequence(qapp_, "enc", std::nullopt));
  wait_idle();
  ASSERT_EQ(job_status("enc"), "ready");
  EXPECT_EQ(staged_files(), 2u) << "only the superseded upload's container and sidecar";

  qapp_.app.reset();
  test_app_.open();
  qapp_.app = test_app_.app;
  EXPECT_EQ(staged_files(), 0u);
  service_->set_account_security(account_, fake_service::AccountSecurity{});
}

// However the runner's start fails, the queue that was switched to running
// is put back: not running, "error", with the reason.
TEST(RunnerStartTest, EveryFailureToStartPutsTheQueueBack) {
  struct Case {
    const char* name;
    std::function<void()> start;
    std::string message;
  };
  const Case cases[] = {
      {"no thread to spare",
       [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread"); },
       "Не удалось запустить очередь: thread: Resource temporarily unavailable"},
      {"no memory for the context", [] { throw std::bad_alloc(); }, "Не удалось запустить очередь: std::bad_alloc"},
      {"another exception", [] { throw std::runtime_error("odd"); }, "Не удалось запустить очередь: odd"},
      {"not an exception", [] { throw 7; }, "Не удалось запустить очередь: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::SyncRuntime rt;
    (*rt.state.lock())->running = true;
    const auto started = internal::start_or_put_back(rt, c.start);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), c.message);
    const auto s = **rt.state.lock();
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.status, "error");
    EXPECT_EQ(s.message, c.message);
  }
  runtime::SyncRuntime rt;
  (*rt.state.lock())->running = true;
  EXPECT_TRUE(internal::start_or_put_back(rt, [] {}));
  EXPECT_TRUE((*rt.state.lock())->running) << "a started runner owns the queue";
}

}  // namespace
}  // namespace tervox::queue
