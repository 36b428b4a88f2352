/*
 * Feeds hand-built scans of path, size and optional time to the store and checks the file nodes
 * and upload operations that result. A full commit compares the scan with the live nodes, queues
 * uploads for what changed and marks absent files deleted; a batch of a walk in progress does the
 * same without the deletions. Operations are kept as history: a superseded or pointless one
 * becomes cancelled and a new row is added beside it. The last test continues from a commit into
 * matching the nodes with what the server already holds.
 */
#include "tervox/store/scans.h"

#include <sqlite3.h>

#include <limits>

#include "store_fixture.h"
#include "tervox/store/uploads.h"

namespace tervox::store::testing {
namespace {

// Each test starts with job "j" and no files.
class ScansTest : public StoreTest {
 protected:
  // The base set-up has to come first, since add_job writes to the database it prepares.
  void SetUp() override {
    StoreTest::SetUp();
    add_job("j");
  }
  // Lists the states of a path's operations in the order they were written, so "cancelled,pending"
  // means an older cancelled one and a newer waiting one. Without operations group_concat gives
  // NULL, which becomes an empty text here.
  std::string op_states(const std::string& path) {
    return text(
               "SELECT group_concat(o.state, ',') FROM (SELECT o.state FROM operations o JOIN file_nodes n "
               "ON n.id=o.file_node_id WHERE n.relative_path='" +
               path + "' ORDER BY o.rowid) o")
        .value_or("");
  }
};

// Each step is compared with the state the one before it left, so the steps cannot be reordered.
TEST_F(ScansTest, SuccessiveCommitsCountNewChangedUnchangedAndMissingFiles) {
  using scanner::ScanEntry;
  // In the third step three files are known and two are seen; b changed because an unknown time
  // became 20, and c is missing, which gives 3, 2, 1, 1, 1. In the fourth only two are known, as a
  // deleted node does not count, and c counts as changed although its size and time are the old
  // ones.
  struct Step {
    const char* what;
    std::vector<ScanEntry> entries;
    ScanStats stats;  // known, current, changed, missing, queued, first_baseline
  } steps[] = {
      {"first scan", {{"a", 1, 10}, {"b", 2, std::nullopt}, {"c", 3, 30}}, {0, 3, 3, 0, 3, true}},
      {"same folder again", {{"a", 1, 10}, {"b", 2, std::nullopt}, {"c", 3, 30}}, {3, 3, 0, 0, 0, true}},
      {"b gains a time, c is gone", {{"a", 1, 10}, {"b", 2, 20}}, {3, 2, 1, 1, 1, true}},
      // c's upload was cancelled when it went, so its return queues it again.
      {"c is back unchanged", {{"a", 1, 10}, {"b", 2, 20}, {"c", 3, 30}}, {2, 3, 1, 0, 1, true}},
      {"a grows", {{"a", 5, 10}, {"b", 2, 20}, {"c", 3, 30}}, {3, 3, 1, 0, 1, true}},
      {"empty scan", {}, {3, 0, 0, 3, 0, true}},
  };
  for (const auto& s : steps) {
    auto stats = commit_scan_results(*conn_, "j", scan_of(s.entries));
    ASSERT_TRUE(stats) << s.what << ": " << stats.error().text();
    EXPECT_EQ(*stats, s.stats) << s.what;
  }
  // The older waiting versions of b and a were superseded; every waiting
  // upload went with its file in the empty scan.
  EXPECT_EQ(op_states("b"), "cancelled,cancelled");
  // The upload of size 1 was superseded when a grew to 5, and that of size 5 was cancelled by the
  // empty scan.
  EXPECT_EQ(op_states("a"), "cancelled,cancelled");
  // Both were cancelled by a deletion: the first when c went, the second, queued on its return, in
  // the empty scan.
  EXPECT_EQ(op_states("c"), "cancelled,cancelled");
  EXPECT_EQ(text("SELECT group_concat(error, '|') FROM (SELECT DISTINCT error FROM operations ORDER BY error)"),
            "Superseded by a new file observation|The file was deleted locally");
  EXPECT_EQ(*list_deleted_paths(*conn_, "j"), (std::vector<std::string>{"a", "b", "c"}));
  // All three files went in the same commit, which stamps its deletions with one time.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT deleted_at) FROM file_nodes"), 1);
  ASSERT_TRUE(mark_first_baseline_complete(*conn_, "j"));
  // The flag reports whether the baseline was still pending. It stayed true through six commits
  // and changes only once the baseline is marked complete.
  EXPECT_FALSE(commit_scan_results(*conn_, "j", scan_of({}))->first_baseline);
}

// Paths are compared by exact case, and equal size and time do not make it a move: one file is
// new, one is missing, and the new one is uploaded.
TEST_F(ScansTest, LetterCaseRenameMakesANewNodeAndTheOldOneGoes) {
  ASSERT_TRUE(commit_scan_results(*conn_, "j", scan_of({{"Report.txt", 4, 1}})));
  auto stats = commit_scan_results(*conn_, "j", scan_of({{"report.txt", 4, 1}}));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->changed_files, 1u);
  EXPECT_EQ(stats->missing_files, 1u);
  EXPECT_EQ(stats->queued_uploads, 1u);
  EXPECT_EQ(*list_deleted_paths(*conn_, "j"), std::vector<std::string>{"Report.txt"});
  EXPECT_EQ(*count_live_file_nodes(*conn_, "j"), 1u);
}

TEST_F(ScansTest, IdempotencyKeysNameNodeSizeTimeAndGeneration) {
  // A missing time is spelled out as "unknown", which keeps it apart from every numeric time.
  EXPECT_EQ(upload_idempotency_key("n", 5, std::nullopt), "upload:n:5:unknown");
  EXPECT_EQ(upload_idempotency_key("n", 0, -42), "upload:n:0:-42");
  // The size is printed unsigned, so the largest value does not turn into -1.
  EXPECT_EQ(upload_idempotency_key("n", std::numeric_limits<std::uint64_t>::max(), 7),
            "upload:n:18446744073709551615:7");

  ASSERT_TRUE(commit_scan_results(*conn_, "j", scan_of({{"x", 5, std::nullopt}})));
  auto node = *text("SELECT id FROM file_nodes");
  EXPECT_EQ(text("SELECT idempotency_key FROM operations"), "upload:" + node + ":5:unknown");

  // While the job has a verification generation, its name is added to the key, so the keys differ
  // from those made without one.
  exec("INSERT INTO verification_generations VALUES('j', 'gen1')");
  ASSERT_TRUE(commit_scan_results(*conn_, "j", scan_of({{"x", 6, 9}})));
  // The upload of size 5 is cancelled by now; the state filter picks the new one.
  EXPECT_EQ(text("SELECT idempotency_key FROM operations WHERE state='pending'"),
            "upload:" + node + ":6:9:verify:gen1");
}

TEST_F(ScansTest, IdsOfSuccessiveRecordingsAscendAndStayUnique) {
  // Batches of a walk and full commits, each adding new files in an order
  // unlike their names' and changing some known ones.
  std::vector<std::string> paths;
  // 37 and 60 share no factor, so this visits each number below 60 once in a scattered order: f0,
  // f37, f14, f51 and so on.
  for (int i = 0; i < 60; ++i) paths.push_back("f" + std::to_string((i * 37) % 60));
  std::vector<scanner::ScanEntry> seen;
  for (std::size_t first = 0, step = 0; first < paths.size(); first += 10, ++step) {
    std::vector<scanner::ScanEntry> batch;
    for (std::size_t i = first; i < first + 10; ++i) batch.push_back({paths[i], i, 1});
    // Even steps record only the ten new files. Odd steps are full commits and must list
    // everything seen so far, or the earlier files would be marked deleted.
    if (step % 2 == 1) {
      for (auto& e : seen) e.byte_size += 1;  // every known file changed
      for (const auto& e : batch) seen.push_back(e);
      ASSERT_TRUE(commit_scan_results(*conn_, "j", scan_of(seen)));
    } else {
      for (const auto& e : batch) seen.push_back(e);
      ASSERT_TRUE(record_observed_files(*conn_, "j", scan_of(batch)));
    }
  }
  for (const char* table : {"file_nodes", "operations"}) {
    // In the order the rows were written, every id is above the one before.
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM (SELECT id, LAG(id) OVER (ORDER BY rowid) AS before FROM ") +
                    table + ") WHERE id <= before"),
              0)
        << table;
    // Ids are 32 lowercase hex digits; the equal length is what lets text order stand for the
    // order of creation.
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE length(id)<>32 OR id GLOB '*[^0-9a-f]*'"),
              0)
        << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_nodes"), 60);
  // A changed file keeps its node but gets another operation: the three full commits change 10, 30
  // and 50 known files on top of the 60 first sightings.
  EXPECT_GT(count("SELECT COUNT(*) FROM operations"), 60);
}

TEST_F(ScansTest, FailedRecordingWritesNothing) {
  ASSERT_TRUE(commit_scan_results(*conn_, "j", scan_of({{"keep", 1, 1}})));
  // In the first three cases a usable entry comes before the one that fails, so an implementation
  // that wrote as it went would leave traces.
  struct Case {
    const char* what;
    std::vector<scanner::ScanEntry> entries;
    const char* job;
    StoreErrorKind kind;
  } cases[] = {
      {"repeated path", {{"new", 1, 1}, {"new", 2, 2}}, "j", StoreErrorKind::SqliteFailure},
      {"repeated known path", {{"keep", 2, 1}, {"keep", 1, 1}}, "j", StoreErrorKind::SqliteFailure},
      {"size beyond the signed range",
       {{"new", 1, 1}, {"huge", std::numeric_limits<std::uint64_t>::max(), 1}},
       "j",
       StoreErrorKind::ToSqlConversionFailure},
      {"unknown job", {{"new", 1, 1}}, "nobody", StoreErrorKind::QueryReturnedNoRows},
  };
  for (const auto& c : cases) {
    // The full commit and the batch must both fail whole.
    for (bool full : {true, false}) {
      auto r = full ? commit_scan_results(*conn_, c.job, scan_of(c.entries))
                    : record_observed_files(*conn_, c.job, scan_of(c.entries));
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error().text();
      // A transaction left open would make the next case fail for the wrong reason.
      EXPECT_FALSE(conn_->in_transaction());
      EXPECT_EQ(count("SELECT COUNT(*) FROM file_nodes"), 1) << c.what;
      EXPECT_EQ(count("SELECT COUNT(*) FROM operations"), 1) << c.what;
      // The file is still live with its old size; the repeated known path would have left 2 here
      // had its first entry been kept.
      EXPECT_EQ(count("SELECT COUNT(*) FROM file_nodes WHERE deleted_at IS NULL AND byte_size=1"), 1) << c.what;
    }
  }
}

// An upload queued for a file deleted locally could never succeed and would
// keep the job from ever being done: the commit that marks the file deleted
// cancels it, whatever attempt it was at. A running one is left to finish.
TEST_F(ScansTest, DeletedFileCancelsItsWaitingUploads) {
  // Each file is named after the state its upload is put into below; "pending" and "kept" stay as
  // the commit queued them.
  ASSERT_TRUE(commit_scan_results(*conn_, "j",
                                  scan_of({{"pending", 1, 1}, {"retryable", 1, 1}, {"failed", 1, 1},
                                           {"running", 1, 1}, {"done", 1, 1}, {"kept", 1, 1}})));
  for (const char* state : {"retryable", "failed", "running", "done"}) {
    // "done" stands for the stored state "completed". The retry count shows that earlier attempts
    // do not protect an upload from being cancelled.
    exec(std::string("UPDATE operations SET state='") + (std::string(state) == "done" ? "completed" : state) +
         "', retry_count=2 WHERE file_node_id=(SELECT id FROM file_nodes WHERE relative_path='" + state + "')");
  }
  auto stats = commit_scan_results(*conn_, "j", scan_of({{"kept", 1, 1}}));
  ASSERT_TRUE(stats) << stats.error().text();
  // Missing counts files, not cancelled uploads, so the files with a running and a completed
  // upload are included.
  EXPECT_EQ(stats->missing_files, 5u);
  EXPECT_EQ(op_states("pending"), "cancelled");
  EXPECT_EQ(op_states("retryable"), "cancelled");
  EXPECT_EQ(op_states("failed"), "cancelled");
  EXPECT_EQ(op_states("running"), "running");
  EXPECT_EQ(op_states("done"), "completed");
  EXPECT_EQ(op_states("kept"), "pending");
  // Those of "pending", "retryable" and "failed".
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE error='The file was deleted locally'"), 3);
  EXPECT_EQ(*count_open_uploads(*conn_, "j"), 2u);  // the running one and the live file's
}

// A file put back to content it had before, with the same size and time (a
// restored backup, `cp -p`), has the key of the earlier version's finished
// upload; the service meanwhile holds the newer version, so it is queued
// again. Seeing it unchanged afterwards queues nothing more.
TEST_F(ScansTest, FileRestoredToAnEarlierVersionIsQueuedAgain) {
  // The table mixes a batch and full commits because both have to notice a return to an earlier
  // version, and the commit that ends the walk must not queue it twice.
  struct Step {
    const char* what;
    scanner::ScanEntry entry;
    bool full;  // commit, else a batch of the walk
    std::uint64_t queued;
  } steps[] = {
      {"first version", {"f", 4, 100}, true, 1},
      {"edited", {"f", 5, 200}, true, 1},
      {"restored with its old time", {"f", 4, 100}, false, 1},
      {"the same walk's commit", {"f", 4, 100}, true, 0},
      {"edited again", {"f", 5, 200}, true, 1},
  };
  for (const auto& step : steps) {
    auto stats = step.full ? commit_scan_results(*conn_, "j", scan_of({step.entry}))
                           : record_observed_files(*conn_, "j", scan_of({step.entry}));
    ASSERT_TRUE(stats) << step.what << ": " << stats.error().text();
    EXPECT_EQ(stats->queued_uploads, step.queued) << step.what;
    // Every version is uploaded before the next one is seen.
    exec("UPDATE operations SET state='completed' WHERE state='pending'");
  }
  EXPECT_EQ(op_states("f"), "completed,completed,completed,completed");
  // The file has only two distinct contents, 4 bytes at 100 and 5 bytes at 200, yet each requeued
  // version got a key of its own. A reused key would point at the upload that had already
  // finished.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT idempotency_key) FROM operations"), 4);
}

// A version superseded before it was sent, then seen again, is queued again
// rather than left cancelled with nothing waiting for the file.
TEST_F(ScansTest, VersionSeenAgainAfterBeingSupersededIsQueuedAgain) {
  ASSERT_TRUE(commit_scan_results(*conn_, "j", scan_of({{"f", 4, 100}})));
  ASSERT_TRUE(commit_scan_results(*conn_, "j", scan_of({{"f", 5, 200}})));
  auto back = commit_scan_results(*conn_, "j", scan_of({{"f", 4, 100}}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->queued_uploads, 1u);
  // The third entry is a new row; the first one, for the same version, stays cancelled.
  EXPECT_EQ(op_states("f"), "cancelled,cancelled,pending");
}

// A full commit writes in transactions of a bounded size, so that another
// writer never waits behind the whole of a large scan; the result is the
// same as one transaction's.
TEST_F(ScansTest, LargeCommitWritesInBoundedTransactions) {
  constexpr std::size_t kFiles = 20000;
  std::vector<scanner::ScanEntry> entries;
  for (std::size_t i = 0; i < kFiles; ++i) entries.push_back({"f" + std::to_string(i), 1, 1});
  ASSERT_TRUE(commit_scan_results(*conn_, "j", scan_of({{"gone", 1, 1}})));
  int commits = 0;
  // SQLite calls the hook at each commit. It has to return 0, as any other value turns the commit
  // into a rollback.
  sqlite3_commit_hook(
      conn_->raw(),
      [](void* n) {
        ++*static_cast<int*>(n);
        return 0;
      },
      &commits);
  auto stats = commit_scan_results(*conn_, "j", scan_of(entries));
  // The hook is removed before the first assertion, which may leave the function and with it the
  // counter the hook points to.
  sqlite3_commit_hook(conn_->raw(), nullptr, nullptr);
  ASSERT_TRUE(stats) << stats.error().text();
  // One known file, "gone", is missing; all 20,000 others are new and queued.
  EXPECT_EQ(*stats, (ScanStats{1, kFiles, kFiles, 1, kFiles, true}));
  EXPECT_GE(commits, 3);  // at least two pieces of entries and one of deletions
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE state='pending'"), static_cast<std::int64_t>(kFiles));
  // The total alone could hide a file with two uploads and another with none, so this looks for
  // live files without a waiting one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_nodes n WHERE NOT EXISTS(SELECT 1 FROM operations o "
                  "WHERE o.file_node_id=n.id AND o.state='pending') AND n.deleted_at IS NULL"),
            0);
}

TEST_F(ScansTest, RunningUploadOfAnOlderVersionStaysBesideTheNewOne) {
  ASSERT_TRUE(commit_scan_results(*conn_, "j", scan_of({{"f", 1, 1}})));
  // Claiming turns the waiting upload into a running one; the outer value is the call's success,
  // the inner one whether there was anything to claim.
  ASSERT_TRUE(claim_next_upload(*conn_, "j").value());
  ASSERT_TRUE(commit_scan_results(*conn_, "j", scan_of({{"f", 2, 2}})));
  // Only waiting uploads are superseded, so the running one goes on beside its successor.
  EXPECT_EQ(op_states("f"), "running,pending");
}

TEST_F(ScansTest, ProgressReportsRecordedEntriesWithTheirPositions) {
  // The folder now belongs to another job, so its files are not recorded for "j".
  exec("INSERT INTO folder_partitions VALUES('j', 'Skip', 'child')");
  std::vector<std::pair<std::uint64_t, std::string>> calls;
  auto stats = commit_scan_results(*conn_, "j", scan_of({{"a", 1, 1}, {"Skip/x", 1, 1}, {"b", 1, 1}}),
                                   [&](std::uint64_t i, std::string_view p) { calls.emplace_back(i, p); });
  ASSERT_TRUE(stats);
  // The position is the one in the scan, not a running count, so the skipped entry leaves a gap
  // between 0 and 2.
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::string>>{{0, "a"}, {2, "b"}}));
  // The skipped file still counts as seen, but not as changed.
  EXPECT_EQ(stats->current_files, 3u);
  EXPECT_EQ(stats->changed_files, 2u);
}

TEST_F(ScansTest, BatchesRecordWithoutMarkingDeletions) {
  ASSERT_TRUE(commit_scan_results(*conn_, "j", scan_of({{"old", 1, 1}})));
  auto first = record_observed_files(*conn_, "j", scan_of({{"a", 1, 1}, {"b", 2, 2}}));
  ASSERT_TRUE(first);
  // A batch cannot tell what is missing, so it reports no known and no missing files although
  // "old" is there.
  EXPECT_EQ(*first, (ScanStats{0, 2, 2, 0, 2, true}));
  auto again = record_observed_files(*conn_, "j", scan_of({{"a", 1, 1}, {"b", 2, 2}}));
  EXPECT_EQ(*again, (ScanStats{0, 2, 0, 0, 0, true}));
  EXPECT_EQ(*count_live_file_nodes(*conn_, "j"), 3u);
  // The final commit of the same walk queues nothing new.
  auto commit = commit_scan_results(*conn_, "j", scan_of({{"a", 1, 1}, {"b", 2, 2}}));
  // Three files are known and two were seen, both already recorded by the batch; only now does
  // "old" count as missing.
  EXPECT_EQ(*commit, (ScanStats{3, 2, 0, 1, 0, true}));
}

TEST_F(ScansTest, BaselineReconciliationWithTheServer) {
  auto scan = scan_of({{"same", 10, 1}, {"resized", 10, 2}, {"seeded", 7, 3}, {"fresh", 1, 4}});
  ASSERT_TRUE(commit_scan_results(*conn_, "j", scan));
  exec(
      "UPDATE operations SET state='running' WHERE file_node_id=(SELECT id FROM file_nodes WHERE "
      "relative_path='same')");

  // Each match gives path, remote id, size, revision and hash. "resized" differs in size from the
  // scan and "unscanned" is not in it, so only "same" and "fresh" can be matched.
  std::vector<RemoteMatch> matches{{"same", "f-same", 10, 3, "h"},
                                   {"resized", "f-r", 11, 1, "h"},
                                   {"unscanned", "f-u", 1, 1, "h"},
                                   {"fresh", "f-fresh", 1, 2, "hf"}};
  EXPECT_EQ(*mark_remote_synced(*conn_, "j", scan, matches), 2u);
  // The waiting upload is closed as if it had been sent: progress equals the file's single byte.
  // COALESCE is needed because a NULL error would make the whole text NULL.
  EXPECT_EQ(text("SELECT o.state || o.progress_bytes || COALESCE(o.error, '-') FROM operations o JOIN file_nodes n "
                 "ON n.id=o.file_node_id WHERE n.relative_path='fresh'"),
            "completed1-");
  // The node takes over the remote identity even though its running upload is left alone.
  EXPECT_EQ(text("SELECT remote_file_id || remote_revision || content_hash FROM file_nodes WHERE relative_path='same'"),
            "f-same3h");
  EXPECT_EQ(op_states("same"), "running");  // a running upload is left alone
  EXPECT_EQ(op_states("resized"), "pending");

  // Prepares a worn-out upload, so that the reset done by seeding can be seen.
  exec(
      "UPDATE operations SET state='retryable', retry_count=5, error='x' WHERE file_node_id="
      "(SELECT id FROM file_nodes WHERE relative_path='seeded')");
  // Gives "fresh" an identity that the seed for the same path must not overwrite.
  exec("UPDATE file_nodes SET remote_file_id='kept', remote_revision=1 WHERE relative_path='fresh'");
  std::vector<RemoteSeed> seeds{{"seeded", "f-s", 4}, {"fresh", "f-other", 9}, {"new-remote", "f-n", 1}};
  ASSERT_TRUE(seed_remote_nodes(*conn_, "j", scan, seeds));
  EXPECT_EQ(text("SELECT remote_file_id || remote_revision FROM file_nodes WHERE relative_path='seeded'"), "f-s4");
  EXPECT_EQ(text("SELECT remote_file_id || remote_revision FROM file_nodes WHERE relative_path='fresh'"), "kept1");
  // The upload stays "retryable", but its five attempts and its error are cleared.
  EXPECT_EQ(text("SELECT state || retry_count || COALESCE(error, '-') FROM operations WHERE file_node_id="
                 "(SELECT id FROM file_nodes WHERE relative_path='seeded')"),
            "retryable0-");
  // A seed without a local file adds no node.
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_nodes WHERE relative_path='new-remote'"), 0);

  // The repeated path counts once, which leaves two rows.
  ASSERT_TRUE(replace_baseline_protection(*conn_, "j", std::vector<std::string>{"resized", "resized", "seeded"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM baseline_protection"), 2);
  exec(
      "UPDATE operations SET upload_id='up-1' WHERE file_node_id=(SELECT id FROM file_nodes WHERE "
      "relative_path IN ('resized'))");
  exec(
      "UPDATE operations SET upload_id='up-2' WHERE file_node_id=(SELECT id FROM file_nodes WHERE "
      "relative_path IN ('seeded'))");
  // Both protected files have an upload session now; only the one whose node has no remote id is
  // returned.
  auto sessions = protected_upload_sessions(*conn_, "j");
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);  // the seeded node already has remote ids
  EXPECT_EQ((*sessions)[0].second, "up-1");
  // The call replaces the whole set, so an empty list clears it.
  ASSERT_TRUE(replace_baseline_protection(*conn_, "j", {}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM baseline_protection"), 0);
}

}  // namespace
}  // namespace tervox::store::testing
