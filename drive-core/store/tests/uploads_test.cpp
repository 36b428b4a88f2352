#include "tervox/store/uploads.h"

#include <sqlite3.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "store_fixture.h"
#include "tervox/store/running_uploads.h"
#include "tervox/store/scans.h"

namespace tervox::store::testing {
namespace {

// A single claim as a batch of zero or one task.
std::expected<std::vector<UploadTask>, StoreError> claim_one_as_batch(StoreConnection& conn, std::string_view job) {
  auto task = claim_next_upload(conn, job);
  if (!task) return std::unexpected(task.error());
  std::vector<UploadTask> v;
  if (*task) v.push_back(std::move(**task));
  return v;
}

class UploadsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_job("j");
  }
  std::string claimed_path(const std::optional<UploadTask>& t) { return t ? t->relative_path : "none"; }
};

TEST_F(UploadsTest, SingleClaimsTakeTheOldestClaimableUploadAndReadTheTask) {
  exec("UPDATE sync_jobs SET encryption='encrypted', remote_root_name='Root'");
  const std::string ts = "2026-01-01T00:00:00.000Z";
  add_upload("j", "later", 1, "pending", "2026-01-01T00:00:00.001Z");
  auto b = add_upload("j", "tie-b", 1, "pending", ts);
  auto a = add_upload("j", "tie-a", 1, "pending", ts);
  std::string first = std::min(a, b) == a ? "tie-a" : "tie-b";
  std::string second = first == "tie-a" ? "tie-b" : "tie-a";

  auto task = claim_next_upload(*conn_, "j");
  ASSERT_TRUE(task) << task.error().text();
  ASSERT_TRUE(*task);
  EXPECT_EQ((*task)->relative_path, first);
  EXPECT_EQ((*task)->remote_path, "Root/" + first);
  EXPECT_EQ((*task)->local_path, "/data/j");
  EXPECT_EQ((*task)->encryption, EncryptionMode::Encrypted);
  EXPECT_EQ(text("SELECT state FROM operations WHERE id='" + (*task)->id + "'"), "running");
  EXPECT_EQ(claimed_path(*claim_next_upload(*conn_, "j")), second);
  EXPECT_EQ(claimed_path(*claim_next_upload(*conn_, "j")), "later");
  EXPECT_EQ(claimed_path(*claim_next_upload(*conn_, "j")), "none");
}

TEST_F(UploadsTest, RetryLimitProtectionAndResumableRules) {
  auto worn = add_upload("j", "worn", 1, "retryable");
  exec("UPDATE operations SET retry_count=4 WHERE id='" + worn + "'");
  EXPECT_EQ(claimed_path(*claim_next_upload(*conn_, "j")), "worn");
  ASSERT_TRUE(mark_operation_retryable(*conn_, worn, "timeout"));
  EXPECT_EQ(text("SELECT retry_count || error FROM operations WHERE id='" + worn + "'"), "5timeout");
  EXPECT_EQ(claimed_path(*claim_next_upload(*conn_, "j")), "none");
  EXPECT_TRUE(claim_upload_batch(*conn_, "j", 10, 100)->empty());
  EXPECT_EQ(*count_pending_operations(*conn_, "j"), 1u);
  EXPECT_EQ(*count_open_uploads(*conn_, "j"), 1u);
  ASSERT_TRUE(seed_remote_nodes(*conn_, "j", scan_of({{"worn", 1, 1}}), std::vector<RemoteSeed>{{"worn", "f", 1}}));
  EXPECT_EQ(claimed_path(*claim_next_upload(*conn_, "j")), "worn");

  add_upload("j", "guarded", 1);
  ASSERT_TRUE(replace_baseline_protection(*conn_, "j", std::vector<std::string>{"guarded"}));
  EXPECT_EQ(claimed_path(*claim_next_upload(*conn_, "j")), "none");
  ASSERT_TRUE(replace_baseline_protection(*conn_, "j", {}));
  EXPECT_EQ(claimed_path(*claim_next_upload(*conn_, "j")), "guarded");

  add_upload("j", "exact", 1048576);
  add_upload("j", "big", 1048577, "pending", "2026-01-01T00:00:00.001Z");
  auto session = add_upload("j", "small-with-session", 3, "pending", "2026-01-01T00:00:00.002Z");
  ASSERT_TRUE(set_upload_id(*conn_, session, "up"));
  EXPECT_EQ(claimed_path(*claim_next_resumable_upload(*conn_, "j")), "big");
  EXPECT_EQ(claimed_path(*claim_next_resumable_upload(*conn_, "j")), "small-with-session");
  EXPECT_EQ(claimed_path(*claim_next_resumable_upload(*conn_, "j")), "none");
  EXPECT_EQ(claimed_path(*claim_next_upload(*conn_, "j")), "exact");
}

// The rule of the single claims as one walk of the waiting queue in claim
// order words it: the rows a claim may take, the first first.
std::vector<std::string> rows_the_queue_walk_offers(StoreConnection& conn, std::string_view job, bool resumable) {
  return conn
      .query_column<std::string>(
          "SELECT o.id FROM operations o INDEXED BY operations_upload_order "
          "WHERE o.job_id=?1 AND o.kind='upload' AND o.state IN ('pending','retryable') "
          "AND (o.state='pending' OR o.retry_count<5) "
          "AND NOT EXISTS(SELECT 1 FROM file_nodes pn JOIN baseline_protection b "
          "ON b.job_id=?1 AND b.path=pn.relative_path WHERE pn.id=o.file_node_id) "
          "AND (?2=0 OR o.upload_id IS NOT NULL "
          "OR (SELECT sn.byte_size FROM file_nodes sn WHERE sn.id=o.file_node_id)>1048576) "
          "ORDER BY o.created_at, o.id",
          job, resumable)
      .value();
}

// Uploads of every kind the claims tell apart (sizes at and around the
// threshold, sessions, spent attempts, protected paths, ties in time, nodes
// that are missing, come late, grow, shrink or change), changed at random
// between claims: every claim takes the row the queue walk takes, in the
// same order, and each row's large_node says what its node says.
TEST_F(UploadsTest, ClaimsTakeTheRowsTheQueueWalkTakesWhateverChangesBetweenThem) {
  std::mt19937 random(20260101);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const std::int64_t sizes[] = {0, 1, 1048575, 1048576, 1048577, 4000000};
  const char* states[] = {"pending", "pending", "pending", "retryable", "running", "completed", "failed"};
  std::vector<std::string> ops;
  int made = 0;
  auto add_one = [&] {
    const std::string stamp = "2026-01-01T00:00:0" + std::to_string(pick(4)) + ".000Z";
    ops.push_back(add_upload("j", "p" + std::to_string(made++), sizes[pick(6)], states[pick(7)], stamp));
    exec("UPDATE operations SET retry_count=" + std::to_string(pick(7)) + " WHERE id='" + ops.back() + "'");
  };
  for (int i = 0; i < 120; ++i) add_one();
  auto node_of = [&](const std::string& op) {
    return text("SELECT file_node_id FROM operations WHERE id='" + op + "'").value_or("");
  };
  auto some_op = [&] { return ops[static_cast<std::size_t>(pick(static_cast<int>(ops.size())))]; };
  auto unguarded = [&](const std::string& sql) {
    exec("PRAGMA foreign_keys=OFF; " + sql + "; PRAGMA foreign_keys=ON;");
  };
  int claims = 0;
  for (int step = 0; step < 400; ++step) {
    const std::string op = some_op();
    const std::string node = node_of(op);
    switch (pick(9)) {
      case 0:
        exec("UPDATE file_nodes SET byte_size=" + std::to_string(sizes[pick(6)]) + " WHERE id='" + node + "'");
        break;
      case 1:
        ASSERT_TRUE(set_upload_id(*conn_, op, "session-" + op));
        break;
      case 2:
        ASSERT_TRUE(clear_upload_session(*conn_, op, "session-" + op));
        break;
      case 3:
        ASSERT_TRUE(mark_operation_retryable(*conn_, op, "cut"));
        ASSERT_TRUE(release_claimed_upload(*conn_, some_op()));
        break;
      case 4:
        add_one();
        break;
      case 5:
        ASSERT_TRUE(
            replace_baseline_protection(*conn_, "j", std::vector<std::string>{"p" + std::to_string(pick(made))}));
        break;
      case 6:
        unguarded("UPDATE operations SET file_node_id='" + node_of(some_op()) + "' WHERE id='" + op + "'");
        break;
      case 7: {
        // The node goes (an upload with a session would be parked by the
        // claim, which the walk does not do), or comes back later.
        const auto path = text("SELECT relative_path FROM file_nodes WHERE id='" + node + "'");
        if (!path ||
            count("SELECT COUNT(*) FROM operations WHERE file_node_id='" + node + "' AND upload_id IS NOT NULL") > 0) {
          break;
        }
        unguarded("DELETE FROM file_nodes WHERE id='" + node + "'");
        if (pick(2) == 0) {
          exec("INSERT INTO file_nodes(id, job_id, relative_path, byte_size) VALUES('" + node + "', 'j', '" + *path +
               "', " + std::to_string(sizes[pick(6)]) + ")");
        }
        break;
      }
      default: {
        // The claim parks the rows without a node that come first and takes
        // the first row with one.
        const bool resumable = pick(3) != 0;
        std::vector<std::string> parked;
        std::optional<std::string> expected;
        for (const auto& row : rows_the_queue_walk_offers(*conn_, "j", resumable)) {
          if (count("SELECT COUNT(*) FROM file_nodes WHERE id='" + node_of(row) + "'") == 0) {
            parked.push_back(row);
            continue;
          }
          expected = row;
          break;
        }
        auto task = resumable ? claim_next_resumable_upload(*conn_, "j") : claim_next_upload(*conn_, "j");
        ASSERT_TRUE(task) << task.error().text();
        ASSERT_EQ(*task ? std::optional<std::string>((*task)->id) : std::nullopt, expected)
            << "step " << step << (resumable ? ", resumable" : ", any size");
        for (const auto& row : parked) {
          EXPECT_EQ(text("SELECT state FROM operations WHERE id='" + row + "'"), "cancelled") << "step " << step;
        }
        claims += *task ? 1 : 0;
      }
    }
    ASSERT_EQ(count("SELECT COUNT(*) FROM operations o WHERE large_node IS NOT "
                    "COALESCE((SELECT n.byte_size>1048576 FROM file_nodes n WHERE n.id=o.file_node_id), 0)"),
              0)
        << "step " << step;
  }
  EXPECT_GT(claims, 20);  // the walk was not empty all along
}

// The VM steps of every statement that one call runs on `conn`.
template <class Call>
std::uint64_t vm_steps_of(StoreConnection& conn, Call call) {
  std::uint64_t steps = 0;
  auto add = [](unsigned, void* total, void* statement, void*) {
    *static_cast<std::uint64_t*>(total) +=
        sqlite3_stmt_status(static_cast<sqlite3_stmt*>(statement), SQLITE_STMTSTATUS_VM_STEP, 1);
    return 0;
  };
  sqlite3_trace_v2(conn.raw(), SQLITE_TRACE_PROFILE, add, &steps);
  call();
  sqlite3_trace_v2(conn.raw(), 0, nullptr, nullptr);
  return steps;
}

// A resumable claim behind a queue of small uploads reads none of them: it
// costs about what it costs behind an empty queue, where the walk of the
// queue in claim order reads each small upload and its node.
TEST_F(UploadsTest, AResumableClaimReadsNoSmallUploadQueuedAheadOfIt) {
  constexpr int kSmall = 20000;
  auto claim_behind = [&](int small, std::uint64_t* walk_steps) {
    exec("DELETE FROM operations; DELETE FROM file_nodes;");
    exec("BEGIN");
    for (int i = 0; i < small; ++i) add_upload("j", "small-" + std::to_string(i), 100);
    exec("COMMIT");
    add_upload("j", "large", 2000000, "pending", "2026-01-01T00:00:01.000Z");
    if (walk_steps != nullptr) {
      *walk_steps = vm_steps_of(*conn_, [&] { EXPECT_EQ(rows_the_queue_walk_offers(*conn_, "j", true).size(), 1u); });
    }
    std::optional<UploadTask> task;
    const std::uint64_t steps = vm_steps_of(*conn_, [&] { task = claim_next_resumable_upload(*conn_, "j").value(); });
    EXPECT_EQ(claimed_path(task), "large");
    return steps;
  };
  const std::uint64_t alone = claim_behind(0, nullptr);
  std::uint64_t walk = 0;
  const std::uint64_t behind = claim_behind(kSmall, &walk);
  EXPECT_GT(walk, 10u * kSmall);
  EXPECT_LE(behind, alone + 16);
  EXPECT_LT(behind, 1000u);
  // Nothing to claim behind the same queue: the claim ends as soon.
  std::optional<UploadTask> none;
  EXPECT_LE(vm_steps_of(*conn_, [&] { none = claim_next_resumable_upload(*conn_, "j").value(); }), alone + 16);
  EXPECT_EQ(none, std::nullopt);
}

TEST_F(UploadsTest, BatchClaimsStopAtTheFirstUploadThatDoesNotFit) {
  struct Case {
    std::vector<std::int64_t> sizes;
    std::uint64_t max_count;
    std::uint64_t max_bytes;
    std::vector<std::string> taken;
  } cases[] = {
      {{5, 3, 1}, 10, 6, {"f0"}},
      {{1, 1, 1}, 2, 100, {"f0", "f1"}},
      {{1, 1}, 0, 100, {}},
      {{9, 1}, 10, 5, {"f1"}},  // too large for the limit is never a candidate
      {{2, 2}, 10, std::numeric_limits<std::uint64_t>::max(), {"f0", "f1"}},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM operations; DELETE FROM file_nodes;");
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      add_upload("j", "f" + std::to_string(i), c.sizes[i], "pending",
                 "2026-01-01T00:00:00.00" + std::to_string(i) + "Z");
    }
    auto batch = claim_upload_batch(*conn_, "j", c.max_count, c.max_bytes);
    ASSERT_TRUE(batch) << batch.error().text();
    std::vector<std::string> paths;
    for (const auto& t : *batch) paths.push_back(t.relative_path);
    EXPECT_EQ(paths, c.taken) << c.max_bytes;
    EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE state='running'"), static_cast<int>(c.taken.size()));
  }
  exec("DELETE FROM operations; DELETE FROM file_nodes;");
  auto with_session = add_upload("j", "s", 1);
  ASSERT_TRUE(set_upload_id(*conn_, with_session, "up"));
  EXPECT_TRUE(claim_upload_batch(*conn_, "j", 10, 100)->empty());
}

TEST_F(UploadsTest, AFailedTaskReadLeavesTheOperationClaimable) {
  auto op = add_upload("j", "a", 1);
  exec(
      "PRAGMA ignore_check_constraints=ON; UPDATE sync_jobs SET encryption='rot13'; "
      "PRAGMA ignore_check_constraints=OFF;");
  for (bool batch : {false, true}) {
    auto r = batch ? claim_upload_batch(*conn_, "j", 5, 100) : claim_one_as_batch(*conn_, "j");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StoreErrorKind::InvalidQuery);
    EXPECT_FALSE(conn_->in_transaction());
    EXPECT_EQ(text("SELECT state FROM operations WHERE id='" + op + "'"), "pending") << batch;
  }
}

// An upload row without its file node could never be sent; rolling its
// claim back would hand the same row to every later claim. It leaves the
// queue with its error and the claim goes on to the next upload.
TEST_F(UploadsTest, UploadWithoutItsFileNodeIsParkedAndTheClaimGoesOn) {
  add_upload("j", "orphan", 1, "pending", "2026-01-01T00:00:00.000Z");
  add_upload("j", "good", 1, "pending", "2026-01-01T00:00:00.001Z");
  exec(
      "PRAGMA foreign_keys=OFF; DELETE FROM file_nodes WHERE relative_path='orphan'; "
      "PRAGMA foreign_keys=ON;");
  for (auto* claim : {&claim_next_upload, &claim_next_resumable_upload}) {
    if (claim == &claim_next_resumable_upload) {
      add_upload("j", "orphan2", 1, "pending", "2026-01-01T00:00:00.002Z");
      exec(
          "UPDATE operations SET upload_id='s' WHERE state='pending'; PRAGMA foreign_keys=OFF; "
          "DELETE FROM file_nodes WHERE relative_path='orphan2'; PRAGMA foreign_keys=ON;");
      add_upload("j", "good2", 2000000, "pending", "2026-01-01T00:00:00.003Z");
    }
    auto task = (*claim)(*conn_, "j");
    ASSERT_TRUE(task) << task.error().text();
    EXPECT_EQ(claimed_path(*task), claim == &claim_next_upload ? "good" : "good2");
    EXPECT_FALSE(conn_->in_transaction());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE state='cancelled' AND error='The upload''s file record is "
                  "missing'"),
            2);
  EXPECT_EQ(*count_open_uploads(*conn_, "j"), 2u);  // the two claimed ones
}

// A claimed upload handed back without a failed attempt: a stop, or a batch
// that ended before its turn.
TEST_F(UploadsTest, ReleasedUploadKeepsItsFailureCount) {
  auto fresh = add_upload("j", "fresh", 1, "running");
  auto failed_before = add_upload("j", "failed-before", 1, "running");
  auto waiting = add_upload("j", "waiting", 1, "pending");
  exec("UPDATE operations SET retry_count=3, upload_id='s', progress_bytes=1 WHERE id='" + failed_before + "'");
  for (const auto& id : {fresh, failed_before, waiting}) ASSERT_TRUE(release_claimed_upload(*conn_, id));
  EXPECT_EQ(text("SELECT state || retry_count FROM operations WHERE id='" + fresh + "'"), "pending0");
  EXPECT_EQ(text("SELECT state || retry_count || upload_id || progress_bytes FROM operations WHERE id='" +
                 failed_before + "'"),
            "retryable3s1");
  EXPECT_EQ(text("SELECT state FROM operations WHERE id='" + waiting + "'"), "pending");
}

// An upload that fails on its file while it runs, the scan recording the
// file changed or gone before or after the failure: either way the upload
// leaves the queue, and only a file the scan saw as it was stays held.
TEST_F(UploadsTest, AnUploadFailingOnItsFileLeavesTheQueueOnceTheScanSawItsFileMoveOn) {
  const struct {
    const char* name;
    std::vector<scanner::ScanEntry> seen;  // what the scan finds of "a"
    bool scan_first;
    std::string left;  // state, attempts, error of the first upload
  } cases[] = {
      {"changed, scanned first", {{"a", 20, 2}}, true, "cancelled0" + std::string(kSupersededError)},
      {"changed, scanned after", {{"a", 20, 2}}, false, "cancelled1" + std::string(kSupersededError)},
      {"deleted, scanned first", {}, true, "cancelled0" + std::string(kDeletedLocallyError)},
      {"deleted, scanned after", {}, false, "cancelled1" + std::string(kDeletedLocallyError)},
      {"unreadable, the scan sees it as it was", {{"a", 10, 1}}, true, "failed1unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM operations; DELETE FROM file_nodes;");
    ASSERT_TRUE(commit_scan_results(*conn_, "j", scan_of({{"a", 10, 1}})));
    const auto task = claim_next_upload(*conn_, "j").value();
    ASSERT_TRUE(task);
    const std::string failure = c.left.starts_with("failed") ? "unreadable" : "changed";
    if (c.scan_first) {
      ASSERT_TRUE(commit_scan_results(*conn_, "j", scan_of(c.seen)));
    }
    ASSERT_TRUE(hold_failed_upload(*conn_, *task, failure));
    if (!c.scan_first) {
      ASSERT_TRUE(commit_scan_results(*conn_, "j", scan_of(c.seen)));
    }
    const std::string left_sql = "SELECT state || retry_count || error FROM operations WHERE id='" + task->id + "'";
    EXPECT_EQ(text(left_sql), c.left);
    const bool newer_version = !c.seen.empty() && !c.left.starts_with("failed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE state='pending'"), newer_version ? 1 : 0);
    // The next run lets held uploads go again; a cancelled one stays out.
    ASSERT_TRUE(release_held_uploads(*conn_, "j"));
    EXPECT_EQ(text(left_sql), c.left.starts_with("failed") ? "retryable1unreadable" : c.left);
  }
}

TEST_F(UploadsTest, StagingProgressCompletionAndSessions) {
  auto op = add_upload("j", "a", 100, "running");
  ASSERT_TRUE(set_operation_staging(*conn_, op, "/tmp/s1", "sha-1", 120));
  ASSERT_TRUE(set_upload_id(*conn_, op, "up-1"));
  ASSERT_TRUE(set_operation_progress(*conn_, op, 40));
  EXPECT_EQ(*get_transfer_totals(*conn_, "j"), (TransferTotals{0, 120}));
  EXPECT_EQ(*read_running_uploads(*conn_, "j"), (RunningUploads{40, RunningUpload{"a", 40, 120}}));

  ASSERT_TRUE(set_operation_staging(*conn_, op, "/tmp/s2", "sha-1", 120));
  EXPECT_EQ(text("SELECT upload_id || progress_bytes FROM operations"), "up-140");
  ASSERT_TRUE(mark_operation_retryable(*conn_, op, "cut"));
  EXPECT_EQ(text("SELECT state || upload_id || progress_bytes || staging_path FROM operations"),
            "retryableup-140/tmp/s2");
  ASSERT_TRUE(set_operation_progress(*conn_, op, 99));  // not running: nothing changes
  ASSERT_TRUE(complete_upload(*conn_, op, "f", 1, "h"));
  EXPECT_EQ(count("SELECT progress_bytes FROM operations"), 40);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_nodes WHERE remote_file_id IS NOT NULL"), 0);

  ASSERT_TRUE(clear_upload_session(*conn_, op, "other"));
  EXPECT_EQ(text("SELECT upload_id FROM operations"), "up-1");
  ASSERT_TRUE(clear_upload_session(*conn_, op, "up-1"));
  EXPECT_EQ(text("SELECT COALESCE(upload_id, '-') || progress_bytes FROM operations"), "-0");

  ASSERT_TRUE(set_upload_id(*conn_, op, "up-2"));
  ASSERT_TRUE(set_operation_staging(*conn_, op, "/tmp/s3", "sha-2", 80));
  EXPECT_EQ(text("SELECT COALESCE(upload_id, '-') || progress_bytes || total_bytes FROM operations"), "-080");
  EXPECT_EQ(*get_transfer_totals(*conn_, "j"), (TransferTotals{0, 80}));

  ASSERT_TRUE(claim_next_upload(*conn_, "j").value());
  ASSERT_TRUE(complete_upload(*conn_, op, "file-1", 7, "hash-1"));
  EXPECT_EQ(text("SELECT state || progress_bytes || COALESCE(staging_path, '-') || COALESCE(upload_id, '-') "
                 "FROM operations"),
            "completed80--");
  EXPECT_EQ(text("SELECT remote_file_id || remote_revision || content_hash FROM file_nodes"), "file-17hash-1");
  EXPECT_EQ(*get_transfer_totals(*conn_, "j"), (TransferTotals{80, 0}));
  EXPECT_EQ(read_running_uploads(*conn_, "j")->latest, std::nullopt);
  EXPECT_EQ(*get_transfer_totals(*conn_, "nobody"), (TransferTotals{0, 0}));

  exec(
      "INSERT INTO operations(id, job_id, kind, state, idempotency_key, progress_bytes, total_bytes, created_at, "
      "updated_at) VALUES('nodeless', 'j', 'upload', 'running', 'kn', 1, 2, 't', 'zzz')");
  EXPECT_EQ(read_running_uploads(*conn_, "j")->latest, (RunningUpload{"", 1, 2}));
}

// A batch's confirmed uploads settle together: each running one completes
// with its own receipt, and one that is not running is left as it is.
TEST_F(UploadsTest, ConfirmedUploadsCompleteTogetherEachWithItsReceipt) {
  const auto a = add_upload("j", "a", 10, "running");
  const auto b = add_upload("j", "b", 20, "running");
  const auto c = add_upload("j", "c", 30, "pending");
  const std::vector<ConfirmedUpload> confirmed{
      {a, 10, "file-a", 3, "hash-a"}, {b, 20, "file-b", 4, "hash-b"}, {c, 30, "file-c", 5, "hash-c"}};
  ASSERT_TRUE(complete_uploads(*conn_, confirmed));
  const struct {
    std::string path, op;
    std::string settled;
  } cases[] = {{"a", a, "completed10|file-a3hash-a"}, {"b", b, "completed20|file-b4hash-b"}, {"c", c, "pending0|-"}};
  for (const auto& k : cases) {
    EXPECT_EQ(text("SELECT o.state || o.progress_bytes || '|' || COALESCE(n.remote_file_id || n.remote_revision || "
                   "n.content_hash, '-') FROM operations o JOIN file_nodes n ON n.id=o.file_node_id WHERE o.id='" +
                   k.op + "'"),
              k.settled)
        << k.path;
  }
  EXPECT_EQ(*get_transfer_totals(*conn_, "j"), (TransferTotals{30, 30}));
  EXPECT_TRUE(complete_uploads(*conn_, {}));
}

// A scan commit on one connection while two others claim: every wait for the
// write lock ends within the busy timeout and no upload is handed out twice.
TEST_F(UploadsTest, ConcurrentClaimsAndScanCommitNeverCollide) {
  constexpr int kFiles = 600;
  std::vector<scanner::ScanEntry> first;
  for (int i = 0; i < kFiles; ++i) first.push_back({"f" + std::to_string(i), 10, i});
  ASSERT_TRUE(commit_scan_results(*conn_, "j", scan_of(first)));

  std::atomic<bool> scanning{true};
  std::vector<std::string> errors;
  std::mutex errors_mu;
  auto report = [&](const StoreError& e) {
    std::lock_guard lock(errors_mu);
    errors.push_back(e.text());
  };
  std::vector<std::vector<std::string>> claimed(2);
  auto claimer = [&](int index) {
    auto conn = open_worker();
    for (int round = 0;; ++round) {
      bool done = !scanning.load();
      auto batch = round % 2 == 0 ? claim_upload_batch(conn, "j", 16, 1 << 20) : claim_one_as_batch(conn, "j");
      if (!batch) {
        report(batch.error());
        return;
      }
      // Like an upload worker, spend a moment on each task outside any
      // transaction (the transfer), and wait a moment when nothing is there.
      for (const auto& t : *batch) {
        claimed[index].push_back(t.id);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (auto r = complete_upload(conn, t.id, "f", 1, "h"); !r) report(r.error());
      }
      if (batch->empty()) {
        if (done) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  };
  std::thread a(claimer, 0);
  std::thread b(claimer, 1);
  {
    auto conn = open_worker();
    for (int round = 1; round <= 3; ++round) {
      std::vector<scanner::ScanEntry> entries;
      for (int i = 0; i < kFiles; ++i)
        entries.push_back({"f" + std::to_string(i), 10 + static_cast<std::uint64_t>(round), i});
      if (auto r = commit_scan_results(conn, "j", scan_of(entries)); !r) report(r.error());
    }
    scanning = false;
  }
  a.join();
  b.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
  std::set<std::string> all;
  for (const auto& list : claimed) {
    for (const auto& id : list) EXPECT_TRUE(all.insert(id).second) << "claimed twice: " << id;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE state='running'"), 0);
  EXPECT_EQ(static_cast<std::int64_t>(all.size()), count("SELECT COUNT(*) FROM operations WHERE state='completed'"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE state IN ('pending','retryable')"), 0);
}

}  // namespace
}  // namespace tervox::store::testing
