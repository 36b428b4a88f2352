/*
 * Checks how jobs are bound, removed, checked for overlap and imported, by calling the store
 * functions and then reading the tables with plain SQL. The partition tests share a fixture that
 * scans a parent job and binds a child to one of its folders, so they start from a finished
 * delegation. The others build their own jobs, and some create extra tables to stand for rows that
 * removal or the overlap check has to notice. Several also provoke a failure and then count rows,
 * to show that nothing was half written.
 */
#include "store_fixture.h"
#include "tervox/store/jobs.h"
#include "tervox/store/partitions.h"
#include "tervox/store/scans.h"
#include "tervox/store/uploads.h"

namespace tervox::store::testing {
namespace {

// The two folder names differ only in the case of their first letter, so a comparison that folds
// case would delegate both and fail the tests below.
class PartitionTest : public StoreTest {
 protected:
  // A parent job at /p with uploads under its folder "Фото", beside a
  // folder "фото" that differs only in case, and elsewhere; then a child job
  // bound to "Фото".
  void SetUp() override {
    StoreTest::SetUp();
    add_job("parent", "/p");
    ASSERT_TRUE(commit_scan_results(
        *conn_, "parent",
        scan_of({{"Фото/лето.jpg", 10, 1},
                 {"Фото/зима/a.jpg", 20, 2},
                 {"Фото", 1, 3},
                 {"other.txt", 5, 4},
                 {"фото/sibling.jpg", 7, 5}})));
    // Set to 1 so that RemovingTheChildGivesTheFolderBack can see the removal set it to 0 again.
    exec("UPDATE sync_jobs SET first_baseline_complete=1 WHERE id='parent'");
    // The cached figures match the scan: 10+20+1+5+7 is 43 bytes in 5 files. The row has to exist
    // before the binding for its disappearance to prove anything.
    exec("INSERT INTO folder_size_cache VALUES('parent', '', 43, 5)");
    SyncJob child{"child", "local-device", "/p/Фото", "Photos", "t", EncryptionMode::Plain, SyncMode::Archive};
    auto bound = bind_subfolder_job(*conn_, "parent", "Фото", child, "root-photos", "server-dev");
    // A fatal failure in SetUp makes the test framework skip the test body, so the tests can take
    // the binding for granted.
    ASSERT_TRUE(bound) << bound.error().text();
  }

  // Returns "none" when the parent has no operation for the path, which tells a deleted upload
  // from a cancelled one. The path is pasted into the SQL text, so it must not contain a single
  // quote.
  std::string state_of(const std::string& path) {
    return text(
               "SELECT o.state FROM operations o JOIN file_nodes n ON n.id=o.file_node_id WHERE n.job_id='parent' "
               "AND n.relative_path='" +
               path + "'")
        .value_or("none");
  }
};

// Linux names are case-sensitive: "фото" is another folder, whose files
// would otherwise belong to no job at all.
TEST_F(PartitionTest, BindingDelegatesExactlyTheFolderTheChildWalks) {
  EXPECT_EQ(*list_partition_paths(*conn_, "parent"), std::vector<std::string>{"Фото"});
  EXPECT_EQ(state_of("Фото/лето.jpg"), "cancelled");
  EXPECT_EQ(state_of("Фото/зима/a.jpg"), "cancelled");
  EXPECT_EQ(state_of("Фото"), "cancelled");  // at the folder itself
  EXPECT_EQ(state_of("other.txt"), "pending");
  EXPECT_EQ(state_of("фото/sibling.jpg"), "pending");
  EXPECT_EQ(text("SELECT DISTINCT error FROM operations WHERE state='cancelled'"), "Delegated to subfolder job");
  EXPECT_EQ(count("SELECT COUNT(*) FROM folder_size_cache WHERE job_id='parent'"), 0);
  EXPECT_EQ(text("SELECT remote_root_id FROM sync_jobs WHERE id='child'"), "root-photos");
  EXPECT_EQ(*get_server_device_id(*conn_, "local-device"), "server-dev");
  // The parent's size leaves the delegated folder out.
  auto jobs = list_jobs(*conn_);
  ASSERT_TRUE(jobs);
  for (const auto& job : *jobs) {
    if (job.id == "parent") {
      // Of the 43 scanned bytes only other.txt with 5 and фото/sibling.jpg with 7 remain the
      // parent's.
      EXPECT_EQ(job.total_bytes, 12u);
    }
  }

  // The parent's rescan skips the folder and never marks its nodes deleted.
  auto stats = commit_scan_results(
      *conn_, "parent", scan_of({{"other.txt", 5, 4}, {"Фото/new.jpg", 3, 9}, {"фото/sibling.jpg", 7, 5}}));
  ASSERT_TRUE(stats) << stats.error().text();
  // All three scanned entries are counted, the one in the delegated folder too, yet that new file
  // does not count as changed, and the delegated files absent from this scan do not count as
  // missing.
  EXPECT_EQ(stats->current_files, 3u);
  EXPECT_EQ(stats->changed_files, 0u);
  EXPECT_EQ(stats->missing_files, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_nodes WHERE job_id='parent' AND deleted_at IS NOT NULL"), 0);

  // A second partition at the same text, or the same child again, is refused whole.
  SyncJob again{"child", "local-device", "/p/Фото", "Photos", "t", EncryptionMode::Plain, SyncMode::Archive};
  // The text "Other" is free, so the refusal comes from the child already being there.
  EXPECT_FALSE(bind_subfolder_job(*conn_, "parent", "Other", again, "r2", "s2"));
  // A partly applied binding would have left "s2" here.
  EXPECT_EQ(*get_server_device_id(*conn_, "local-device"), "server-dev");
}

TEST_F(PartitionTest, RemovingTheChildGivesTheFolderBack) {
  // The binding in SetUp has already cleared the cache, so a new row is needed to show that the
  // removal clears it as well.
  exec("INSERT INTO folder_size_cache VALUES('parent', '', 43, 5)");
  ASSERT_TRUE(delete_job(*conn_, "child"));
  // Delegated uploads strictly under the folder are gone, so the next scan can queue again.
  EXPECT_EQ(state_of("Фото/лето.jpg"), "none");
  EXPECT_EQ(state_of("Фото/зима/a.jpg"), "none");
  EXPECT_EQ(state_of("Фото"), "cancelled");  // the folder path itself is not strictly under
  EXPECT_EQ(state_of("other.txt"), "pending");
  EXPECT_EQ(state_of("фото/sibling.jpg"), "pending");
  // The two files strictly under the folder lose their recorded time, so the next scan cannot take
  // them for unchanged.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_nodes WHERE job_id='parent' AND mtime_ns IS NULL"), 2);
  EXPECT_EQ(count("SELECT first_baseline_complete FROM sync_jobs WHERE id='parent'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folder_size_cache WHERE job_id='parent'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folder_partitions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_jobs WHERE id='child'"), 0);

  auto stats = commit_scan_results(
      *conn_, "parent",
      scan_of({{"other.txt", 5, 4},
               {"Фото/лето.jpg", 10, 1},
               {"Фото/зима/a.jpg", 20, 2},
               {"Фото", 1, 3},
               {"фото/sibling.jpg", 7, 5}}));
  ASSERT_TRUE(stats);
  // The two files given back are queued. other.txt and фото/sibling.jpg still have their waiting
  // uploads, and "Фото" kept its recorded time, so neither they nor it add to the number.
  EXPECT_EQ(stats->queued_uploads, 2u);
}

// The nodes all came from the parent's scan, so none may remain, while the child's own row must
// outlive the partition that tied it to the parent.
TEST_F(PartitionTest, RemovingTheParentKeepsTheChildAsAnOrdinaryJob) {
  ASSERT_TRUE(delete_job(*conn_, "parent"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_jobs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folder_partitions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_nodes"), 0);
}

TEST_F(StoreTest, DeleteJobRemovesEveryRowNamingItSoARecreatedJobStartsClean) {
  add_job("j");
  add_job("keep");
  ASSERT_TRUE(commit_scan_results(*conn_, "j", scan_of({{"a", 1, 1}})));
  ASSERT_TRUE(commit_scan_results(*conn_, "keep", scan_of({{"a", 1, 1}})));
  // complete_upload changes only a running operation, so the upload has to be claimed first for
  // the job to own a finished transfer.
  auto claimed = claim_next_upload(*conn_, "j");
  ASSERT_TRUE(claimed && *claimed);
  ASSERT_TRUE(complete_upload(*conn_, (*claimed)->id, "f", 1, "h"));
  ASSERT_TRUE(set_job_error(*conn_, "j", "boom"));
  // Protects the same path "a" that is scanned again at the end: if this row outlived the job, the
  // last claim would find nothing.
  ASSERT_TRUE(replace_baseline_protection(*conn_, "j", std::vector<std::string>{"a"}));
  // The three tables created here are not part of the fixture's database, and the next test
  // removes a job without them. Rows of "keep" stand beside those of "j" so that a delete without
  // a job filter would be noticed.
  exec(R"sql(
    CREATE TABLE two_way_baseline(job_id TEXT NOT NULL, file_id TEXT NOT NULL, entry TEXT NOT NULL,
      PRIMARY KEY(job_id, file_id));
    CREATE TABLE two_way_journal(job_id TEXT NOT NULL, path TEXT NOT NULL, old_hash TEXT, new_hash TEXT, stage TEXT,
      backup TEXT NOT NULL, entry TEXT, new_path TEXT, PRIMARY KEY(job_id, path));
    CREATE TABLE sync_deletion_requests(job_id TEXT NOT NULL, path TEXT NOT NULL, fingerprint TEXT NOT NULL,
      reason TEXT NOT NULL, approved INTEGER, PRIMARY KEY(job_id, path));
    INSERT INTO two_way_baseline VALUES('j', 'f', '{}'), ('keep', 'f', '{}');
    INSERT INTO two_way_journal(job_id, path, backup) VALUES('j', 'a', 'b');
    INSERT INTO sync_deletion_requests VALUES('j', 'a', 'fp', 'r', 1), ('keep', 'a', 'fp', 'r', 1);
    INSERT INTO sync_cursors VALUES('j', 5, 't');
    INSERT INTO conflicts VALUES('c', 'j', 'a', 1, 'r', 't', NULL);
    INSERT INTO local_hash_cache VALUES('j', '/x', 's', 'h');
    INSERT INTO verification_generations VALUES('j', 'g');
  )sql");

  ASSERT_TRUE(delete_job(*conn_, "j"));
  for (const char* table : {"sync_jobs", "file_nodes", "operations", "sync_cursors", "conflicts", "local_hash_cache",
                            "verification_generations", "baseline_protection", "sync_job_errors", "transfer_totals",
                            "two_way_baseline", "two_way_journal", "sync_deletion_requests"}) {
    // Two tables name the job by another column: sync_jobs by its own id and local_hash_cache by
    // scope.
    std::string column = std::string(table) == "sync_jobs"          ? "id"
                         : std::string(table) == "local_hash_cache" ? "scope"
                                                                    : "job_id";
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + column + "='j'"), 0) << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_deletion_requests WHERE job_id='keep'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM two_way_baseline WHERE job_id='keep'"), 1);

  // Using the same id again is the point, since a leftover row keyed by "j" would now belong to
  // the new job.
  add_job("j");
  EXPECT_EQ(*last_job_error(*conn_, "j"), std::nullopt);
  EXPECT_EQ(*get_transfer_totals(*conn_, "j"), (TransferTotals{0, 0}));
  ASSERT_TRUE(commit_scan_results(*conn_, "j", scan_of({{"a", 1, 1}})));
  EXPECT_TRUE(claim_next_upload(*conn_, "j").value().has_value());  // no stale protection holds it back
}

TEST_F(StoreTest, DeleteJobOfAnUnknownIdOrWithoutTwoWayTablesSucceeds) {
  // Removing a job that does not exist is a success, so a repeated removal does no harm.
  EXPECT_TRUE(delete_job(*conn_, "nobody"));
  add_job("j");
  ASSERT_TRUE(delete_job(*conn_, "j"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_jobs"), 0);
}

TEST_F(StoreTest, DeleteJobFailureLeavesEverythingInPlace) {
  add_job("j");
  ASSERT_TRUE(commit_scan_results(*conn_, "j", scan_of({{"a", 1, 1}})));
  // Another table that still names one of the job's nodes makes the removal fail.
  exec("CREATE TABLE pins(node TEXT REFERENCES file_nodes(id)); INSERT INTO pins SELECT id FROM file_nodes;");
  // The reference from pins has no delete action, so SQLite refuses to remove the node while it is
  // named there.
  EXPECT_EQ(delete_job(*conn_, "j").error().kind(), StoreErrorKind::SqliteFailure);
  // The failed removal must also end its transaction, or later work on this connection would run
  // inside it.
  EXPECT_FALSE(conn_->in_transaction());
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_jobs"), 1);
}

TEST_F(StoreTest, SubfolderAssignmentChecksOtherJobsAndPendingRecovery) {
  add_job("parent", "/home/u/Docs");
  add_job("other", R"(D:\Фото)");
  add_job("host", "/mnt/Share");
  exec("INSERT INTO folder_partitions VALUES('host', 'Проекты', 'someone')");
  // One candidate folder with its path relative to the parent, and the expected error text;
  // nullopt means the assignment must be accepted.
  struct Case {
    const char* candidate;
    const char* relative;
    std::optional<std::string_view> error;
  } cases[] = {
      {"/home/u/Docs/Work", "Work", std::nullopt},  // inside the parent: the parent is skipped
      {"d:/фото/", "x", kOverlapsJobText},          // same folder: case, separators, trailing '/'
      {R"(D:\)", "x", kOverlapsJobText},            // contains another job's folder
      {"D:/ФОТО/Лето", "x", kManagedElsewhereText},
      {"/mnt/share/проекты/2026", "x", std::nullopt},  // inside that job's partition
      {"/mnt/Share/Other", "x", kManagedElsewhereText},
  };
  for (const auto& c : cases) {
    auto r = check_subfolder_assignment(*conn_, "parent", c.candidate, c.relative);
    if (!c.error) {
      EXPECT_TRUE(r) << c.candidate << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.candidate;
      EXPECT_EQ(r.error().text(), *c.error) << c.candidate;
    }
  }
  // The first journal row lies outside "Work" by its path and inside it by new_path, so the check
  // has to look at both columns.
  exec(
      "CREATE TABLE two_way_journal(job_id TEXT NOT NULL, path TEXT NOT NULL, backup TEXT NOT NULL, new_path TEXT,"
      " PRIMARY KEY(job_id, path));"
      "INSERT INTO two_way_journal VALUES('parent', 'elsewhere.txt', 'b', 'Work/moved.txt'),"
      // another folder than "Play" on Linux: it does not hold the partition back
      "('parent', 'play/x.txt', 'b', NULL);");
  // The same candidate was accepted in the first case above, so the refusal here comes from the
  // journal row alone.
  auto pending = check_subfolder_assignment(*conn_, "parent", "/home/u/Docs/Work", "Work");
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().text(), kPendingRecoveryText);
  // Overlap between jobs ignores case, as "d:/фото/" showed, but the journal check does not: the
  // row under "play" leaves "Play" free.
  EXPECT_TRUE(check_subfolder_assignment(*conn_, "parent", "/home/u/Docs/Play", "Play"));
}

TEST_F(StoreTest, ProfileImportSkipsKnownFoldersAndRoots) {
  add_job("existing", R"(C:\Users\Me\Docs)");
  ASSERT_TRUE(set_job_remote_root(*conn_, "existing", "root-known"));
  using Folder = profile_settings::ProfilePreviewFolder;
  // Folders 3 and 6 are new and the other four are skipped, which gives the counts 2 and 4.
  // Folders 4 and 5 clash with an earlier entry of the same list, so the import must compare with
  // what it has just accepted and not only with the jobs stored before.
  std::vector<Folder> folders{
      {"1", "c:/users/me/docs/", std::nullopt, "Docs", "mirror", "plain", "high"},  // known path
      {"2", "/new/a", std::string("root-known"), "A", "archive", "plain", "low"},   // known root
      {"3", "/new/Фото", std::string("root-new"), "Photos", "sync_versions", "encrypted", "medium"},
      {"4", "/NEW/фото", std::nullopt, "Again", "mirror", "plain", "medium"},      // same path as 3
      {"5", "/new/b", std::string("root-new"), "B", "mirror", "plain", "medium"},  // same root as 3
      {"6", "/new/c", std::nullopt, "C", "full_backup", "plain", "low"},
  };
  auto counts = import_profile_jobs(*conn_, folders);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(*counts, (ImportCounts{2, 4}));
  // A length of 40 is the 8 characters of "profile-" followed by 32 more.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_jobs WHERE status='needs_binding' AND device_id='local-device' "
                  "AND id LIKE 'profile-%' AND length(id)=40 AND created_at=updated_at"),
            2);
  // Joining the five columns checks them in one comparison; a NULL in one of them would make the
  // whole text NULL.
  EXPECT_EQ(text("SELECT remote_root_id || remote_root_name || mode || encryption || priority FROM sync_jobs "
                 "WHERE local_path='/new/Фото'"),
            "root-newPhotossync_versionsencryptedmedium");
  EXPECT_EQ(count("SELECT remote_root_id IS NULL FROM sync_jobs WHERE local_path='/new/c'"), 1);

  EXPECT_EQ(*import_profile_jobs(*conn_, {}), (ImportCounts{0, 0}));

  // One bad folder anywhere in the list: nothing is written.
  std::vector<Folder> bad{{"7", "/new/d", std::nullopt, "D", "mirror", "plain", "medium"},
                          {"8", "/new/e", std::nullopt, "E", "Mirror", "plain", "medium"}};
  EXPECT_EQ(import_profile_jobs(*conn_, bad).error().text(), profile_settings::kUnknownFolderValueText);
  // Three jobs are "existing" and the two imported earlier.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_jobs"), 3);
}

}  // namespace
}  // namespace tervox::store::testing
