/*
 * Exercises the folder maintenance commands: scanning, answering deletion requests, listing and
 * resolving conflicts, and clearing the content index. Each test starts with one mirror job on a
 * folder of its own, calls a command and compares its answer, then mostly reads the stored outcome
 * back with plain SQL. Direct store setup sits in inner blocks, so its lock is released before the
 * command or the next query asks for the store.
 */
#include "tervox/two_way_commands/job_maintenance.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tervox/hash_cache/hash_cache.h"
#include "tervox/store/jobs.h"
#include "tervox/testing/app_state_fixture.h"

namespace tervox::two_way_commands {
namespace {

namespace fs = std::filesystem;
using app_state::testing::TestApp;

class JobCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = app.folder("Docs");
    add_job("mirror-job", folder, store::SyncMode::Mirror);
  }

  void add_job(const std::string& id, const fs::path& path, store::SyncMode mode) {
    // Held until the helper returns, so a test must give up its own store lock before it calls
    // this or `query`.
    auto store = app_state::lock_store(*app.app).value();
    store::SyncJob job{
        id, "local-device", path.string(), "Docs", "2026-01-01T00:00:00.000Z", store::EncryptionMode::Plain, mode};
    ASSERT_TRUE(store::upsert_job(*store, job).has_value());
  }

  template <class T>
  T query(const std::string& sql) {
    auto store = app_state::lock_store(*app.app).value();
    auto value = store->query_scalar<T>(sql);
    // A failed query is reported here and then yields 0 or an empty string, so an expectation of 0
    // may hold although the test fails.
    EXPECT_TRUE(value.has_value()) << sql;
    return value.value_or(T{});
  }

  // The temporary stream closes at the end of the statement, so the text is written out before a
  // scan reads the folder.
  void write(const std::string& name, const std::string& text) { std::ofstream(folder / name) << text; }

  TestApp app;
  fs::path folder;
};

TEST_F(JobCommands, ScanRecordsChangesWithoutTransfersAndMarksAVanishedFolderOffline) {
  write("a.txt", "a");
  write("b.txt", "bb");
  auto first = scan_sync_job(*app.app, "mirror-job");
  ASSERT_TRUE(first.has_value()) << first.error();
  // Both files are new to the job: 2 present, 2 changed, 0 missing, 2 queued and no pause.
  EXPECT_EQ(*first, (ScanSummary{2, 2, 0, 2, std::nullopt}));
  EXPECT_EQ(json::write_record(*first).value(),
            R"({"current_files":2,"changed_files":2,"missing_files":0,"queued_uploads":2,"paused_reason":null})");
  EXPECT_EQ(query<std::string>("SELECT status FROM sync_jobs WHERE id='mirror-job'"), "synchronizing");

  auto unchanged = scan_sync_job(*app.app, "mirror-job");
  ASSERT_TRUE(unchanged.has_value()) << unchanged.error();
  // The first scan recorded both files, so they are still counted as present but neither is queued
  // a second time.
  EXPECT_EQ(*unchanged, (ScanSummary{2, 0, 0, 0, std::nullopt}));

  fs::remove_all(folder);
  auto gone = scan_sync_job(*app.app, "mirror-job");
  ASSERT_FALSE(gone.has_value());
  // Only the fixed beginning of the message is compared; whatever follows it is left open.
  EXPECT_TRUE(gone.error().text().starts_with("Исходная папка недоступна: ")) << gone.error();
  EXPECT_EQ(query<std::string>("SELECT status FROM sync_jobs WHERE id='mirror-job'"), "offline");
  // An unreadable folder is never taken for deleted files.
  EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM file_nodes WHERE job_id='mirror-job' AND deleted_at IS NOT NULL"),
            0);
}

TEST_F(JobCommands, ScanRefusalsChangeNothing) {
  add_job("two-way", app.folder("Both"), store::SyncMode::SyncVersions);
  EXPECT_EQ(scan_sync_job(*app.app, "two-way").error().text(), std::string(kTwoWayScanRefusedText));
  // Still "idle": the refusal comes before the scan touches the status, which a successful scan of
  // new files leaves at "synchronizing".
  EXPECT_EQ(query<std::string>("SELECT status FROM sync_jobs WHERE id='two-way'"), "idle");

  add_job("imported", app.folder("Old"), store::SyncMode::Mirror);
  {
    auto store = app_state::lock_store(*app.app).value();
    ASSERT_TRUE(store::set_job_status(*store, "imported", store::SyncJobStatus::NeedsBinding).has_value());
  }
  EXPECT_EQ(scan_sync_job(*app.app, "imported").error().text(),
            "Импортированы только настройки. Откройте «Папки сервера» и подтвердите сопоставление перед запуском.");
  EXPECT_FALSE(scan_sync_job(*app.app, "nobody").has_value());

  // Poisoning comes last because every later attempt to lock this store would fail; the next test
  // gets a fresh fixture.
  app.app->store->poison_for_test();
  EXPECT_EQ(scan_sync_job(*app.app, "mirror-job").error().text(), "Локальная база занята");
}

TEST_F(JobCommands, ADeletionDecisionLandsOnlyOnTheRequestTheUserSaw) {
  {
    auto store = app_state::lock_store(*app.app).value();
    ASSERT_TRUE(two_way::two_way_schema(*store).has_value());
    ASSERT_TRUE(two_way::upsert_deletion_request(*store, "mirror-job", "a.txt", "fp-2", "reason").has_value());
  }
  // The stored request carries "fp-2", so an answer with "fp-1" belongs to an older state of the
  // file and must not be applied.
  EXPECT_EQ(confirm_sync_deletion(*app.app, "mirror-job", "a.txt", "fp-1", true).error().text(),
            "Запрос удаления изменился. Откройте список заново");
  // SQL answers 1 while the column is NULL, which means the request is still unanswered.
  EXPECT_EQ(query<std::int64_t>("SELECT approved IS NULL FROM sync_deletion_requests WHERE path='a.txt'"), 1);
  ASSERT_TRUE(confirm_sync_deletion(*app.app, "mirror-job", "a.txt", "fp-2", true).has_value());
  EXPECT_EQ(query<std::int64_t>("SELECT approved FROM sync_deletion_requests WHERE path='a.txt'"), 1);
  // The command never waits for the shared store lock.
  auto held = app_state::lock_store(*app.app).value();
  // `held` keeps the lock on this same thread until the test ends, so a command that waited for it
  // would never return. The call also shows that an answered request accepts another answer with
  // the same fingerprint.
  EXPECT_TRUE(confirm_sync_deletion(*app.app, "mirror-job", "a.txt", "fp-2", false).has_value());
}

TEST_F(JobCommands, ConflictsAreListedWithDeletionRequestsAndResolvedByChoice) {
  {
    auto store = app_state::lock_store(*app.app).value();
    ASSERT_TRUE(two_way::two_way_schema(*store).has_value());
    // b.txt is inserted before a.txt to show that the listing sorts by path, and the row of
    // "other-job" must stay out of it.
    ASSERT_TRUE(
        store
            ->execute("INSERT INTO two_way_conflicts(job_id, path, fingerprint, reason, remote_copy, resolution) "
                      "VALUES ('mirror-job', 'b.txt', 'f', 'both changed', '/copy', NULL), "
                      "('mirror-job', 'a.txt', 'g', 'both changed', NULL, 'remote'), "
                      "('other-job', 'z.txt', 'h', 'elsewhere', NULL, NULL)")
            .has_value());
    ASSERT_TRUE(two_way::upsert_deletion_request(*store, "mirror-job", "gone.txt", "fp", "reason").has_value());
  }
  auto listed = sync_conflicts(*app.app, "mirror-job");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // Two conflicts and one deletion request; a.txt is listed although it already has a resolution.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].path, "a.txt");
  EXPECT_EQ((*listed)[1].path, "b.txt");
  EXPECT_EQ((*listed)[1].remote_copy, "/copy");
  EXPECT_EQ((*listed)[2].path, "gone.txt");
  EXPECT_EQ((*listed)[2].deletion_fingerprint, "fp");

  EXPECT_EQ(resolve_sync_conflict(*app.app, "mirror-job", "b.txt", "keep").error().text(),
            "Неизвестное решение конфликта");
  // z.txt has a conflict, but under "other-job": the lookup needs job and path to match together.
  EXPECT_EQ(resolve_sync_conflict(*app.app, "mirror-job", "z.txt", "local").error().text(), "Конфликт не найден");
  ASSERT_TRUE(resolve_sync_conflict(*app.app, "mirror-job", "b.txt", "both").has_value());
  EXPECT_EQ(query<std::string>("SELECT resolution FROM two_way_conflicts WHERE path='b.txt'"), "both");
}

TEST_F(JobCommands, ClearingTheContentIndexMakesTheNextRunVerifyEverything) {
  write("a.txt", "a");
  ASSERT_TRUE(scan_sync_job(*app.app, "mirror-job").has_value());
  {
    auto store = app_state::lock_store(*app.app).value();
    ASSERT_TRUE(hash_cache::ensure_cache_tables(*store).has_value());
    ASSERT_TRUE(
        hash_cache::upsert_hash_cache(*store, "mirror-job", "a.txt", "stamp", std::string(64, 'a')).has_value());
    // Without this the baseline could still be pending from the start, and the last check would
    // prove nothing about the clearing.
    ASSERT_TRUE(store::mark_first_baseline_complete(*store, "mirror-job").has_value());
  }

  // The lock is a temporary released at the end of the statement, so the command can take the
  // queue state itself.
  app.runtime->state.lock().value()->running = true;
  EXPECT_EQ(clear_content_index(*app.app, *app.runtime, "mirror-job").error().text(), "Stop transfers first");
  // A refused call must not leave the flag set, or later calls would be refused as in the next
  // step.
  EXPECT_FALSE(app.runtime->maintenance.load());
  app.runtime->state.lock().value()->running = false;
  app.runtime->maintenance.store(true);
  EXPECT_EQ(clear_content_index(*app.app, *app.runtime, "mirror-job").error().text(),
            "Folder settings are being updated");
  // The test raised the flag itself, so it lowers it before the call that is meant to succeed.
  app.runtime->maintenance.store(false);

  ASSERT_TRUE(clear_content_index(*app.app, *app.runtime, "mirror-job").has_value());
  EXPECT_FALSE(app.runtime->maintenance.load());
  EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM local_hash_cache WHERE scope='mirror-job'"), 0);
  {
    auto store = app_state::lock_store(*app.app).value();
    // Clearing drops the cached hashes and also reopens the first baseline, which was marked
    // complete above.
    EXPECT_TRUE(store::is_first_baseline_pending(*store, "mirror-job").value());
  }

  app.runtime->state.poison_for_test();
  EXPECT_EQ(clear_content_index(*app.app, *app.runtime, "mirror-job").error().text(), "Queue unavailable");
}

}  // namespace
}  // namespace tervox::two_way_commands
