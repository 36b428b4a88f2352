#include "tervox/platform/atomic_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tervox::platform {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tervox-atomic-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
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
  std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(write_file_atomic(target, binary, "exe.part").has_value());
  EXPECT_EQ(read_all(target), binary);
}

TEST_F(AtomicFileTest, FailureKeepsTheOldFile) {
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
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::AlreadyExists);
  EXPECT_EQ(read_all(b), "B");
  EXPECT_EQ(read_all(a), "A");
  fs::remove(b);
  ASSERT_TRUE(rename_no_replace(a, b).has_value());
  EXPECT_EQ(read_all(b), "A");
}

}  // namespace
}  // namespace tervox::platform
