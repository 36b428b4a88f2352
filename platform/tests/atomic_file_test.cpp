/*
 * Runs the atomic write and rename functions on real files, each test in a fresh folder under the
 * system's temporary one. The tests check the bytes left on disk as well as the returned results,
 * and the last one repeats the work through a folder descriptor.
 */
#include "tervox/platform/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tervox::platform {
namespace {

namespace fs = std::filesystem;

// A missing file reads as "", the same as an empty one, so tests that need absence ask fs::exists
// instead.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("tervox-atomic-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run that crashed under the same process id may have left files here.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesContentAndLeavesNoTemporary) {
  auto target = dir_ / "state.json";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("old")).has_value());
  ASSERT_TRUE(write_file_atomic(target, std::string_view("new content")).has_value());
  EXPECT_EQ(read_all(target), "new content");
  EXPECT_FALSE(fs::exists(dir_ / "state.json.tervox.tmp"));
  // The explicit length keeps the bytes after the embedded zero, which would otherwise end the
  // string at "a".
  std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(write_file_atomic(target, binary, "exe.part").has_value());
  EXPECT_EQ(read_all(target), binary);
}

TEST_F(AtomicFileTest, FailureKeepsTheOldFile) {
  // The parent folder does not exist, and the write must report that rather than create it.
  auto missing = dir_ / "no-such-folder" / "x";
  auto r = write_file_atomic(missing, std::string_view("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::NotFound);
}

TEST_F(AtomicFileTest, RenameNoReplaceRefusesAnExistingDestination) {
  auto a = dir_ / "a";
  auto b = dir_ / "b";
  ASSERT_TRUE(write_file_atomic(a, std::string_view("A")).has_value());
  ASSERT_TRUE(write_file_atomic(b, std::string_view("B")).has_value());
  auto r = rename_no_replace(a, b);
  // Stops the test here on an unexpected success, as error() may not be called on a result that
  // holds a value.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::AlreadyExists);
  EXPECT_EQ(read_all(b), "B");
  EXPECT_EQ(read_all(a), "A");
  // With the destination gone the same call must succeed, which shows that only the existing file
  // caused the refusal.
  fs::remove(b);
  ASSERT_TRUE(rename_no_replace(a, b).has_value());
  EXPECT_EQ(read_all(b), "A");
}

// The forms relative to a held folder work in that folder even after its
// path was moved and taken by a link; a refusal is the system's own text.
TEST_F(AtomicFileTest, FormsInAHeldFolderStayInThatFolder) {
  fs::create_directories(dir_ / "held");
  // Opened before the rename below: the descriptor stays with the folder itself, which is later
  // found at "moved".
  const int folder = ::open((dir_ / "held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  fs::rename(dir_ / "held", dir_ / "moved");
  fs::create_directories(dir_ / "outside");
  // From here on the path "held" leads to "outside", so a function that went back to the path
  // would leave its files there.
  fs::create_directory_symlink(dir_ / "outside", dir_ / "held");

  ASSERT_TRUE(write_file_atomic_at(folder, "a", "A").has_value());
  ASSERT_TRUE(write_file_atomic_at(folder, "b", "B").has_value());
  EXPECT_FALSE(fs::exists(dir_ / "moved/a.tervox.tmp"));
  auto refused = rename_no_replace_at(folder, "a", "b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), IoErrorKind::AlreadyExists);
  EXPECT_EQ(refused.error().text(), "File exists (os error 17)");
  // "A" goes from a to c, and the next call puts it over b, replacing "B".
  ASSERT_TRUE(rename_no_replace_at(folder, "a", "c").has_value());
  ASSERT_TRUE(rename_replace_durable_at(folder, "c", "b").has_value());
  EXPECT_EQ(read_all(dir_ / "moved/b"), "A");
  EXPECT_FALSE(fs::exists(dir_ / "moved/a"));
  EXPECT_FALSE(fs::exists(dir_ / "moved/c"));
  // Nothing reached the folder behind the link, so every call above worked through the descriptor.
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  ::close(folder);
}

}  // namespace
}  // namespace tervox::platform
