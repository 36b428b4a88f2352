/*
 * Exercises the queue's runtime state on an in-memory store: phase reports and retry events change
 * the shared state, which the tests read back either directly or through the poll. The difference
 * matters, because the poll lays the pause over the status and may refresh byte figures, while a
 * direct read shows what is stored. Blocking is tested with a second thread whose future must
 * still be pending after 50 ms, and a barrier keeps the two-thread test in step.
 */
#include "tervox/runtime/sync_runtime.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "tervox/foundation/unicode.h"
#include "tervox/runtime/phase_progress.h"
#include "tervox/runtime/queue_observer.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"

namespace tervox::runtime {
namespace {

using namespace std::chrono_literals;
using retry::RetryIdle;
using retry::RetryWaiting;

// GoogleTest builds a new fixture for each test, so every test starts with its own empty store and
// fresh runtime state.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = store::open_store_in_memory();
    ASSERT_TRUE(conn) << conn.error().text();
    app_.store = std::make_shared<SharedStore>(std::move(*conn));
    app_.runtime = std::make_shared<SyncRuntime>();
  }

  // Goes through the real poll. A refusal is recorded as a test failure and answered with a
  // default status, so the caller can go on without dereferencing an error.
  SyncRuntimeStatus snapshot() {
    auto s = sync_runtime_status(app_);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : SyncRuntimeStatus{};
  }
  // Copies the stored state while the temporary guard still holds the lock. The lock result is
  // dereferenced unchecked, so this must not be called once the state is poisoned.
  SyncRuntimeState state() { return **app_.runtime->state.lock(); }
  // The lock is held while f runs, so f must not call state(), snapshot() or a phase report, which
  // need the same lock.
  void with_state(const std::function<void(SyncRuntimeState&)>& f) { f(**app_.runtime->state.lock()); }
  // Takes the store lock itself, so a test that already holds it must use its own guard instead. A
  // failed ASSERT here leaves only this helper, not the calling test.
  void exec(const std::string& sql) {
    auto g = app_.store->lock();
    ASSERT_TRUE(g);
    auto r = (**g)->execute_batch(sql);
    ASSERT_TRUE(r) << r.error().text();
  }

  // A running queue whose job "j1" has 1000 bytes pending since a base of 500.
  void start_upload_phase() {
    exec(
        "INSERT INTO devices(id, public_id, platform, name, created_at) VALUES('local-device','p','linux','t','x');"
        "INSERT INTO sync_jobs(id, device_id, local_path, remote_root_name, mode, encryption, status, created_at, "
        "updated_at) VALUES('j1','local-device','/d','Docs','mirror','plain','ready','x','x');");
    // Both fields are needed: the poll reads the store only for a running queue with a current
    // job.
    with_state([](SyncRuntimeState& s) {
      s.running = true;
      s.current_job_id = "j1";
    });
    report_phase_progress(app_, progress::Syncing{10, 4, 1000, 500, "Docs"});
  }

  AppHandle app_;
};

// The whole text is compared, so a key that is added, renamed or moved fails here. Absent texts
// appear as null, but check_path is a plain string and appears empty.
TEST_F(RuntimeTest, FreshProcessSnapshotText) {
  EXPECT_EQ(to_json_text(snapshot()),
            R"({"paused":false,"running":false,"status":"idle","message":"Очередь пуста","current_job_id":null,)"
            R"("current_root_name":null,"completed_jobs":0,"total_jobs":0,"processed_files":0,"uploaded_files":0,)"
            R"("phase_status":"idle","last_network_error":null,"network_failures":0,"check_completed":0,)"
            R"("check_total":0,"check_bytes":0,"check_path":"","current_job_total_files":0,)"
            R"("current_job_completed_files":0,"current_job_completed_bytes":0,"current_job_total_bytes":0,)"
            R"("current_file":null,"current_file_bytes":0,"current_file_total_bytes":0,"active_workers":0,)"
            R"("queued_job_ids":[]})");
}

TEST_F(RuntimeTest, BusySnapshotTextWhilePaused) {
  with_state([](SyncRuntimeState& s) {
    s.running = true;
    // The quote inside the second id checks that ids are escaped in the JSON text.
    s.queued_job_ids = {"j2", "j\"3"};
    s.total_jobs = 3;
  });
  report_phase_progress(app_, progress::Preparing{"j1", "Фото"});
  // Fills only the check figures; the phase and message set by the report before it stay.
  // check_total is 0 because a walk does not know its total.
  report_phase_progress(app_, progress::WalkProgress{7, 700, "a/b.txt"});
  app_.runtime->control.pause();
  EXPECT_EQ(to_json_text(snapshot()),
            R"({"paused":true,"running":true,"status":"paused","message":"Подготавливаем «Фото»",)"
            R"("current_job_id":"j1","current_root_name":"Фото","completed_jobs":0,"total_jobs":3,)"
            R"("processed_files":0,"uploaded_files":0,"phase_status":"preparing","last_network_error":null,)"
            R"("network_failures":0,"check_completed":7,"check_total":0,"check_bytes":700,"check_path":"a/b.txt",)"
            R"("current_job_total_files":0,"current_job_completed_files":0,"current_job_completed_bytes":0,)"
            R"("current_job_total_bytes":0,"current_file":null,"current_file_bytes":0,"current_file_total_bytes":0,)"
            R"("active_workers":0,"queued_job_ids":["j2","j\"3"]})");
  // The pause was laid over the status by the poll and not stored, so the phase shows again
  // without a new report.
  app_.runtime->control.resume();
  EXPECT_EQ(snapshot().status, "preparing");
}

// The gate really is paused here, but the poll combines it with the running flag, which is false.
TEST_F(RuntimeTest, PausedGateOutsideARunningQueueIsNotShown) {
  app_.runtime->control.pause();
  EXPECT_FALSE(snapshot().paused);
  EXPECT_EQ(snapshot().status, "idle");
}

TEST_F(RuntimeTest, PoisonedStateAnswersUnavailableAndDropsReports) {
  app_.runtime->state.poison_for_test();
  auto s = sync_runtime_status(app_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "Статус очереди недоступен");
  // Locking a poisoned state is refused, so this report changes nothing. The status is still
  // "idle" when read past the poison below.
  report_phase_progress(app_, progress::Scanning{"Docs"});
  EXPECT_EQ(app_.runtime->state.lock_ignoring_poison()->status, "idle");
  QueueRetryObserver observer(app_);
  // The observer cannot record the wait, yet still answers true, meaning the transfer goes on. The
  // stop flag lies outside the poisoned state and can still turn the answer to false.
  EXPECT_TRUE(observer.on_transfer_event(RetryWaiting{1, 2}));
  app_.runtime->stop_requested = true;
  EXPECT_FALSE(observer.on_transfer_event(RetryIdle{}));
}

// Two threads, each with its own observer and last-error text, wait at once.
TEST_F(RuntimeTest, TwoThreadsWaitingAtOnce) {
  report_phase_progress(app_, progress::Scanning{"Docs"});
  // Each arrive_and_wait ends one phase; the main thread checks between them.
  std::barrier<> phase(3);
  // The barrier counts three threads, so each waiter and the main thread must arrive exactly five
  // times. One call too few on any side would leave the others blocked.
  auto waiter = [&](std::string error, bool first) {
    QueueRetryObserver observer(app_);
    retry::set_last_transfer_error(error);
    EXPECT_TRUE(observer.on_transfer_event(RetryWaiting{1, 4}));
    EXPECT_TRUE(observer.on_transfer_event(RetryWaiting{1, 3}));  // the same wait counts once
    phase.arrive_and_wait();                                      // 1: both wait
    phase.arrive_and_wait();                                      // 2: checked
    if (first) {
      EXPECT_TRUE(observer.on_transfer_event(RetryIdle{}));
    }
    phase.arrive_and_wait();  // 3: the first left
    phase.arrive_and_wait();  // 4: checked
    if (!first) {
      EXPECT_TRUE(observer.on_transfer_event(RetryIdle{}));
    }
    phase.arrive_and_wait();  // 5: both left
  };
  std::jthread a(waiter, "Сбой A", true);
  std::jthread b(waiter, "Сбой B", false);
  phase.arrive_and_wait();
  // Read between the first and second arrival, while both waiters stand at the barrier, so the
  // counts cannot change during the checks.
  SyncRuntimeState s = state();
  EXPECT_EQ(s.connection_waits, 2u);
  EXPECT_EQ(s.network_failures, 2u);
  ASSERT_TRUE(s.last_network_error);
  // Which thread reported last is not fixed, so either error text is right.
  EXPECT_TRUE(*s.last_network_error == "Сбой A" || *s.last_network_error == "Сбой B");
  // The countdown is certain all the same: the last report of each thread says 3 seconds, so the
  // last one overall does too.
  EXPECT_TRUE(s.message.ends_with(". Попытка 1, повтор через 3 с. Очередь и данные сохранены")) << s.message;
  EXPECT_EQ(s.status, "waiting_connection");
  EXPECT_EQ(snapshot().phase_status, "scanning");
  // The phase from before the waits is set aside once and not replaced by the second waiter's own
  // "waiting_connection" status.
  EXPECT_EQ(s.resume_status, (ResumeStatus{"scanning", "Проверяем «Docs»"}));
  phase.arrive_and_wait();
  phase.arrive_and_wait();
  // One of two waiters has left. The wait stays visible until the count reaches 0.
  EXPECT_EQ(state().status, "waiting_connection");
  EXPECT_EQ(state().connection_waits, 1u);
  phase.arrive_and_wait();
  phase.arrive_and_wait();
  s = state();
  EXPECT_EQ(s.status, "scanning");
  EXPECT_EQ(s.message, "Проверяем «Docs»");
  EXPECT_EQ(s.connection_waits, 0u);
  EXPECT_FALSE(s.resume_status);
  // The failure count is a running total and does not go down when waits end.
  EXPECT_EQ(s.network_failures, 2u);
}

// A phase report during a wait replaces the phase that was set aside, not the visible status. The
// wait begins in scanning, syncing arrives meanwhile, and the end of the wait shows syncing.
TEST_F(RuntimeTest, PhaseChangeDuringAWaitIsShownAfterIt) {
  report_phase_progress(app_, progress::Scanning{"Docs"});
  QueueRetryObserver observer(app_);
  EXPECT_TRUE(observer.on_transfer_event(RetryWaiting{2, 8}));
  // No transfer error was set on this thread, so a general text takes its place in both the
  // message and last_network_error.
  EXPECT_EQ(state().message, "Временная ошибка передачи. Попытка 2, повтор через 8 с. Очередь и данные сохранены");
  EXPECT_EQ(state().last_network_error, "Временная ошибка передачи");
  report_phase_progress(app_, progress::Syncing{3, 5, 100, 0, "Docs"});
  EXPECT_EQ(snapshot().status, "waiting_connection");
  EXPECT_EQ(snapshot().phase_status, "syncing");
  EXPECT_TRUE(observer.on_transfer_event(RetryIdle{}));
  EXPECT_EQ(snapshot().status, "syncing");
  EXPECT_EQ(snapshot().message, "Синхронизация «Docs»: 5 файлов");
  EXPECT_EQ(snapshot().phase_status, "syncing");
  // With nobody waiting a phase report never shows the overlay.
  report_phase_progress(app_, progress::Indexing{"Docs", 9});
  EXPECT_EQ(snapshot().status, "indexing");
}

TEST_F(RuntimeTest, ObserverAnswersStopAndHoldsWhilePaused) {
  QueueRetryObserver observer(app_);
  app_.runtime->control.pause();
  // The future of std::async waits for its thread when destroyed, so the gate has to be released
  // before the test ends.
  auto answer = std::async(std::launch::async, [&] { return observer.on_transfer_event(RetryWaiting{1, 1}); });
  EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
  app_.runtime->control.stop();
  EXPECT_FALSE(answer.get());
  EXPECT_EQ(state().connection_waits, 0u);  // a stopped wait is not counted
  // Clears the gate's own stop, so the false answer below comes from stop_requested alone.
  app_.runtime->control.reset();
  app_.runtime->stop_requested = true;
  EXPECT_FALSE(observer.on_transfer_event(RetryIdle{}));
}

// A stop check answers true for stop, the reverse of the gate and the observer, whose true means
// go on. It blocks while the gate is paused, and either the queue's flag or a stopped gate makes
// it true.
TEST_F(RuntimeTest, StopChecks) {
  StopCheck check = make_stop_check(app_);
  EXPECT_FALSE(check());
  app_.runtime->control.pause();
  auto paused = std::async(std::launch::async, check);
  EXPECT_EQ(paused.wait_for(50ms), std::future_status::timeout);
  app_.runtime->control.resume();
  EXPECT_FALSE(paused.get());
  // The queue's flag answers at once even while the gate is paused.
  app_.runtime->control.pause();
  app_.runtime->stop_requested = true;
  EXPECT_TRUE(is_stop_requested(app_));
  // Reopens the gate but leaves stop_requested set, so the check is true because of the flag.
  app_.runtime->control.reset();
  EXPECT_TRUE(check());
  // The opposite case: the flag is clear and the gate is stopped.
  app_.runtime->stop_requested = false;
  app_.runtime->control.stop();
  EXPECT_TRUE(check());
}

TEST_F(RuntimeTest, ByteFiguresRefreshFromTheStore) {
  start_upload_phase();
  // Completed below the base adds nothing; a running upload adds its bytes.
  exec(
      "INSERT INTO transfer_totals(job_id, completed, pending) VALUES('j1', 400, 0) "
      "ON CONFLICT(job_id) DO UPDATE SET completed = 400");
  // 400 completed lies below the base of 500, so the figure is 0 and does not wrap.
  EXPECT_EQ(snapshot().current_job_completed_bytes, 0u);
  exec("UPDATE transfer_totals SET completed = 800 WHERE job_id = 'j1'");
  // 800 less the base of 500 is 300.
  EXPECT_EQ(snapshot().current_job_completed_bytes, 300u);
  exec("UPDATE transfer_totals SET completed = 5000 WHERE job_id = 'j1'");
  // 5000 less 500 would be 4500, which is cut to the phase's 1000.
  EXPECT_EQ(snapshot().current_job_completed_bytes, 1000u);  // never above the phase's total
  EXPECT_FALSE(snapshot().current_file);
  // A poll while the store lock is held elsewhere keeps the last figures.
  auto held = app_.store->lock();
  ASSERT_TRUE(held);
  // Runs on the guard already held, since exec would try to lock the store again. A refreshed
  // figure would be 100, so the 1000 expected below proves that the store was not read.
  ASSERT_TRUE((**held)->execute_batch("UPDATE transfer_totals SET completed = 600 WHERE job_id = 'j1'"));
  // The poll must finish although this thread keeps the store lock; one that waited for it would
  // miss the 5 seconds.
  auto poll = std::async(std::launch::async, [&] { return snapshot(); });
  ASSERT_EQ(poll.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(poll.get().current_job_completed_bytes, 1000u);
}

TEST_F(RuntimeTest, QueueCountsAfterAFailedJob) {
  with_state([](SyncRuntimeState& s) {
    s.queued_job_ids = {"j2", "j3"};
    s.total_jobs = 3;
    s.current_job_id = "j1";
  });
  report_phase_progress(app_, progress::JobFailed{"j1", false, "диск недоступен"});
  // No root name was reported for this job, so the message falls back to its id.
  EXPECT_EQ(state().message, "Ошибка «j1»: диск недоступен");
  report_phase_progress(app_, progress::JobLeft{});
  with_state([](SyncRuntimeState& s) { s.queued_job_ids = {"j3"}; });
  report_phase_progress(app_, progress::JobFinished{});
  EXPECT_EQ(state().completed_jobs, 1u);
  // The total is now the finished job plus the queued j3; the failed j1 no longer counts.
  EXPECT_EQ(state().total_jobs, 2u);
  // With the flag true the job ended by a stop, so the message says the queue is kept and leaves
  // out the error text "x".
  report_phase_progress(app_, progress::JobFailed{"j3", true, "x"});
  EXPECT_EQ(state().message, "Синхронизация остановлена. Очередь сохранена");
}

// A name with direction controls is quoted isolated (between U+2068 and
// U+2069, balanced), so that it cannot reorder the rest of the queue's text.
TEST_F(RuntimeTest, NamesInTheQueueTextsAreIsolated) {
  const std::string name = "Счёт\u202Efdp.exe\u2069\u202E";
  // The name contains a U+2069 of its own, which would close a single isolate early. A second
  // U+2068 in front pairs with it, giving two openers and two closers.
  const std::string shown = "\u2068\u2068" + name + "\u2069";
  ASSERT_EQ(bidi_isolated(name), shown);
  const std::string error = "Нет доступа\u202E к диску";
  // The cases run in order on one state and build on each other: the upload step takes its total
  // of 3 from the Syncing report before it, and the failed job shows the name reported earlier
  // instead of "j1". The step shows 0 threads because no worker count was reported.
  const std::pair<PhaseUpdate, std::string> cases[] = {
      {progress::Preparing{"j1", name}, "Подготавливаем «" + shown + "»"},
      {progress::Scanning{name}, "Проверяем «" + shown + "»"},
      {progress::Deleting{name, 2}, "«" + shown + "»: переносим в корзину 2 удалённых файлов"},
      {progress::Syncing{0, 3, 10, 0, name}, "Синхронизация «" + shown + "»: 3 файлов"},
      {progress::UploadStep{1, 1, name}, "«" + shown + "»: передано файлов 1 из 3 · 0 потока"},
      {progress::NamesSkipped{name, 1, "x\u202Ey"},
       "«" + shown + "»: Пропущено файлов с недопустимыми именами (не UTF-8): 1, например «\u2068x\u202Ey\u2069»"},
      {progress::JobFailed{"j1", false, error}, "Ошибка «" + shown + "»: \u2068" + error + "\u2069"},
  };
  for (const auto& [update, message] : cases) {
    report_phase_progress(app_, update);
    EXPECT_EQ(state().message, message);
  }
  // The queue keeps the name itself; only its texts isolate it.
  EXPECT_EQ(state().current_root_name, name);
}

TEST_F(RuntimeTest, UploadReportsAndWorkerCounts) {
  report_phase_progress(app_, progress::Syncing{600, 12, 4096, 0, "Docs"});
  report_phase_progress(app_, progress::WorkerCount{9});
  // The reported 9 is capped at 4.
  EXPECT_EQ(state().active_workers, 4u);
  report_phase_progress(app_, progress::UploadStep{3, 3, "Docs"});
  EXPECT_EQ(state().message, "«Docs»: передано файлов 3 из 12 · 4 потока");
  EXPECT_EQ(state().uploaded_files, 3u);
  // Six workers leave though only four are counted; the count stops at 0 instead of wrapping.
  for (int i = 0; i < 6; ++i) report_phase_progress(app_, progress::UploadWorkerLeft{});
  EXPECT_EQ(state().active_workers, 0u);
  // These reports add to the count where the upload step set it: 3, then 5 from the batch and 1
  // from the single upload make 9.
  report_phase_progress(app_, progress::ScanPassBatch{5});
  report_phase_progress(app_, progress::ScanPassUpload{});
  EXPECT_EQ(state().uploaded_files, 9u);
  // The bytes EF BF BD are U+FFFD in UTF-8. Neither text holds a direction control, so both are
  // quoted without isolates.
  report_phase_progress(app_, progress::NamesSkipped{"Docs", 2, "a\xEF\xBF\xBD"});
  EXPECT_EQ(state().message,
            "«Docs»: Пропущено файлов с недопустимыми именами (не UTF-8): 2, например «a\xEF\xBF\xBD»");
}

TEST_F(RuntimeTest, VerificationCountsTakeOnlyNonNegativeIntegers) {
  struct Case {
    nlohmann::json record;
    std::uint64_t total, completed, bytes;
  };
  // A missing key, a negative number, a fraction, a string and a record that is not an object all
  // count as 0.
  const Case cases[] = {
      {{{"files_total", 10}, {"files_completed", 4}, {"bytes_checked", 99}}, 10, 4, 99},
      {{{"files_completed", 4}}, 0, 4, 0},
      {{{"files_total", -1}, {"files_completed", 1.5}, {"bytes_checked", "7"}}, 0, 0, 0},
      {nlohmann::json::array(), 0, 0, 0},
  };
  // The state carries over between cases, so a missing value must be written as 0 and not left
  // alone: the total of 10 from the first case has to be gone in the second.
  for (const auto& c : cases) {
    report_phase_progress(app_, progress::ServerVerification{"Docs", c.record});
    SyncRuntimeState s = state();
    EXPECT_EQ(s.check_total, c.total) << c.record;
    EXPECT_EQ(s.check_completed, c.completed) << c.record;
    EXPECT_EQ(s.check_bytes, c.bytes) << c.record;
    EXPECT_EQ(s.message, "Проверяем сохранённые данные сервера «Docs»: " + std::to_string(c.completed) + " из " +
                             std::to_string(c.total) + " файлов");
  }
}

TEST_F(RuntimeTest, ScanRecordingReportsThrottleThemselves) {
  platform::FakeClock clock;
  ReportThrottle throttle(clock);
  report_phase_progress(app_, progress::ScanRecordingProgress{&throttle, 1, "a"});
  // 150 ms after the accepted report the next one is dropped, not kept for later, so "b" is never
  // shown.
  clock.advance(150ms);
  report_phase_progress(app_, progress::ScanRecordingProgress{&throttle, 2, "b"});
  EXPECT_EQ(state().check_completed, 1u);
  EXPECT_EQ(state().check_path, "a");
  // Now 210 ms have passed since "a" was accepted. The dropped report did not restart the
  // interval, so "c" goes through.
  clock.advance(60ms);
  report_phase_progress(app_, progress::ScanRecordingProgress{&throttle, 3, "c"});
  EXPECT_EQ(state().check_completed, 3u);
}

}  // namespace
}  // namespace tervox::runtime
