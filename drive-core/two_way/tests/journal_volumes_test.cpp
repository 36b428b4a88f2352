// The journal when the job folder and the job state folder lie on two file
// systems (a job on another disk): files cross by copy instead of rename.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "tervox/two_way/journal.h"
#include "tervox/two_way/local_files.h"
#include "two_way_fixture.h"

namespace tervox::two_way {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

std::string op_hash(const std::string& s) { return operation_id_hash(s); }

class JournalAcrossVolumes : public testing::TwoWayStoreTest {
 protected:
  void SetUp() override {
    TwoWayStoreTest::SetUp();
    std::error_code ec;
    if (!fs::is_directory("/dev/shm", ec)) GTEST_SKIP() << "no /dev/shm for a second file system";
    fs::create_directories(root_);
    fs::create_directories(state_);
    struct stat root_st {
    }, state_st{};
    ASSERT_EQ(::stat(root_.c_str(), &root_st), 0);
    ASSERT_EQ(::stat(state_.c_str(), &state_st), 0);
    if (root_st.st_dev == state_st.st_dev) GTEST_SKIP() << "/dev/shm and the temporary folder share one file system";
    add_job("job", root_.string(), "r1");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);  // the next run picks a fresh name
  }
  // Names in the state folder other than backups and their notes.
  std::vector<std::string> leftovers(const fs::path& folder) const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (e.is_regular_file()) out.push_back(e.path().lexically_relative(folder).string());
    }
    std::ranges::sort(out);
    return out;
  }

  fs::path root_ = fs::path("/dev/shm") / ("two-way-root-" + std::to_string(::getpid()));
  fs::path state_ = scratch_.path / "state";
};

TEST_F(JournalAcrossVolumes, ADownloadIsPutInPlace) {
  write_file(root_ / "a.txt", "old");
  write_file(state_ / "download", "new");
  const SyncEntry entry{"f1", 2, "a.txt", 3, op_hash("new")};
  auto applied = apply_local_change(*conn_, "job", root_, "a.txt", op_hash("old"),
                                    StagedChange{state_ / "download", entry}, state_);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(read_file(root_ / "a.txt"), "new");
  EXPECT_FALSE(fs::exists(state_ / "download"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM two_way_journal"), 0);
  // Only the target remains in the job folder: no temporary of the copy.
  EXPECT_EQ(leftovers(root_), std::vector<std::string>{"a.txt"});
}

TEST_F(JournalAcrossVolumes, AMoveKeepsItsSourceAsABackup) {
  const SyncEntry old_entry{"f1", 1, "Report.docx", 3, op_hash("old")};
  const SyncEntry new_entry{"f1", 2, "archive/report.docx", 3, op_hash("new")};
  write_file(root_ / "Report.docx", "old");
  write_file(state_ / "stage", "new");
  auto moved = apply_remote_move(*conn_, "job", root_, old_entry, op_hash("old"), state_ / "stage", new_entry, state_);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(read_file(root_ / "archive/report.docx"), "new");
  EXPECT_FALSE(fs::exists(root_ / "Report.docx"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM two_way_journal"), 0);
  int backups = 0;
  for (const auto& e : fs::directory_iterator(state_)) {
    if (!e.path().filename().string().starts_with("move-backup-") || e.path().extension() == ".json") continue;
    ++backups;
    EXPECT_EQ(read_file(e.path()), "old");
  }
  EXPECT_EQ(backups, 1);
}

// Crossing never replaces what `replace` false protects, and a failed
// crossing leaves the file it would have replaced as it was.
TEST_F(JournalAcrossVolumes, ACrossingKeepsWhatItMustNotReplace) {
  write_file(root_ / "taken.txt", "kept");
  write_file(state_ / "incoming", "incoming");
  const BeneathPath taken = BeneathPath::open(root_, "taken.txt").value();
  auto refused = taken.move_from(state_ / "incoming", /*replace=*/false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(read_file(root_ / "taken.txt"), "kept");
  EXPECT_EQ(read_file(state_ / "incoming"), "incoming");
  EXPECT_EQ(leftovers(root_), std::vector<std::string>{"taken.txt"});
}

}  // namespace
}  // namespace tervox::two_way
