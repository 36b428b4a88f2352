/*
 * Exercises the two steps that turn a job's folder into a map from relative path to content hash:
 * a scan that walks the tree and gathers entries with their metadata, and a hashing step that
 * fills the local_hash_cache table. Most tests run both through the fixture's hash(), which hands
 * the same stop check and progress callback to each step. Some use the progress calls as a clock,
 * to look at the store or to begin counting stop checks at a known point. The others call the scan
 * alone, for its metadata or for a stop during the walk.
 */
#include "tervox/two_way/local_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "files.h"
#include "tervox/foundation/expected.h"
#include "tervox/hash_cache/hash_cache.h"
#include "tervox/store/partitions.h"
#include "tervox/two_way/baseline.h"
#include "tervox/two_way/journal.h"
#include "tervox/two_way/local_files.h"
#include "two_way_fixture.h"

namespace tervox::two_way {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

class LocalTree : public testing::TwoWayStoreTest {
 protected:
  void SetUp() override {
    TwoWayStoreTest::SetUp();
    fs::create_directories(root_);
    add_job("job", root_.string(), "r1");
  }
  // Runs the scan and then the hashing on its result. A failed scan is returned as it is and
  // nothing is hashed, so callers see one error whichever step it came from.
  std::expected<std::map<std::string, std::string>, TwoWayError> hash(StopCheck stop = {},
                                                                      TwoWayProgress progress = {}) {
    const auto scan = TERVOX_TRY(scan_two_way_root(*conn_, "job", root_, stop, progress));
    return hash_scanned_tree(*conn_, "job", root_, scan, stop, progress);
  }
  fs::path root_ = scratch_.path / "root";
};

TEST_F(LocalTree, FingerprintsEveryFileAndLeavesPartitionsOut) {
  write_file(root_ / "a.txt", "alpha");
  write_file(root_ / "d/b.txt", "bravo");
  // Names another device could not hold are hashed too; the run decides.
  write_file(root_ / "A.txt", "upper");
  write_file(root_ / "Notes: 1.txt", "colon");
  write_file(root_ / "child/c.txt", "inside a partition");
  // A link makes a scan fail, as RefusedTrees shows, so success here also proves that the
  // partition's folder is not walked.
  fs::create_symlink(root_ / "a.txt", root_ / "child/link");
  ASSERT_TRUE(store::ensure_folder_partitions(*conn_));
  ASSERT_TRUE(store::insert_folder_partition(*conn_, "job", "child", "child-job"));

  std::vector<std::string> seen;
  auto hashes = hash({}, [&](std::uint64_t i, std::uint64_t n, std::string_view p) {
    seen.push_back(std::to_string(i) + "/" + std::to_string(n) + ":" + std::string(p));
  });
  ASSERT_TRUE(hashes) << hashes.error().text();
  EXPECT_EQ(*hashes, (std::map<std::string, std::string>{{"A.txt", operation_id_hash("upper")},
                                                         {"Notes: 1.txt", operation_id_hash("colon")},
                                                         {"a.txt", operation_id_hash("alpha")},
                                                         {"d/b.txt", operation_id_hash("bravo")}}));
  // The first number is how many files are done before the named one. In byte order A.txt comes
  // first with 0 and d/b.txt last with 3, and a closing call reports 4 of 4 with no name. Other
  // calls are allowed, since the scan reports through the same callback.
  EXPECT_THAT(seen, ::testing::IsSupersetOf({"0/4:A.txt", "3/4:d/b.txt", "4/4:"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_hash_cache WHERE scope='job'"), 4);
}

TEST_F(LocalTree, RefusedTrees) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"a link in the tree", [&] { fs::create_symlink(scratch_.path, root_ / "elsewhere"); },
       std::string(kTreeHasLinksText)},
      {"a link deep in the tree",
       [&] {
         // The link leads to a regular file inside the root, so it is refused for being a link,
         // not for where it points.
         write_file(root_ / "d/e/f.txt", "f");
         fs::create_symlink(root_ / "d/e/f.txt", root_ / "d/e/g");
       },
       std::string(kTreeHasLinksText)},
      {"a link whose name is not UTF-8", [&] { fs::create_symlink(scratch_.path, root_ / "bad\xff"); },
       std::string(kTreeHasLinksText)},
      {"the root is a link",
       [&] {
         fs::create_directories(scratch_.path / "real");
         fs::create_directory_symlink(scratch_.path / "real", root_);
       },
       std::string(kRootIsLinkText)},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The link needs the root's own name, so the empty folder made just above has to go first.
    if (std::string(c.what) == "the root is a link") fs::remove(root_);
    c.arrange();
    auto r = hash();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
  }
}

TEST_F(LocalTree, CommitsEverySixtyFourFilesSoOthersSeeTheCacheGrow) {
  for (int i = 0; i < 130; ++i) write_file(root_ / ("f" + std::to_string(1000 + i)), std::to_string(i));
  // A second connection sees only committed rows, whereas conn_ would also see its own uncommitted
  // ones.
  auto observer = store::open_store_connection(db_path()).value();
  std::map<std::uint64_t, std::int64_t> visible;  // before file i: rows other connections see
  auto r = hash({}, [&](std::uint64_t i, std::uint64_t, std::string_view) {
    // The calls on both sides of each commit are sampled. At 63 nothing is visible, at 64 the
    // first batch is, at 127 it is still 64, and at 128 the second batch has arrived. The closing
    // call at 130 shows that the last two files, short of a full batch, are committed as well.
    if (i == 63 || i == 64 || i == 127 || i == 128 || i == 130) {
      visible[i] = observer.query_scalar<std::int64_t>("SELECT COUNT(*) FROM local_hash_cache").value();
    }
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(visible, (std::map<std::uint64_t, std::int64_t>{{63, 0}, {64, 64}, {127, 64}, {128, 128}, {130, 130}}));
}

// The run takes each file's cache stamp and identity from the walk instead
// of reading the file again: both must be what a read by path gives.
TEST_F(LocalTree, TheWalksMetadataGivesTheStampAndIdentityOfAReadByPath) {
  write_file(root_ / "a.txt", "alpha");
  write_file(root_ / "d/b.txt", "bravo");
  write_file(root_ / "d/e/c.txt", "");
  // Changing the mode updates the file's status-change time but not its modification time, so this
  // file's two times can differ.
  fs::permissions(root_ / "d/b.txt", fs::perms::owner_read);
  auto scan = scan_two_way_root(*conn_, "job", root_, {}, {});
  ASSERT_TRUE(scan) << scan.error().text();
  ASSERT_EQ(scan->entries.size(), 3u);
  // The two lists run in parallel: metadata[i] belongs to entries[i]. Equal sizes are asserted
  // first because the loop indexes both with one counter.
  ASSERT_EQ(scan->metadata.size(), 3u);
  for (std::size_t i = 0; i < scan->entries.size(); ++i) {
    const fs::path file = root_ / scan->entries[i].relative_path;
    EXPECT_EQ(hash_cache::stamp_of(scan->metadata[i]).value(), hash_cache::file_stamp(file).value()) << file;
    EXPECT_EQ(identity_of(scan->metadata[i]), file_identity(file).value()) << file;
  }
}

TEST_F(LocalTree, StopDuringTheWalkEndsTheScan) {
  write_file(root_ / "d/a.txt", "a");
  // The check answers true from the first time it is asked, and no hashing follows, so the error
  // can only come from the scan.
  auto r = scan_two_way_root(*conn_, "job", root_, [] { return true; }, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kSynchronizationStoppedText);
}

TEST_F(LocalTree, StopEndsThePass) {
  for (int i = 0; i < 5; ++i) write_file(root_ / ("f" + std::to_string(i)), "x");
  int files = 0;
  bool hashing = false;
  // Stop checks are not counted until a progress call has reported a total of five, the number of
  // files. From then on only the third check answers true, so a pass that ignored that one answer
  // would run to its end and fail the test.
  auto r = hash([&] { return hashing && ++files == 3; },
                [&](std::uint64_t, std::uint64_t n, std::string_view) { hashing = hashing || n == 5; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TwoWayErrorKind::Stopped);
}

}  // namespace
}  // namespace tervox::two_way
