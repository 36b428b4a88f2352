// Whole-file operations: new files, copies, second names and program checks.

#include "tervox/platform/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "temp_dir.h"

namespace tervox::platform {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(FileOps, NamesPlantedAtATargetReceiveNothing) {
  testing::TempDir dir("tervox-file-ops-");
  write_text(dir.path / "victim", "keep");
  write_text(dir.path / "source", "new bytes");
  // A link at the copy's name is replaced, not followed.
  fs::create_symlink(dir.path / "victim", dir.path / "copy");
  ASSERT_TRUE(copy_file_flushed(dir.path / "source", dir.path / "copy", 0750).has_value());
  EXPECT_FALSE(fs::is_symlink(dir.path / "copy"));
  EXPECT_EQ(read_whole_file(dir.path / "copy").value(), "new bytes");
  EXPECT_EQ(mode_of(dir.path / "copy"), 0750u);  // whatever the umask
  // An in-place write refuses a link.
  fs::create_symlink(dir.path / "victim", dir.path / "result");
  EXPECT_FALSE(overwrite_file(dir.path / "result", "x").has_value());
  EXPECT_EQ(read_whole_file(dir.path / "victim").value(), "keep");
  // The probe form fails on any existing name.
  EXPECT_EQ(create_exclusive(dir.path / "victim").error().kind(), IoErrorKind::AlreadyExists);
  EXPECT_TRUE(create_exclusive(dir.path / "probe").has_value());
  EXPECT_TRUE(remove_file(dir.path / "probe").has_value());
  EXPECT_EQ(remove_file(dir.path / "probe").error().kind(), IoErrorKind::NotFound);
}

TEST(FileOps, ASecondNameIsTheSameFileAndNeverReplacesOne) {
  testing::TempDir dir("tervox-file-ops-");
  write_text(dir.path / "program", "old program");
  ASSERT_TRUE(link_or_copy(dir.path / "program", dir.path / "backup").has_value());
  EXPECT_TRUE(fs::equivalent(dir.path / "program", dir.path / "backup"));
  write_text(dir.path / "other", "other");
  EXPECT_EQ(link_or_copy(dir.path / "program", dir.path / "other").error().kind(), IoErrorKind::AlreadyExists);
  EXPECT_EQ(read_whole_file(dir.path / "other").value(), "other");
}

TEST(FileOps, AnExecutableFileIsARegularFileWithAnExecuteBit) {
  testing::TempDir dir("tervox-file-ops-");
  write_text(dir.path / "plain", "x");
  write_text(dir.path / "program", "x");
  ASSERT_TRUE(set_permissions(dir.path / "program", 0700).has_value());
  fs::create_symlink(dir.path / "program", dir.path / "link");
  fs::create_directories(dir.path / "folder");
  ::chmod((dir.path / "folder").c_str(), 0755);
  const struct {
    const char* name;
    bool executable;
  } cases[] = {{"plain", false}, {"program", true}, {"link", true}, {"folder", false}, {"missing", false}};
  for (const auto& c : cases) EXPECT_EQ(is_executable_file(dir.path / c.name), c.executable) << c.name;
}

TEST(FileOps, AFileWrittenFromItsStart) {
  testing::TempDir dir("tervox-file-ops-");
  write_text(dir.path / "leftover", "an earlier, longer content");
  auto file = create_new_file(dir.path / "leftover", 0600);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write_all("fresh").has_value());
  ASSERT_TRUE(file->sync().has_value());
  ASSERT_TRUE(file->close().has_value());
  EXPECT_EQ(read_whole_file(dir.path / "leftover").value(), "fresh");
  auto opened = open_regular_file(dir.path / "leftover");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(read_start(*opened, 3).value(), "fre");
  EXPECT_EQ(read_start(*opened, 10).value(), "sh");
}

}  // namespace
}  // namespace tervox::platform
