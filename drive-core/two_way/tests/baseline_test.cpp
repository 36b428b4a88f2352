/*
 * Checks how a synced entry is recorded as a job's baseline, read back and deleted.
 * record_baseline stores the entry as JSON, links it to the local file when one is there and, when
 * the content on disk agrees with the entry's hash, also refreshes file_nodes and cancels uploads
 * that have become needless. The tests place files under root_, call the functions on conn_ and
 * read the tables with plain SQL, so they depend on column names and formats too.
 */
#include "tervox/two_way/baseline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include "files.h"
#include "tervox/two_way/journal.h"
#include "tervox/two_way/local_files.h"
#include "two_way_fixture.h"

namespace tervox::two_way {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class Baseline : public testing::TwoWayStoreTest {
 protected:
  void SetUp() override {
    TwoWayStoreTest::SetUp();
    fs::create_directories(root_);
    add_job("job", root_.string(), "r1");
  }
  // Size and hash come from the same content, so the entry agrees with a file written from it. The
  // revision is fixed at 4, the value the index check expects in remote_revision.
  SyncEntry entry_for(const std::string& path, const std::string& content, const std::string& file_id = "f1") {
    return SyncEntry{file_id, 4, path, content.size(), operation_id_hash(content)};
  }
  fs::path root_ = scratch_.path / "root";
};

TEST_F(Baseline, MatchingFileIsIndexedAndItsUploadsCancelled) {
  write_file(root_ / "d/a.txt", "alpha");
  // n1 is the row of the path itself, marked deleted and with an outdated size. n2 and n3 sit at
  // other paths but name the same remote file f1, so both must be retired once f1 is recorded at
  // d/a.txt.
  exec("INSERT INTO file_nodes(id,job_id,relative_path,byte_size,remote_file_id,deleted_at) VALUES"
       "('n1','job','d/a.txt',1,NULL,'2020-01-01T00:00:00.000Z'),('n2','job','old/a.txt',5,'f1',NULL),"
       "('n3','job','x.txt',1,'f1',NULL)");
  exec("UPDATE file_nodes SET deleted_at=NULL WHERE id='n3'");
  int n = 0;
  for (const char* state : {"pending", "retryable", "failed", "running", "completed"}) {
    exec_bound("INSERT INTO operations(id,job_id,file_node_id,kind,state,idempotency_key,total_bytes,created_at,"
               "updated_at) VALUES(?1,'job','n1','upload',?2,?1,5,'t','t')",
               "op" + std::to_string(++n), std::string(state));
  }
  const SyncEntry e = entry_for("d/a.txt", "alpha");
  ASSERT_TRUE(record_baseline(*conn_, "job", e));
  ASSERT_TRUE(record_baseline(*conn_, "job", e));

  EXPECT_EQ(count("SELECT COUNT(*) FROM two_way_baseline"), 1);
  EXPECT_EQ(text("SELECT entry FROM two_way_baseline WHERE job_id='job' AND file_id='f1'"), write_sync_entry(e).value());
  EXPECT_EQ(text("SELECT local_id FROM two_way_local_ids WHERE file_id='f1'"), file_identity(root_ / "d/a.txt").value());
  // In SQL a NULL operand makes the whole || chain NULL, so a column left unset fails the
  // comparison. Only deleted_at is expected to be NULL and gets a word in its place.
  EXPECT_EQ(text("SELECT content_hash || '|' || byte_size || '|' || remote_file_id || '|' || remote_revision || '|' "
                 "|| ifnull(deleted_at,'live') FROM file_nodes WHERE id='n1'"),
            *e.hash + "|5|f1|4|live");
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_nodes WHERE id='n1' AND mtime_ns > 0"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_nodes WHERE id IN ('n2','n3') AND deleted_at GLOB "
                  "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T*.[0-9][0-9][0-9]Z'"),
            2);
  EXPECT_EQ(text("SELECT group_concat(state, ',') FROM (SELECT state FROM operations ORDER BY id)"),
            "cancelled,cancelled,cancelled,running,completed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM operations WHERE error='Verified by two-way synchronization'"), 3);

  // A new path gets a fresh index row; the old path's row is retired.
  write_file(root_ / "b.txt", "alpha");
  // entry_for defaults to f1 again, so this is the same remote file at another path. n1 is retired
  // although d/a.txt still lies on disk.
  ASSERT_TRUE(record_baseline(*conn_, "job", entry_for("b.txt", "alpha")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_nodes WHERE relative_path='b.txt' AND length(id)=32 AND id=lower(id) "
                  "AND deleted_at IS NULL"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_nodes WHERE id='n1' AND deleted_at IS NOT NULL"), 1);
}

// Recording stops short of the index when the entry has no hash, the content differs, or no
// regular file stands at the path. Each is a success, and the baseline row is written.
TEST_F(Baseline, QuietEndsLeaveTheIndexAlone) {
  write_file(root_ / "nohash.txt", "x");
  write_file(root_ / "differs.txt", "local");
  fs::create_directories(root_ / "folder");
  struct Case {
    SyncEntry entry;
    // The local id depends only on a regular file being there: differs.txt gets one despite its
    // other content, a folder does not.
    bool local_id;
  } cases[] = {
      {SyncEntry{"a", 1, "nohash.txt", 1, std::nullopt}, true},
      {SyncEntry{"b", 1, "differs.txt", 5, operation_id_hash("server")}, true},
      {SyncEntry{"c", 1, "folder", 0, operation_id_hash("")}, false},
      {SyncEntry{"d", 1, "missing.txt", 0, operation_id_hash("")}, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(record_baseline(*conn_, "job", c.entry)) << c.entry.path;
    EXPECT_EQ(count("SELECT COUNT(*) FROM two_way_baseline WHERE file_id='" + c.entry.file_id + "'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM two_way_local_ids WHERE file_id='" + c.entry.file_id + "'"),
              c.local_id ? 1 : 0)
        << c.entry.path;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_nodes"), 0);

  // A job without a row: the baseline alone, and success.
  ASSERT_TRUE(record_baseline(*conn_, "gone", SyncEntry{"e", 1, "nohash.txt", 1, std::nullopt}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM two_way_baseline WHERE job_id='gone'"), 1);
}

TEST_F(Baseline, StoreFailuresOtherThanNoRowAreReturned) {
  // The job row exists but its root cannot be read as text, which is an error, unlike the absent
  // row of the job "gone".
  exec("UPDATE sync_jobs SET local_path=x'2f' WHERE id='job'");  // a BLOB, not text
  auto r = record_baseline(*conn_, "job", SyncEntry{"f", 1, "a.txt", 1, std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TwoWayErrorKind::Store);

  exec_bound("UPDATE sync_jobs SET local_path=?1 WHERE id='job'", root_.string());
  auto bad_path = record_baseline(*conn_, "job", SyncEntry{"f", 1, "a/../b", 1, std::nullopt});
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().text(), kInvalidSyncPathText);
}

TEST_F(Baseline, FileBefore1970HasNoModificationTime) {
  write_file(root_ / "old.txt", "old");
  // utimes takes the access time first, then the modification time, in seconds since 1970; -100
  // lies before it. The row is still written, with mtime_ns NULL instead of a negative number.
  const timeval times[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimes((root_ / "old.txt").c_str(), times), 0);
  ASSERT_TRUE(record_baseline(*conn_, "job", entry_for("old.txt", "old")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_nodes WHERE relative_path='old.txt' AND mtime_ns IS NULL"), 1);
}

TEST_F(Baseline, LoadAndDelete) {
  EXPECT_TRUE(load_baseline(*conn_, "job").value().empty());
  ASSERT_TRUE(record_baseline(*conn_, "job", SyncEntry{"f1", 1, "a", 1, std::nullopt}));
  ASSERT_TRUE(record_baseline(*conn_, "job", SyncEntry{"f2", 2, "b", 2, "h"}));
  auto loaded = load_baseline(*conn_, "job");
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[1], (std::pair<std::string, SyncEntry>{"f2", SyncEntry{"f2", 2, "b", 2, "h"}}));

  ASSERT_TRUE(delete_baseline(*conn_, "job", "f1"));
  // Deleting a row that is already gone counts as success.
  ASSERT_TRUE(delete_baseline(*conn_, "job", "f1"));
  EXPECT_EQ(load_baseline(*conn_, "job").value().size(), 1u);

  // The JSON object is complete, a missing hash being allowed, and only the x after it is wrong.
  // One such row fails the whole load although f2 is still readable.
  exec("INSERT INTO two_way_baseline VALUES('job','f3','{\"file_id\":\"f3\",\"revision\":1,\"path\":\"c\",\"size\":1} x')");
  auto broken = load_baseline(*conn_, "job");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().text(), ::testing::StartsWith("trailing characters"));
}

// A large baseline is read side by side: the entries still come back in
// row order, and the first broken row in that order is the error.
TEST_F(Baseline, ManyEntriesKeepTheirOrderAndTheFirstBrokenRowIsTheError) {
  for (int i = 0; i < 100; ++i) {
    // Starting at 1000 keeps the ids equally long, so text order is number order; f10 would
    // otherwise sort before f2.
    const std::string id = "f" + std::to_string(1000 + i);
    ASSERT_TRUE(record_baseline(*conn_, "job", SyncEntry{id, 1, "p" + std::to_string(i), 1, std::nullopt}));
  }
  auto loaded = load_baseline(*conn_, "job");
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_EQ(loaded->size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ((*loaded)[i].first, "f" + std::to_string(1000 + i));
    EXPECT_EQ((*loaded)[i].second.path, "p" + std::to_string(i));
  }
  // The two broken rows fail with different texts, so the message shows which one was reported:
  // f1040 lacks fields, f1070 has trailing characters. A reader that reached f1070 first must
  // still answer with f1040.
  exec("UPDATE two_way_baseline SET entry='{\"file_id\":\"f1040\"}' WHERE file_id='f1040'");
  exec("UPDATE two_way_baseline SET entry=entry || ' x' WHERE file_id='f1070'");
  auto broken = load_baseline(*conn_, "job");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().text(), ::testing::HasSubstr("missing field"));
}

}  // namespace
}  // namespace tervox::two_way
