// The single job run outside the queue against the service double.
#include "tervox/queue/single_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "queue_fixture.h"

namespace tervox::queue {
namespace {

using namespace std::chrono_literals;
using testing::QueueTest;

// Adds what a direct call of `run_archive_queue` needs around it: `bind` prepares the server side
// of a job, while `count` and `activity_messages` read what a run left in the local store and on
// the service double.
class SingleRunTest : public QueueTest {
 protected:
  // Takes the store lock for the length of the call. A query without a value gives -1, so a broken
  // query cannot pass for an expected 0.
  std::int64_t count(const std::string& sql_text) {
    auto store = app_state::lock_store(*test_app_.app);
    auto v = (*store)->query_scalar<std::int64_t>(sql_text);
    return v ? *v : -1;
  }
  // Keeps successful `sync_cycle` records that carry neither a root id nor a device id. The double
  // is shared by the suite, so records of earlier tests may come first; callers look at the end of
  // the list or for their job's name.
  std::vector<std::string> activity_messages() {
    std::vector<std::string> out;
    for (const auto& a : service_->activities()) {
      if (a.action == "sync_cycle" && a.status == "success" && !a.root_id && !a.device_id) out.push_back(a.message);
    }
    return out;
  }
  // Binds the job the way a queued run does, so the single run finds a root.
  void bind(const std::string& id, const std::string& name, const std::string& mode = "archive") {
    const std::string root_id = service_->add_root(account_, name, mode);
    const auto folder = test_app_.folder(id);
    service_->update_root(root_id, [&](fake_service::RootInfo& r) {
      // The entry joins this app's own device id to the job's local folder. The failed-binding
      // test below leaves it out and uses a foreign root name.
      r.devices.push_back(
          {"entry-" + id, test_app_.app->device_public_id, "t", "linux", folder.string(), true, true, std::nullopt});
    });
    // Without this id the run stops with "Сначала подготовьте серверную папку".
    sql("UPDATE sync_jobs SET remote_root_id='" + root_id + "' WHERE id='" + id + "'");
  }
};

TEST_F(SingleRunTest, AnArchiveJobIsSentToItsEndWithOneActivityRecordPerRun) {
  sign_in();
  const std::string name = add_job("a", store::SyncMode::Archive, 3);
  bind("a", name);
  const auto first = run_archive_queue(qapp_, "a");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 3u);
  const auto again = run_archive_queue(qapp_, "a");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 0u);
  const auto messages = activity_messages();
  // Must stop the test here: with fewer than two records the unsigned `size() - 2` below would
  // wrap around.
  ASSERT_GE(messages.size(), 2u);
  // Counted from the end, the first run's record is second to last; the second run, with nothing
  // new to send, still leaves one with 0.
  EXPECT_EQ(messages[messages.size() - 2], "Синхронизация папки «" + name + "»: передано файлов 3");
  EXPECT_EQ(messages.back(), "Синхронизация папки «" + name + "»: передано файлов 0");
  EXPECT_EQ(job_status("a"), "synchronizing") << "the status stays as the job gate set it";
  EXPECT_EQ(state(), runtime::initial_runtime_status()) << "nothing reported to the queue record";
}

TEST_F(SingleRunTest, RefusesWhileSettingsChangeOrAQueueHoldsTheJob) {
  sign_in();
  add_job("a", store::SyncMode::Archive, 1);
  // `arrange` gets both the runtime and its locked state, because `maintenance` sits on the
  // runtime and the queue fields in the state.
  struct Case {
    const char* name;
    std::function<void(runtime::SyncRuntime&, runtime::SyncRuntimeState&)> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"maintenance", [](auto& rt, auto&) { rt.maintenance = true; }, std::string(kMaintenanceText)},
      {"running in the queue",
       [](auto&, auto& s) {
         s.running = true;
         s.current_job_id = "a";
       },
       std::string(kJobInQueueText)},
      {"waiting in the queue",
       [](auto&, auto& s) {
         s.running = true;
         s.current_job_id = "other";
         s.queued_job_ids = {"a"};
       },
       std::string(kJobInQueueText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The block ends the lock before the run below, which has to look at the same state to
      // refuse.
      auto s = qapp_.runtime->state.lock();
      c.arrange(*qapp_.runtime, **s);
    }
    const auto ran = run_archive_queue(qapp_, "a");
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().text(), c.expected);
    // No file rows: the refusal came before a scan stored anything.
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_nodes"), 0);
    // Puts back both things a case may have changed, so the next one starts idle. The lock taken
    // below ends with this pass, before the next pass locks again.
    qapp_.runtime->maintenance = false;
    auto s = qapp_.runtime->state.lock();
    **s = runtime::initial_runtime_status();
  }
}

TEST_F(SingleRunTest, TheSharedStoreStaysFreeWhileFilesAreSent) {
  sign_in();
  const std::string name = add_job("a", store::SyncMode::Archive, 2);
  bind("a", name);
  // The stall holds an upload open long enough for the 5 ms polling below to notice it and try the
  // store while the transfer still runs.
  service_->inject("POST", "/api/v1/storage/resumable/fast", fake_service::Fault::real().stalled(1500ms));
  // The double is shared by the tests of this suite: only a request of this
  // run counts.
  const std::size_t uploads_before = service_->requests_to("POST", "/api/v1/storage/resumable/fast").size();
  // The run blocks until its end, so it goes to another thread and leaves this one free to watch.
  auto ran = std::async(std::launch::async, [&] { return run_archive_queue(qapp_, "a"); });
  bool upload_seen = false;
  const auto give_up = std::chrono::steady_clock::now() + testing::kHangDetector;
  while (!upload_seen && std::chrono::steady_clock::now() < give_up) {
    upload_seen = service_->requests_to("POST", "/api/v1/storage/resumable/fast").size() > uploads_before;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(upload_seen);
  {
    // The block drops the lock before `ran.get()`; kept longer, the run could wait for the store
    // while this thread waits for the run.
    auto tried = app_state::try_lock_store(*test_app_.app);
    EXPECT_TRUE(tried.has_value()) << "the shared store is held across the transfer";
  }
  const auto result = ran.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 2u);
}

TEST_F(SingleRunTest, AFailedBindingCheckScansAndSendsNothing) {
  sign_in();
  add_job("a", store::SyncMode::Archive, 2);
  // A root that exists on the service but has another name and no device entry, so the job has an
  // id to check and the check fails.
  const std::string root_id = service_->add_root(account_, "Elsewhere-" + new_random_id(), "archive");
  sql("UPDATE sync_jobs SET remote_root_id='" + root_id + "' WHERE id='a'");
  const auto ran = run_archive_queue(qapp_, "a");
  ASSERT_FALSE(ran);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_nodes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations"), 0);

  sql("UPDATE sync_jobs SET remote_root_id=NULL WHERE id='a'");
  EXPECT_EQ(run_archive_queue(qapp_, "a").error().text(), "Сначала подготовьте серверную папку");
  EXPECT_EQ(run_archive_queue(qapp_, "missing").error().text(), "Задание не найдено");
}

TEST_F(SingleRunTest, ATwoWayJobGetsOneQuietRunAndAnswersWhatItTransferred) {
  sign_in();
  const std::string name = add_job("tw", store::SyncMode::SyncVersions, 2);
  bind("tw", name, "sync");
  const auto sent = run_archive_queue(qapp_, "tw");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 2u);
  // The last record may belong to an earlier test, so only one naming this job counts. The empty
  // test comes first because `back()` needs an element.
  EXPECT_TRUE(activity_messages().empty() || activity_messages().back().find(name) == std::string::npos)
      << "no activity record on the two-way road";
}

}  // namespace
}  // namespace tervox::queue
