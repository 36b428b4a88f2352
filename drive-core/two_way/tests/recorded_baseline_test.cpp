/*
 * Checks when a loaded baseline may say that an entry needs no new write, by comparing that answer
 * with what record_baseline really does to the rows. Each test records one entry for a real file,
 * loads the job's rows into a RecordedBaseline and calls holds with the entry asked for, the entry
 * held before, the file's identity and its size, time and hash as seen now. What was loaded does
 * not follow later writes, so a test alters rows before load and reports later changes through
 * touch.
 */
#include "tervox/two_way/recorded_baseline.h"

#include <gtest/gtest.h>

#include "files.h"
#include "tervox/platform/file_metadata.h"
#include "tervox/two_way/baseline.h"
#include "tervox/two_way/journal.h"
#include "tervox/two_way/local_files.h"
#include "two_way_fixture.h"

namespace tervox::two_way {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

class RecordedBaselineTest : public testing::TwoWayStoreTest {
 protected:
  // The file has to exist on disk, since file_identity and read_file_metadata read it. Its five
  // bytes match the size and hash of the entries used below.
  void SetUp() override {
    TwoWayStoreTest::SetUp();
    fs::create_directories(root_);
    add_job("job", root_.string(), "r1");
    write_file(root_ / "d/a.txt", "alpha");
  }
  // Every row that writing an entry again may touch, as text.
  std::string rows() {
    // Joins the tables into one text to compare before and after a write. In SQL a NULL part makes
    // the whole text NULL, and two such texts would compare equal and prove nothing. Hence the
    // ifnull around nullable columns and around operations, which is empty in most cases.
    return text(
               "SELECT (SELECT group_concat(file_id || '=' || entry, ';') FROM two_way_baseline) || '|' || "
               "(SELECT group_concat(file_id || '=' || local_id, ';') FROM two_way_local_ids) || '|' || "
               "(SELECT group_concat(relative_path || ',' || ifnull(content_hash,'-') || ',' || byte_size || ',' || "
               "ifnull(mtime_ns,'-') || ',' || ifnull(remote_file_id,'-') || ',' || ifnull(remote_revision,'-') || "
               "',' || ifnull(deleted_at,'live'), ';') FROM file_nodes) || '|' || "
               "(SELECT ifnull(group_concat(id || ',' || state, ';'), '') FROM operations)")
        .value_or("");
  }
  // The size and time come from the disk, but the hash comes from the content passed in, so the
  // caller must pass what the file really holds.
  SeenLocalFile seen_now(const std::string& path, const std::string& content) {
    auto meta = platform::read_file_metadata(root_ / path).value();
    // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
    return SeenLocalFile{meta.size, meta.modified.seconds * 1000000000 + meta.modified.nanoseconds,
                         operation_id_hash(content)};
  }
  fs::path root_ = scratch_.path / "root";
};

// `holds` may answer true only where writing the entry again changes no
// row; every difference that writing would mend makes it answer false.
TEST_F(RecordedBaselineTest, HoldsExactlyWhenWritingAgainChangesNothing) {
  const SyncEntry entry{"f1", 4, "d/a.txt", 5, operation_id_hash("alpha")};
  // A case alters one side only: sql changes the stored rows before they are loaded, change alters
  // what is asked afterwards. Both empty means nothing differs.
  struct Case {
    const char* what;
    std::function<void(SyncEntry&, std::string&, SeenLocalFile&)> change;  // of the entry, identity, sight
    std::string sql;                                                       // run on the recorded rows before loading
    bool holds;
  } cases[] = {
      {"as recorded", {}, "", true},
      {"another revision", [](SyncEntry& e, std::string&, SeenLocalFile&) { e.revision = 5; }, "", false},
      {"another identity now", [](SyncEntry&, std::string& id, SeenLocalFile&) { id += "0"; }, "", false},
      {"seen with another size", [](SyncEntry&, std::string&, SeenLocalFile& s) { s.size += 1; }, "", false},
      {"seen with another time", [](SyncEntry&, std::string&, SeenLocalFile& s) { s.mtime_ns = 1; }, "", false},
      {"no local identity row", {}, "DELETE FROM two_way_local_ids", false},
      {"index row deleted", {}, "UPDATE file_nodes SET deleted_at='2020-01-01T00:00:00.000Z'", false},
      {"index row of another revision", {}, "UPDATE file_nodes SET remote_revision=3", false},
      {"index row of another hash", {}, "UPDATE file_nodes SET content_hash='x'", false},
      {"a second live row of the file",
       {},
       "INSERT INTO file_nodes(id,job_id,relative_path,byte_size,remote_file_id) VALUES('n9','job','old.txt',5,'f1')",
       false},
      {"an upload waiting at the path",
       {},
       "INSERT INTO operations(id,job_id,file_node_id,kind,state,idempotency_key,total_bytes,created_at,updated_at) "
       "SELECT 'op1','job',id,'upload','pending','op1',5,'t','t' FROM file_nodes WHERE relative_path='d/a.txt'",
       false},
      {"a finished upload at the path",
       {},
       "INSERT INTO operations(id,job_id,file_node_id,kind,state,idempotency_key,total_bytes,created_at,updated_at) "
       "SELECT 'op1','job',id,'upload','completed','op1',5,'t','t' FROM file_nodes WHERE relative_path='d/a.txt'",
       true},
  };
  for (const Case& c : cases) {
    // Starts each case from empty tables, so that rows such as n9 or op1 do not reach the next
    // one. Operations go first because they point at file_nodes.
    exec("DELETE FROM operations");
    exec("DELETE FROM file_nodes");
    exec("DELETE FROM two_way_local_ids");
    exec("DELETE FROM two_way_baseline");
    ASSERT_TRUE(record_baseline(*conn_, "job", entry)) << c.what;
    if (!c.sql.empty()) exec(c.sql);
    auto recorded = RecordedBaseline::load(*conn_, "job");
    ASSERT_TRUE(recorded) << c.what;

    // Changes go into copies. The untouched entry is still passed as the one held before, so
    // "another revision" asks for 5 against a held 4.
    SyncEntry asked = entry;
    std::string identity = file_identity(root_ / "d/a.txt").value();
    SeenLocalFile seen = seen_now("d/a.txt", "alpha");
    if (c.change) c.change(asked, identity, seen);
    EXPECT_EQ(recorded->holds(asked, &entry, identity, seen), c.holds) << c.what;
    // A true answer is proved by doing the write it would save: the rows must read the same
    // afterwards.
    if (c.holds) {
      const std::string before = rows();
      ASSERT_TRUE(record_baseline(*conn_, "job", asked)) << c.what;
      EXPECT_EQ(rows(), before) << c.what;
    }
  }
}

TEST_F(RecordedBaselineTest, TouchedFileIdsAndPathsAreNeverAnsweredFromTheLoadedRows) {
  const SyncEntry entry{"f1", 4, "d/a.txt", 5, operation_id_hash("alpha")};
  ASSERT_TRUE(record_baseline(*conn_, "job", entry));
  const std::string identity = file_identity(root_ / "d/a.txt").value();
  const SeenLocalFile seen = seen_now("d/a.txt", "alpha");

  auto by_id = RecordedBaseline::load(*conn_, "job").value();
  // Holds before the touch, so the false answer after it can only come from touch.
  ASSERT_TRUE(by_id.holds(entry, &entry, identity, seen));
  by_id.touch("f1", "");
  EXPECT_FALSE(by_id.holds(entry, &entry, identity, seen));

  // A fresh load, free of the id touched above, shows that the path alone is enough.
  auto by_path = RecordedBaseline::load(*conn_, "job").value();
  by_path.touch("", "d/a.txt");
  EXPECT_FALSE(by_path.holds(entry, &entry, identity, seen));

  // An entry the loaded baseline does not hold as it is asked.
  auto other = RecordedBaseline::load(*conn_, "job").value();
  EXPECT_FALSE(other.holds(entry, nullptr, identity, seen));
  // The stored row still matches what is asked; only the entry held before has another path, and
  // that is enough for false.
  SyncEntry moved = entry;
  moved.path = "e.txt";
  EXPECT_FALSE(other.holds(entry, &moved, identity, seen));
}

}  // namespace
}  // namespace tervox::two_way
