/*
 * Checks the job lists given to the user interface and to reports, down to key order, names and
 * explicit nulls in the JSON text. It also fixes the answer while the store is held or poisoned,
 * and the order in which priorities run. The fixture writes jobs straight through the store with
 * chosen timestamps, which makes the newest-first order predictable.
 */
#include "tervox/jobs/job_views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "tervox/store/jobs.h"
#include "tervox/testing/app_state_fixture.h"

namespace tervox::jobs {
namespace {

using app_state::testing::TestApp;
using store::EncryptionMode;
using store::SyncMode;

class JobViewsTest : public ::testing::Test {
 protected:
  // A failed ASSERT_TRUE ends only this helper, not the calling test. The lock is released on
  // return, so the next call can take it.
  void add(const std::string& id, const std::string& path, SyncMode mode, EncryptionMode encryption,
           const std::string& updated_at) {
    auto store = app_state::lock_store(*t_.app);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store::upsert_job(**store, {id, "local-device", path, "Name " + id, updated_at, encryption, mode}));
  }
  store::StoreConnection& conn() { return **t_.app->store->lock_ignoring_poison(); }

  TestApp t_;
};

TEST_F(JobViewsTest, ViewsCarryVariantNamesTheLastErrorAndNullsInKeyOrder) {
  add("a", "/data/a", SyncMode::SyncVersions, EncryptionMode::Plain, "2026-01-01T00:00:00.000Z");
  add("b", "/data/b", SyncMode::FullBackup, EncryptionMode::Encrypted, "2026-01-02T00:00:00.000Z");
  {
    // The lock lives only in this block; sync_jobs below locks the store itself and would
    // otherwise find it held.
    auto store = app_state::lock_store(*t_.app);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store::set_job_error(**store, "a", "Диск отключён"));
    // Sets the update time again, so that whatever set_job_error stamped can affect neither the
    // order nor the expected text.
    ASSERT_TRUE(
        (*store)->execute("UPDATE sync_jobs SET updated_at='2026-01-01T00:00:00.000Z', "
                          "remote_root_id='r1', last_sync_at='2026-01-01T00:00:01.000Z' WHERE id='a'"));
  }
  auto views = sync_jobs(*t_.app);
  ASSERT_TRUE(views) << views.error();
  auto text = json::write_record(*views);
  ASSERT_TRUE(text);
  // "b" comes first because its time is a day later. Comparing raw text also catches a reordered
  // key or a null that was left out.
  EXPECT_EQ(*text,
            R"([{"last_error":null,"id":"b","local_path":"/data/b","remote_root_id":null,"root_name":"Name b",)"
            R"("mode":"FullBackup","encryption":"Encrypted","status":"idle","priority":"medium","total_bytes":0,)"
            R"("updated_at":"2026-01-02T00:00:00.000Z","last_sync_at":null},)"
            R"({"last_error":"Диск отключён","id":"a","local_path":"/data/a","remote_root_id":"r1",)"
            R"("root_name":"Name a","mode":"SyncVersions","encryption":"Plain","status":"error",)"
            R"("priority":"medium","total_bytes":0,"updated_at":"2026-01-01T00:00:00.000Z",)"
            R"("last_sync_at":"2026-01-01T00:00:01.000Z"}])");

  auto rows = store::list_jobs(conn());
  ASSERT_TRUE(rows);
  auto entries = json::write_record(job_report_entries(*rows, conn()));
  ASSERT_TRUE(entries);
  // The report takes the same rows but has fewer keys, in alphabetical order: `last_sync_at`
  // appears as `last_sync` and `root_name` as `name`.
  EXPECT_EQ(*entries, R"([{"error":null,"last_sync":null,"name":"Name b","size":0,"status":"idle"},)"
                      R"({"error":"Диск отключён","last_sync":"2026-01-01T00:00:01.000Z","name":"Name a",)"
                      R"("size":0,"status":"error"}])");
}

TEST_F(JobViewsTest, NoJobsGiveEmptyLists) {
  auto views = sync_jobs(*t_.app);
  ASSERT_TRUE(views);
  EXPECT_TRUE(views->empty());
  EXPECT_TRUE(job_report_entries({}, conn()).empty());
}

TEST_F(JobViewsTest, AnswersTheBusyTextAtOnceWhileAnotherThreadHoldsTheStore) {
  add("a", "/data/a", SyncMode::Mirror, EncryptionMode::Plain, "2026-01-01T00:00:00.000Z");
  // `held` tells the test that the other thread has the lock; `release` lets that thread finish.
  // Without the first wait, sync_jobs could run before the lock is taken.
  std::promise<void> held, release;
  std::thread holder([&] {
    auto store = app_state::lock_store(*t_.app);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto busy = sync_jobs(*t_.app);
  // Released and joined before any assertion: an early return with the thread still joinable would
  // terminate the process.
  release.set_value();
  holder.join();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "Проверка выполняется; список папок обновится после неё");

  EXPECT_TRUE(sync_jobs(*t_.app));
  // A poisoned store gives the same text as a busy one.
  t_.app->store->poison_for_test();
  auto poisoned = sync_jobs(*t_.app);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().text(), "Проверка выполняется; список папок обновится после неё");
}

TEST(JobPriorityTest, StableOrderByRankThenNameBytes) {
  struct Row {
    const char* id;
    const char* priority;
    const char* name;
  };
  // In list order (newest first); the expected run order follows.
  const Row rows[] = {
      {"1", "low", "Alpha"},  {"2", "medium", "Фото"},  {"3", "High", "Beta"},
      {"4", "high", "Zeta"},  {"5", "medium", "Docs2"}, {"6", "urgent", "Docs"},
      {"7", "medium", "Zzz"}, {"8", "high", "Zeta"},    {"9", "medium", "Docs"},
  };
  std::vector<store::SyncJobSummary> jobs;
  for (const auto& r : rows) {
    store::SyncJobSummary s;
    s.id = r.id;
    s.priority = r.priority;
    s.remote_root_name = r.name;
    jobs.push_back(s);
  }
  // The comparator ranks jobs 4 and 8 equal, so only a stable sort keeps them in list order.
  // "Docs" precedes "Docs2" because a prefix sorts first.
  std::stable_sort(jobs.begin(), jobs.end(), cmp_job_priority);
  std::vector<std::string> order;
  for (const auto& j : jobs) order.push_back(j.id);
  // "High" and "urgent" rank as medium; Cyrillic (two-byte) names follow
  // every ASCII name; equal rank and name keep list order (4 before 8, 6 before 9).
  EXPECT_EQ(order, (std::vector<std::string>{"4", "8", "3", "6", "9", "5", "7", "2", "1"}));
}

}  // namespace
}  // namespace tervox::jobs
