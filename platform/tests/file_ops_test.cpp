// Whole-file operations: new files, whole reads, copies between open files.

#include "tervox/platform/file_ops.h"

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.h"

namespace tervox::platform {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A copy between open files reads the source by position, whatever its
// offset, and leaves that offset as it was.
TEST(FileOps, ACopyTakesTheWholeSourceFromItsStart) {
  testing::TempDir dir("tervox-file-ops-");
  const std::string bytes(3 << 20, 'p');  // more than one block of the copy
  write_text(dir.path / "source", bytes + "end");
  File source = open_regular_file(dir.path / "source").value();
  ASSERT_TRUE(source.seek(5));
  File copy = create_new_file(dir.path / "copy", 0600).value();
  ASSERT_TRUE(copy.write_all(std::string_view("head:")));
  ASSERT_TRUE(copy_contents_flushed(source, copy));
  ASSERT_TRUE(copy.close());
  EXPECT_TRUE(read_whole_file(dir.path / "copy").value() == "head:" + bytes + "end");
  EXPECT_EQ(read_start(source, 3).value(), "ppp") << "read on from offset 5";
  EXPECT_TRUE(remove_file(dir.path / "copy").has_value());
  EXPECT_EQ(remove_file(dir.path / "copy").error().kind(), IoErrorKind::NotFound);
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
