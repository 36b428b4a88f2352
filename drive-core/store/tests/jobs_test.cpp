/*
 * Drives the store's job, device, cursor and partition calls against the fixture's database and
 * reads the rows back with raw SQL, so each check sees the stored text as well as the returned
 * value. Raw SQL also prepares states that the calls would refuse. Results have two layers: an
 * outer error for a failed call, and for lookups an inner optional that is empty when nothing was
 * found. Within a test the steps build on each other's rows, so their order matters.
 */
#include "tervox/store/jobs.h"

#include "store_fixture.h"
#include "tervox/store/partitions.h"

namespace tervox::store::testing {
namespace {

using JobsTest = StoreTest;

// A SyncJob carries only part of the row. Status, priority, the baseline flag and the remote root
// have no field in it, so a second upsert of the same id must leave them as they were.
TEST_F(JobsTest, UpsertKeepsStateThatIsNotPartOfTheRecord) {
  add_job("seed");
  SyncJob job{"j", "local-device", "/a", "Root", "desktop", EncryptionMode::Encrypted, SyncMode::Archive};
  ASSERT_TRUE(upsert_job(*conn_, job));
  // The columns are joined into one text, which would be NULL if any of them were NULL. A new row
  // takes the record's "desktop" as both of its times, then the defaults idle, medium and 0.
  EXPECT_EQ(text("SELECT created_at || updated_at || status || priority || first_baseline_complete FROM sync_jobs "
                 "WHERE id='j'"),
            "desktopdesktopidlemedium0");
  ASSERT_TRUE(set_job_status(*conn_, "j", SyncJobStatus::Error));
  ASSERT_TRUE(set_job_remote_root(*conn_, "j", "root-1"));
  job.local_path = "/b";
  job.mode = SyncMode::Mirror;
  // On an existing row this time goes to updated_at only; created_at keeps "desktop".
  job.created_at = "later";
  ASSERT_TRUE(upsert_job(*conn_, job));
  EXPECT_EQ(text("SELECT local_path || mode || created_at || updated_at || status || remote_root_id FROM sync_jobs "
                 "WHERE id='j'"),
            "/bmirrordesktoplatererrorroot-1");
  // The loaded record has the first creation time, not the "later" that was last passed in.
  EXPECT_EQ(load_job(*conn_, "j")->value(),
            (SyncJob{"j", "local-device", "/b", "Root", "desktop", EncryptionMode::Encrypted, SyncMode::Mirror}));
  // A missing job is a successful read with an empty answer, not an error.
  EXPECT_EQ(*load_job(*conn_, "missing"), std::nullopt);

  // One folder per device; an unknown device is refused.
  SyncJob twin{"twin", "local-device", "/b", "R", "t", EncryptionMode::Plain, SyncMode::Mirror};
  // The id is new but device and path are those of "j", so the upsert has no row to update and the
  // insert is refused.
  EXPECT_EQ(upsert_job(*conn_, twin).error().kind(), StoreErrorKind::SqliteFailure);
  SyncJob stray{"stray", "other-device", "/c", "R", "t", EncryptionMode::Plain, SyncMode::Mirror};
  EXPECT_EQ(upsert_job(*conn_, stray).error().kind(), StoreErrorKind::SqliteFailure);
  // The refused twin left "j" as the owner of the path, and paths are matched with their letter
  // case.
  EXPECT_EQ(*find_job_by_path(*conn_, "local-device", "/b"), "j");
  EXPECT_EQ(*find_job_by_path(*conn_, "local-device", "/B"), std::nullopt);
}

// The list runs from the greatest updated_at text to the smallest, comparing plain text and not
// parsed times. A job's size comes from its cached total where there is one, otherwise from a sum
// over its live files outside partitions.
TEST_F(JobsTest, ListOrdersByUpdatedTextAndSizesLeavePartitionsOut) {
  add_job("cached");
  add_job("summed");
  add_job("empty");
  add_job("tie-z");  // the same updated_at as "cached", in row order after it
  add_job("tie-a");
  exec("UPDATE sync_jobs SET updated_at='2026-05-01T00:00:00.000Z' WHERE id='summed'");
  exec("UPDATE sync_jobs SET updated_at='desktop' WHERE id='empty'");
  exec("INSERT INTO folder_size_cache VALUES('cached', '', 500, 1)");
  // The cached 500 must win over this node's 7 bytes.
  exec("INSERT INTO file_nodes(id, job_id, relative_path, byte_size) VALUES('c1', 'cached', 'x', 7)");
  exec(
      "INSERT INTO file_nodes(id, job_id, relative_path, byte_size, deleted_at) VALUES"
      "('s1', 'summed', 'a', 100, NULL), ('s2', 'summed', 'b/c', 200, NULL), ('s3', 'summed', 'gone', 50, 't'),"
      "('s4', 'summed', 'Photos/a.jpg', 70, NULL), ('s5', 'summed', 'ФОТО/лето.jpg', 30, NULL),"
      // differs from a partition only in case: another folder, still the parent's
      "('s6', 'summed', 'photos/b.jpg', 40, NULL)");
  // Both folders belong to child jobs, so their files no longer count for the parent. The second
  // name is not ASCII, which checks that the prefix match also works on multi-byte text.
  exec("INSERT INTO folder_partitions VALUES('summed', 'Photos', 'child-1'), ('summed', 'ФОТО', 'child-2')");

  auto jobs = list_jobs(*conn_);
  ASSERT_TRUE(jobs) << jobs.error().text();
  ASSERT_EQ(jobs->size(), 5u);
  EXPECT_EQ((*jobs)[0].id, "empty");  // a letter sorts after a digit
  EXPECT_EQ((*jobs)[0].total_bytes, 0u);
  EXPECT_EQ((*jobs)[1].id, "summed");
  // 100 + 200 + 40: the deleted 50 is left out, as are the 70 and 30 bytes inside the two
  // partitions.
  EXPECT_EQ((*jobs)[1].total_bytes, 340u);
  EXPECT_EQ((*jobs)[2].id, "cached");
  EXPECT_EQ((*jobs)[2].total_bytes, 500u);
  EXPECT_EQ((*jobs)[3].id, "tie-z");  // equal texts keep the row order
  EXPECT_EQ((*jobs)[4].id, "tie-a");

  exec("UPDATE sync_jobs SET encryption='plain' WHERE id='cached'");
  exec("PRAGMA ignore_check_constraints=ON; UPDATE sync_jobs SET mode='Mirror' WHERE id='cached'");
  EXPECT_EQ(list_jobs(*conn_).error().kind(), StoreErrorKind::InvalidQuery);
  EXPECT_EQ(load_job(*conn_, "cached").error().kind(), StoreErrorKind::InvalidQuery);
}

TEST_F(JobsTest, ModeAndPriorityTextsAreCheckedExactly) {
  add_job("j");
  // An accepted mode change resets the baseline flag and moves the job to "ready", except that a
  // job waiting for its binding keeps that status. A refused text changes neither.
  struct Case {
    const char* status_before;
    const char* mode;
    bool accepted;
    const char* status_after;
  } modes[] = {
      {"error", "archive", true, "ready"},
      {"needs_binding", "archive", true, "needs_binding"},
      {"idle", "Mirror", false, "idle"},
      {"idle", "sync_versions", true, "ready"},
  };
  for (const auto& c : modes) {
    // The flag is set back to 1 in each round, so a 0 afterwards can only come from the mode
    // change under test.
    exec(std::string("UPDATE sync_jobs SET first_baseline_complete=1, status='") + c.status_before + "'");
    auto r = update_job_mode(*conn_, "j", c.mode);
    EXPECT_EQ(r.has_value(), c.accepted) << c.mode;
    if (!r) {
      EXPECT_EQ(r.error().kind(), StoreErrorKind::InvalidQuery);
    }
    EXPECT_EQ(text("SELECT status FROM sync_jobs"), c.status_after) << c.mode;
    EXPECT_EQ(count("SELECT first_baseline_complete FROM sync_jobs"), c.accepted ? 0 : 1) << c.mode;
  }
  for (const char* bad : {"HIGH", "urgent", ""}) {
    EXPECT_EQ(update_job_priority(*conn_, "j", bad).error().kind(), StoreErrorKind::InvalidQuery) << bad;
  }
  // The three refused texts left the default in place.
  EXPECT_EQ(text("SELECT priority FROM sync_jobs"), "medium");
  ASSERT_TRUE(update_job_priority(*conn_, "j", "high"));
  EXPECT_EQ(text("SELECT priority FROM sync_jobs"), "high");
}

TEST_F(JobsTest, ErrorsBindingAndBaselineFlags) {
  add_job("j");
  EXPECT_EQ(*last_job_error(*conn_, "j"), std::nullopt);  // no error recorded yet
  ASSERT_TRUE(set_job_error(*conn_, "j", "first"));
  ASSERT_TRUE(set_job_error(*conn_, "j", "second"));
  // A later error replaces the earlier one as the answer.
  EXPECT_EQ(*last_job_error(*conn_, "j"), "second");
  EXPECT_EQ(*last_job_error(*conn_, "other"), std::nullopt);
  // Recording an error also moves the job's status.
  EXPECT_EQ(text("SELECT status FROM sync_jobs"), "error");

  // The check goes by the status, not by the remote root: "j" has no root here and still passes.
  EXPECT_TRUE(ensure_job_bound(*conn_, "j"));
  ASSERT_TRUE(set_job_status(*conn_, "j", SyncJobStatus::NeedsBinding));
  EXPECT_EQ(ensure_job_bound(*conn_, "j").error().text(), kNeedsBindingText);
  EXPECT_EQ(ensure_job_bound(*conn_, "missing").error().text(), StoreError::no_rows().text());

  // For a missing job the two yes-or-no reads fail, while the root id read answers empty just as
  // it does for a job without a root.
  EXPECT_EQ(has_remote_root(*conn_, "missing").error().kind(), StoreErrorKind::QueryReturnedNoRows);
  EXPECT_EQ(is_first_baseline_pending(*conn_, "missing").error().kind(), StoreErrorKind::QueryReturnedNoRows);
  EXPECT_EQ(*job_remote_root_id(*conn_, "missing"), std::nullopt);
  EXPECT_EQ(*job_remote_root_id(*conn_, "j"), std::nullopt);
  EXPECT_FALSE(*has_remote_root(*conn_, "j"));
  EXPECT_TRUE(*is_first_baseline_pending(*conn_, "j"));
  ASSERT_TRUE(mark_first_baseline_complete(*conn_, "j"));
  EXPECT_FALSE(*is_first_baseline_pending(*conn_, "j"));

  ASSERT_TRUE(record_last_sync(*conn_, "j"));
  // Both columns get the same time, in the 24-character form of 2026-05-01T00:00:00.000Z.
  EXPECT_EQ(count("SELECT last_sync_at = updated_at AND length(last_sync_at) = 24 FROM sync_jobs"), 1);
}

TEST_F(JobsTest, RootIdsOfSeveralJobsAreSortedAndUnique) {
  // Jobs "a" and "c" share root "B", so three jobs must give two ids, and "A" comes first although
  // it was bound second.
  for (auto [id, root] : {std::pair{"a", "B"}, {"b", "A"}, {"c", "B"}}) {
    add_job(id);
    ASSERT_TRUE(set_job_remote_root(*conn_, id, root));
  }
  add_job("unbound");
  std::vector<std::string> bound{"a", "b", "c"};
  EXPECT_EQ(*remote_root_ids_of_jobs(*conn_, bound), (std::vector<std::string>{"A", "B"}));
  bound.push_back("unbound");
  // One job without a root fails the whole call; it is not dropped from the answer.
  EXPECT_EQ(remote_root_ids_of_jobs(*conn_, bound).error().kind(), StoreErrorKind::QueryReturnedNoRows);
  EXPECT_EQ(remote_root_ids_of_jobs(*conn_, {}).value(), std::vector<std::string>{});
}

// An upsert of a known device replaces its name and public id, but not its creation time or the
// server id that was set separately.
TEST_F(JobsTest, DevicesKeepTheirCreationAndServerId) {
  ASSERT_TRUE(upsert_device(*conn_, {"d", "pub-d", "linux", "old", "created"}));
  ASSERT_TRUE(set_server_device_id(*conn_, "d", "srv"));
  ASSERT_TRUE(upsert_device(*conn_, {"d", "pub-d2", "linux", "new", "other"}));
  EXPECT_EQ(text("SELECT name || created_at || server_device_id || public_id FROM devices WHERE id='d'"),
            "newcreatedsrvpub-d2");
  EXPECT_EQ(*get_server_device_id(*conn_, "d"), "srv");
  EXPECT_EQ(*get_server_device_id(*conn_, "none"), std::nullopt);
  // A public id belongs to one device, so a second device id with the same one is refused.
  EXPECT_EQ(upsert_device(*conn_, {"e", "pub-d2", "linux", "dup", "t"}).error().kind(), StoreErrorKind::SqliteFailure);
}

// The status texts are stored values: a renamed one would strand every job
// that holds the old text.
TEST(JobStatusTest, EachStatusHasItsStoredTextAndParsesOnlyFromIt) {
  using enum SyncJobStatus;
  std::string texts;
  for (SyncJobStatus status :
       {Idle, Ready, Synchronizing, Paused, Stopped, Error, Conflict, Offline, NeedsBinding, PausedNeedsReview}) {
    const std::string_view text = job_status_text(status);
    EXPECT_EQ(parse_job_status(text), status) << text;
    texts += std::string(text) + " ";
  }
  // The round trip above would still pass if a text were renamed in both directions at once; this
  // literal pins the stored spelling.
  EXPECT_EQ(texts, "idle ready synchronizing paused stopped error conflict offline needs_binding paused_needs_review ");
  // Near misses: other case, a trailing space, unknown words and a mere prefix.
  for (std::string_view other : {"", "Ready", "ready ", "syncing", "completed", "paused_needs"}) {
    EXPECT_EQ(parse_job_status(other), std::nullopt) << other;
  }
}

// A run's failure leaves a job that waits for its review showing that; any
// other job ends in "error". The error is kept either way.
TEST_F(JobsTest, RunErrorKeepsOnlyAPausedReview) {
  const std::pair<SyncJobStatus, std::string_view> cases[] = {
      {SyncJobStatus::PausedNeedsReview, "paused_needs_review"},
      {SyncJobStatus::Synchronizing, "error"},
      {SyncJobStatus::Ready, "error"},
      {SyncJobStatus::NeedsBinding, "error"},
  };
  for (const auto& [before, after] : cases) {
    // The status text doubles as the job id, which keeps the four jobs apart in one database.
    const std::string id(job_status_text(before));
    SCOPED_TRACE(id);
    add_job(id);
    ASSERT_TRUE(set_job_status(*conn_, id, before));
    ASSERT_TRUE(set_run_error(*conn_, id, "failed " + id));
    EXPECT_EQ(text("SELECT status FROM sync_jobs WHERE id='" + id + "'"), after);
    EXPECT_EQ(*last_job_error(*conn_, id), "failed " + id);
  }
}

// A missing job, an unbound one and a bound one read apart: callers act on
// QueryReturnedNoRows (the job was removed meanwhile) differently from any
// other failure.
TEST_F(JobsTest, RequiredJobFieldsTellAMissingRowFromAnUnboundJob) {
  add_job("j", "/data/j");
  EXPECT_TRUE(*job_exists(*conn_, "j"));
  EXPECT_FALSE(*job_exists(*conn_, "J"));
  EXPECT_TRUE(*device_exists(*conn_, "local-device"));
  EXPECT_FALSE(*device_exists(*conn_, "other-device"));

  EXPECT_EQ(*job_local_path(*conn_, "j"), "/data/j");
  EXPECT_EQ(*job_device_public_id(*conn_, "j"), "pub-1");
  // The row exists but its root column is NULL, which cannot be read as text; hence a different
  // kind than for a missing row.
  EXPECT_EQ(bound_remote_root_id(*conn_, "j").error().kind(), StoreErrorKind::InvalidColumnType);
  ASSERT_TRUE(set_job_remote_root(*conn_, "j", "root-1"));
  EXPECT_EQ(*bound_remote_root_id(*conn_, "j"), "root-1");
  EXPECT_EQ(job_local_path(*conn_, "missing").error().kind(), StoreErrorKind::QueryReturnedNoRows);
  EXPECT_EQ(bound_remote_root_id(*conn_, "missing").error().kind(), StoreErrorKind::QueryReturnedNoRows);
  EXPECT_EQ(job_device_public_id(*conn_, "missing").error().kind(), StoreErrorKind::QueryReturnedNoRows);
}

TEST_F(JobsTest, SyncCursorIsOneRowPerJobAndRefusesWhatSqliteCannotHold) {
  add_job("j");
  ASSERT_TRUE(record_sync_cursor(*conn_, "j", 7));
  ASSERT_TRUE(record_sync_cursor(*conn_, "j", 9));
  // Row count, cursor and the length of the time: the second recording replaced the first.
  EXPECT_EQ(text("SELECT COUNT(*) || '|' || MAX(cursor) || '|' || length(MAX(updated_at)) FROM sync_cursors "
                 "WHERE job_id='j'"),
            "1|9|24");
  // 2^63 is one above the largest signed 64-bit integer, so it fails while being bound and the
  // stored 9 survives.
  EXPECT_EQ(record_sync_cursor(*conn_, "j", std::uint64_t{1} << 63).error().kind(),
            StoreErrorKind::ToSqlConversionFailure);
  EXPECT_EQ(count("SELECT cursor FROM sync_cursors WHERE job_id='j'"), 9);
  EXPECT_EQ(record_sync_cursor(*conn_, "missing", 1).error().kind(), StoreErrorKind::SqliteFailure);  // foreign key
}

TEST_F(JobsTest, PartitionChildIsFoundByItsExactFolderOnly) {
  add_job("parent");
  add_job("child", "/data/parent/Sub");
  // The partition row holds only the two job ids and the folder, so the returned mode has to come
  // from the child's own row.
  exec("UPDATE sync_jobs SET mode='archive' WHERE id='child'");
  ASSERT_TRUE(ensure_folder_partitions(*conn_));
  exec("INSERT INTO folder_partitions(parent_job_id, relative_path, child_job_id) VALUES('parent', 'Sub', 'child')");
  auto found = partition_child_at(*conn_, "parent", "Sub");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->job_id, "child");
  EXPECT_EQ((*found)->mode, "archive");
  // Other case, a path below the folder, the parent's root, and the child asked as if it were the
  // parent: none may find the partition.
  for (auto [parent, path] : {std::pair{"parent", "sub"}, {"parent", "Sub/x"}, {"parent", ""}, {"child", "Sub"}}) {
    EXPECT_EQ(partition_child_at(*conn_, parent, path)->has_value(), false) << parent << " " << path;
  }
}

}  // namespace
}  // namespace tervox::store::testing
