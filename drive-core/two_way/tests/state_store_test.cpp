/*
 * Runs the two-way store functions against a real SQLite database and checks both their answers
 * and the rows they leave. A deletion request is stored under job and path with a fingerprint of
 * what is to be deleted; an answer is given for that fingerprint and lasts until another one is
 * recorded. Functions that take a database path open it themselves, while the others work on the
 * fixture's connection, and the tests mix both over the same rows. The later tests cover the plain
 * readings, where a missing row, a NULL and a value of the wrong type have to stay
 * distinguishable.
 */
#include "tervox/two_way/state_store.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "two_way_fixture.h"

namespace tervox::two_way {
namespace {

using testing::TwoWayStoreTest;

class DeletionRequests : public TwoWayStoreTest {
 protected:
  // A failed call also returns false, which looks like "not approved", so the EXPECT is what makes
  // an error visible.
  bool trash(const std::string& path, const std::string& fp) {
    auto r = request_trash_approval(db_path(), "job", path, fp);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(false);
  }
  std::string row(const std::string& path) {
    return text(
               "SELECT fingerprint || '|' || reason || '|' || ifnull(approved, 'NULL') FROM "
               "sync_deletion_requests WHERE job_id='job' AND path='" +
               path + "'")
        .value_or("<none>");
  }
};

TEST_F(DeletionRequests, SchemaIsIdempotentAndExact) {
  // The fixture has already made the tables, so this second run must succeed and leave them as
  // they are.
  ASSERT_TRUE(two_way_schema(*conn_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND (name LIKE 'two_way%' OR "
                  "name='sync_deletion_requests')"),
            6);
  // Indexes that SQLite makes by itself for a primary key have no sql text; the condition leaves
  // them out and counts only those created by a statement.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE (type='trigger' OR (type='index' AND sql IS NOT "
                  "NULL)) AND (tbl_name LIKE 'two_way%' OR tbl_name='sync_deletion_requests')"),
            0);
  // The last number is the column's place in the primary key, counted from 1, with 0 for columns
  // outside it: the key is job_id, then path. notnull is quoted because it is also an SQL keyword.
  EXPECT_EQ(text("SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || pk, ',') FROM "
                 "pragma_table_info('two_way_journal')"),
            "job_id:TEXT:1:1,path:TEXT:1:2,old_hash:TEXT:0:0,new_hash:TEXT:0:0,stage:TEXT:0:0,backup:TEXT:1:0,"
            "entry:TEXT:0:0,new_path:TEXT:0:0");
  EXPECT_EQ(text("SELECT group_concat(name || ':' || type || ':' || pk, ',') FROM "
                 "pragma_table_info('sync_deletion_requests')"),
            "job_id:TEXT:1,path:TEXT:2,fingerprint:TEXT:0,reason:TEXT:0,approved:INTEGER:0");
}

// Takes one row through its whole life, so the steps depend on their order: asked, asked again
// unchanged, approved, replaced by a new fingerprint, refused, approved after all, deleted.
TEST_F(DeletionRequests, Lifecycle) {
  EXPECT_FALSE(trash("a.txt", "fp1"));
  EXPECT_EQ(row("a.txt"), std::string("fp1|") + std::string(kTrashApprovalReason) + "|NULL");
  EXPECT_FALSE(trash("a.txt", "fp1"));
  EXPECT_EQ(row("a.txt"), std::string("fp1|") + std::string(kTrashApprovalReason) + "|NULL");

  ASSERT_TRUE(approve_deletion(db_path(), "job", "a.txt", "fp1", true));
  EXPECT_TRUE(trash("a.txt", "fp1"));

  // The same fingerprint keeps the reason first written.
  auto same = upsert_deletion_request(*conn_, "job", "a.txt", "fp1", "another reason");
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);
  EXPECT_EQ(row("a.txt"), std::string("fp1|") + std::string(kTrashApprovalReason) + "|1");

  // A new fingerprint forgets the approval.
  auto changed = upsert_deletion_request(*conn_, "job", "a.txt", "fp2", "new reason");
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(row("a.txt"), "fp2|new reason|NULL");

  // Kept for the comparison after the refusal, which must leave the listed item exactly as it is
  // now.
  auto pending = list_pending_items(*conn_, "job");
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0], (SyncConflictItem{"a.txt", "new reason", std::nullopt, std::string("fp2")}));
  // A refused request is remembered (the same deletion gets the same answer),
  // stays pending and can still be approved.
  ASSERT_TRUE(approve_deletion(db_path(), "job", "a.txt", "fp2", false));
  EXPECT_EQ(record_deletion_request(*conn_, "job", "a.txt", "fp2", "new reason").value(), DeletionAnswer::Refused);
  // The plain bool is false for a refused and for an unanswered request alike; only
  // record_deletion_request tells them apart.
  EXPECT_FALSE(*upsert_deletion_request(*conn_, "job", "a.txt", "fp2", "new reason"));
  EXPECT_EQ(row("a.txt"), "fp2|new reason|0");
  EXPECT_EQ(list_pending_items(*conn_, "job").value(), *pending);
  ASSERT_TRUE(approve_deletion(db_path(), "job", "a.txt", "fp2", true));
  EXPECT_TRUE(list_pending_items(*conn_, "job")->empty());
  EXPECT_EQ(record_deletion_request(*conn_, "job", "a.txt", "fp2", "new reason").value(), DeletionAnswer::Approved);

  ASSERT_TRUE(delete_deletion_request(*conn_, "job", "a.txt"));
  // Deleting a request that is already gone succeeds too.
  ASSERT_TRUE(delete_deletion_request(*conn_, "job", "a.txt"));
  EXPECT_EQ(row("a.txt"), "<none>");
}

TEST_F(DeletionRequests, MootRequestsAreForgottenByPathAndJob) {
  exec(
      "INSERT INTO sync_deletion_requests VALUES('job','a','fa','r',NULL),('job','b','fb','r',1),"
      "('job','c','fc','r',0),('other','a','fo','r',NULL)");
  // The callback answers true for paths whose request is to go. Both a, unanswered, and c,
  // refused, are removed, so the stored answer plays no part; the row of the other job stays
  // although its path is also a.
  auto removed = forget_deletion_requests(*conn_, "job", [](std::string_view path) { return path != "b"; });
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(text("SELECT group_concat(job_id || ':' || path, ',') FROM (SELECT * FROM sync_deletion_requests "
                 "ORDER BY job_id, path)"),
            "job:b,other:a");
  // Inside an open transaction it works within the caller's.
  auto tx = conn_->begin(store::TransactionKind::Immediate);
  ASSERT_TRUE(tx);
  // SQLite does not allow a BEGIN inside an open transaction, so the function has to join this one
  // and leave the commit to the caller. The one row left to remove is b.
  EXPECT_EQ(forget_deletion_requests(*conn_, "job", [](std::string_view) { return true; }).value(), 1u);
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_deletion_requests WHERE job_id='job'"), 0);
}

TEST_F(DeletionRequests, ApprovalOfAChangedOrMissingRequestIsRefused) {
  EXPECT_FALSE(trash("a.txt", "fp1"));
  // Only a.txt with fp1 is stored. The cases miss it by fingerprint, by path and by letter case,
  // and get the same error text, so an answer cannot land on a request other than the one shown to
  // the user.
  struct Case {
    const char* path;
    const char* fingerprint;
  } cases[] = {{"a.txt", "fp-old"}, {"b.txt", "fp1"}, {"A.txt", "fp1"}};
  for (const Case& c : cases) {
    auto r = approve_deletion(db_path(), "job", c.path, c.fingerprint, true);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), kDeletionRequestChangedText);
  }
  EXPECT_EQ(row("a.txt"), std::string("fp1|") + std::string(kTrashApprovalReason) + "|NULL");
}

TEST_F(DeletionRequests, StoredValueTwoCountsAsApproved) {
  // Any answer other than 0 or NULL should read as approval, and 2 shows that the three readings
  // do not compare with 1.
  exec("INSERT INTO sync_deletion_requests VALUES('job','x','fp','r',2)");
  EXPECT_TRUE(*upsert_deletion_request(*conn_, "job", "x", "fp", "r"));
  EXPECT_TRUE(list_pending_items(*conn_, "job")->empty());
  EXPECT_EQ(load_deletion_approval(*conn_, "job", "x").value(), true);
  // A missing request is a successful reading without a value, not an error.
  EXPECT_EQ(load_deletion_approval(*conn_, "job", "missing").value(), std::nullopt);
}

TEST_F(DeletionRequests, ApprovedOfAnotherStorageClassIsAConversionError) {
  // The column has type INTEGER, but SQLite keeps text that is no number as text. The upsert must
  // fail on reading it and leave the row alone, not take it for an unanswered request.
  exec("INSERT INTO sync_deletion_requests VALUES('job','x','fp','r','yes')");
  auto r = upsert_deletion_request(*conn_, "job", "x", "fp", "r");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TwoWayErrorKind::Store);
  EXPECT_EQ(row("x"), "fp|r|yes");
  EXPECT_FALSE(load_deletion_approval(*conn_, "job", "x"));
}

// Two connections recording different states for one path at once: each
// answer belongs to the fingerprint it wrote, and a writer that read the old
// row can never overwrite a request recorded after its read.
TEST_F(DeletionRequests, ConcurrentUpsertsEachReadAndWriteAtomically) {
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the test reads them after join, so no lock is
  // needed.
  std::vector<int> failures(2, 0);
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own connection, so the two really compete for the database.
      auto conn = open_private_connection(db_path());
      if (!conn) {
        failures[t] = kRounds;
        return;
      }
      for (int i = 0; i < kRounds; ++i) {
        auto r = upsert_deletion_request(*conn, "job", "p", "fp-" + std::to_string(t), "r");
        // Nobody approves anything here, so a true answer counts as a failure just as an error
        // does.
        if (!r || *r) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, (std::vector<int>{0, 0}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_deletion_requests WHERE approved IS NOT NULL"), 0);
}

TEST_F(DeletionRequests, OpeningAnUnusableDatabaseFailsWithItsText) {
  // SQLite can create a missing database file but not a missing folder, so opening fails.
  const auto folder = scratch_.path / "missing-folder" / "drive.sqlite";
  auto r = request_trash_approval(folder, "job", "a", "fp");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TwoWayErrorKind::Store);
  EXPECT_FALSE(r.error().text().empty());
  EXPECT_FALSE(approve_deletion(folder, "job", "a", "fp", true));
}

class TwoWayQueries : public TwoWayStoreTest {};

TEST_F(TwoWayQueries, SingleRowLookups) {
  add_job("job", "/home/u/Docs", "shared-abc");
  add_job("unbound", "/home/u/Other");
  EXPECT_EQ(load_remote_root_id(*conn_, "job").value(), "shared-abc");
  EXPECT_EQ(load_job_local_path(*conn_, "job").value(), "/home/u/Docs");
  EXPECT_EQ(load_job_device_public_id(*conn_, "job").value(), "pub-1");

  // An unknown job gives NoRow, while a job whose remote root is NULL gives Store, so a caller can
  // tell the two apart.
  auto missing = load_remote_root_id(*conn_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), TwoWayErrorKind::NoRow);
  auto unbound = load_remote_root_id(*conn_, "unbound");
  ASSERT_FALSE(unbound);  // NULL is no text
  EXPECT_EQ(unbound.error().kind(), TwoWayErrorKind::Store);

  exec("INSERT INTO two_way_local_ids VALUES('job','f1','801-0-1a-0-5')");
  EXPECT_EQ(load_local_id(*conn_, "job", "f1").value(), "801-0-1a-0-5");
  // Unlike the job readings above, a missing local id is an empty value and no error.
  EXPECT_EQ(load_local_id(*conn_, "job", "f2").value(), std::nullopt);
  EXPECT_EQ(load_local_id(*conn_, "other", "f1").value(), std::nullopt);

  exec(
      "INSERT INTO two_way_conflicts VALUES('job','c.txt','cfp','why',NULL,NULL),('job','d.txt','dfp','why',"
      "'copy','both')");
  auto open = load_conflict(*conn_, "job", "c.txt").value();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->fingerprint, "cfp");
  EXPECT_EQ(open->resolution, std::nullopt);
  EXPECT_EQ(load_conflict(*conn_, "job", "d.txt").value()->resolution, "both");
  EXPECT_FALSE(load_conflict(*conn_, "job", "e.txt").value());
}

TEST_F(TwoWayQueries, ListReadingsKeepOrderAndFailWhole) {
  // After job and path the values are old_hash, new_hash, stage, backup, entry and new_path; only
  // backup may not be NULL.
  exec(
      "INSERT INTO two_way_journal VALUES('job','a','h1',NULL,'/s/a','/b/a','{}',NULL),"
      "('job','b',NULL,'h2',NULL,'/b/b',NULL,'c'),('other','z',NULL,NULL,NULL,'/b/z',NULL,NULL)");
  auto journal = list_journal(*conn_, "job");
  ASSERT_TRUE(journal) << journal.error().text();
  ASSERT_EQ(journal->size(), 2u);
  EXPECT_EQ((*journal)[0], (JournalRecord{"a", "h1", std::nullopt, "/s/a", "/b/a", "{}", std::nullopt}));
  EXPECT_EQ((*journal)[1], (JournalRecord{"b", std::nullopt, "h2", std::nullopt, "/b/b", std::nullopt, "c"}));
  // A blob stays a blob even in a TEXT column and cannot be read as text. The whole list fails,
  // rather than coming back without this row, which would hide an entry from the caller.
  exec("INSERT INTO two_way_journal VALUES('job','c',x'07',NULL,NULL,'/b/c',NULL,NULL)");
  EXPECT_FALSE(list_journal(*conn_, "job"));

  // Inserted out of order on purpose: the result lists conflicts by path, then deletion requests
  // by path. Only the latter carry a fingerprint.
  exec(
      "INSERT INTO two_way_conflicts VALUES('job','z.txt','f','later',NULL,NULL),('job','b.txt','f','first','copy',"
      "NULL);"
      "INSERT INTO sync_deletion_requests VALUES('job','y','fy','ry',NULL),('job','m','fm','rm',0),"
      "('job','a','fa','ra',1),('other','q','fq','rq',NULL)");
  auto pending = list_pending_items(*conn_, "job");
  ASSERT_TRUE(pending) << pending.error().text();
  EXPECT_EQ(*pending, (std::vector<SyncConflictItem>{
                          {"b.txt", "first", std::string("copy"), std::nullopt},
                          {"z.txt", "later", std::nullopt, std::nullopt},
                          {"m", "rm", std::nullopt, std::string("fm")},  // refused, still pending
                          {"y", "ry", std::nullopt, std::string("fy")},  // "a" was approved
                      }));

  // Entries come back as stored text without being parsed, so "x" passes although it is no JSON;
  // only the blob added next makes the reading fail.
  exec("INSERT INTO two_way_baseline VALUES('job','f1','{\"a\":1}'),('job','f2','x')");
  EXPECT_EQ(list_baseline_entries(*conn_, "job").value(), (std::vector<std::string>{"{\"a\":1}", "x"}));
  exec("INSERT INTO two_way_baseline VALUES('job','f3',x'00')");
  EXPECT_FALSE(list_baseline_entries(*conn_, "job"));
}

}  // namespace
}  // namespace tervox::two_way
