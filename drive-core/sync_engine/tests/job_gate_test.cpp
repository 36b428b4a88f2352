/*
 * Checks the step that decides whether a job may go on after a scan: first the pure policy over
 * file counts, then the gate that scans the job's folder, records the result and sets the job's
 * status. The gate tests change the folder, call the gate and compare both the returned summary
 * and the stored rows. The last test passes in a finished scan and watches the progress reported
 * to the runtime state.
 */
#include "tervox/sync_engine/job_gate.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "tervox/scanner/scanner.h"
#include "tervox/store/partitions.h"

namespace tervox::sync_engine {
namespace {

using store::SyncMode;

struct PolicyCase {
  std::uint64_t known, missing;
  SyncMode mode;
  bool first_baseline;
  std::optional<std::string_view> reason;
};

TEST(DeletionPolicy, Table) {
  // Mass deletion wins over the mode's own reason: with 20 known, SyncVersions gets its own text
  // at 19 missing and the mass text at 20. At 81 known, 20 missing is under a quarter, as 20 x 4 =
  // 80. In the last row a 64-bit missing x 4 would wrap to UINT64_MAX - 3, below known, and hide
  // the deletion.
  const PolicyCase cases[] = {
      {20, 19, SyncMode::Mirror, false, std::nullopt},  // missing below 20
      {20, 19, SyncMode::SyncVersions, false, kSyncVersionsReason},
      {80, 20, SyncMode::Mirror, false, kMassDeletionReason},  // 20 x 4 = 80
      {81, 20, SyncMode::Mirror, false, std::nullopt},
      {81, 20, SyncMode::FullBackup, false, kFullBackupReason},
      {19, 19, SyncMode::Mirror, false, std::nullopt},  // known below 20
      {20, 20, SyncMode::Mirror, false, kMassDeletionReason},
      {20, 20, SyncMode::SyncVersions, false, kMassDeletionReason},
      {20, 20, SyncMode::FullBackup, false, kMassDeletionReason},
      {1000, 1000, SyncMode::Archive, false, std::nullopt},
      {1000, 1000, SyncMode::Mirror, true, std::nullopt},  // first baseline
      {1000, 0, SyncMode::FullBackup, false, std::nullopt},
      {5, 1, SyncMode::FullBackup, false, kFullBackupReason},
      {UINT64_MAX, UINT64_MAX, SyncMode::Mirror, false, kMassDeletionReason},
  };
  for (const auto& c : cases) {
    auto reason = deletion_policy({c.known, c.missing, c.mode, c.first_baseline});
    EXPECT_EQ(reason, c.reason ? std::optional<std::string>(std::string(*c.reason)) : std::nullopt)
        << c.known << " known, " << c.missing << " missing, mode " << store::sync_mode_text(c.mode)
        << (c.first_baseline ? ", first baseline" : "");
  }
}

using JobGateTest = testing::EngineTest;

TEST_F(JobGateTest, UnknownJobChangesNothing) {
  auto r = job_gate(*conn_, "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Задание синхронизации не найдено");
  EXPECT_EQ(job_status(), "idle");
}

TEST_F(JobGateTest, MissingFolderPutsTheJobOffline) {
  // The database lies in a sibling directory, so the gate can still store the offline status.
  std::filesystem::remove_all(folder_);
  auto r = job_gate(*conn_, "job");
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<JobSourceUnavailable>(r.error().variant()));
  EXPECT_EQ(r.error().text(), "Исходная папка недоступна: No such file or directory (os error 2)");
  EXPECT_EQ(job_status(), "offline");
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_nodes"), 0);
}

TEST_F(JobGateTest, RecordsScansAndPausesOnMassDeletion) {
  for (int i = 0; i < 40; ++i) write_file("f" + std::to_string(i));
  write_file("Sub/inside.txt");
  ASSERT_TRUE(store::ensure_folder_partitions(*conn_));
  // Hands "Sub" to another job, so the 41 files written count as 40 for this one.
  ASSERT_TRUE(
      conn_->execute("INSERT INTO folder_partitions(parent_job_id, relative_path, child_job_id) "
                     "VALUES('job', 'Sub', 'child')"));
  auto first = job_gate(*conn_, "job");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->current_files, 40u);  // the partition's file is not scanned
  EXPECT_FALSE(first->pause_reason);     // the first baseline never pauses
  EXPECT_EQ(job_status(), "synchronizing");
  // Without this the next gate would still count as a first baseline and 20 missing files would
  // not pause it.
  ASSERT_TRUE(store::mark_first_baseline_complete(*conn_, "job"));
  // 20 of 40 vanish: at least 20 and at least a quarter.
  for (int i = 0; i < 20; ++i) std::filesystem::remove(folder_ / ("f" + std::to_string(i)));
  auto second = job_gate(*conn_, "job");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->pause_reason, std::string(kMassDeletionReason));
  EXPECT_EQ(second->missing_files, 20u);
  EXPECT_EQ(job_status(), "paused_needs_review");
  // The vanished files are marked deleted already: the next scan goes on.
  auto third = job_gate(*conn_, "job");
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_FALSE(third->pause_reason);
  EXPECT_EQ(third->missing_files, 0u);
  // The pause does not latch: a later gate with nothing missing replaces the review status.
  EXPECT_EQ(job_status(), "synchronizing");
}

TEST_F(JobGateTest, SkippedNamesAreCountedWithAText) {
  write_file("ok.txt");
  // The byte 0xFF cannot occur in UTF-8, so this name is skipped and counted; the expected text
  // shows U+FFFD (EF BF BD) in its place.
  write_file("bad\xff.txt");
  auto r = job_gate(*conn_, "job");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->current_files, 1u);
  EXPECT_EQ(r->skipped_names, 1u);
  EXPECT_EQ(r->skipped_text, scanner::skipped_names_text(1, "bad\xEF\xBF\xBD.txt"));
}

TEST_F(JobGateTest, RunnerFormReportsRecordingProgress) {
  for (int i = 0; i < 5; ++i) write_file("f" + std::to_string(i));
  auto scan = scanner::scan_root(folder_, {});
  ASSERT_TRUE(scan);
  platform::FakeClock clock;  // no time passes: only the first report goes out
  runtime::ReportThrottle throttle(clock);
  auto r = record_scan_and_set_status(*conn_, "job", *scan, throttle, app_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->queued_uploads, 5u);
  auto state = app_.runtime->state.lock();
  // Five files are recorded, yet the state keeps the first report's values, because the throttle
  // holds back those for f1 to f4.
  EXPECT_EQ((*state)->check_completed, 1u);
  EXPECT_EQ((*state)->check_path, "f0");
}

}  // namespace
}  // namespace tervox::sync_engine
