#include "tervox/platform/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <string>

namespace tervox::platform {
namespace {

namespace fs = std::filesystem;

// What a path that a scan saw as a file may have become: only a regular file
// opens, and nothing blocks (a FIFO without a writer would wait for ever).
TEST(RegularFile, OnlyARegularFileOpensAndNothingBlocks) {
  const fs::path dir = fs::temp_directory_path() / ("tervox-regular-" + std::to_string(::getpid()));
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "file") << "bytes";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "file", dir / "link");
  struct Case {
    const char* name;
    bool opens;
  } cases[] = {{"file", true}, {"fifo", false}, {"folder", false}, {"link", false}, {"missing", false}};
  for (const auto& c : cases) {
    auto file = open_regular_file(dir / c.name);
    EXPECT_EQ(file.has_value(), c.opens) << c.name;
    if (file) {
      char buffer[8];
      EXPECT_EQ(::read(file->fd(), buffer, sizeof buffer), 5);
    }
  }
  EXPECT_EQ(open_regular_file(dir / "fifo").error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(open_regular_file(dir / "missing").error().kind(), IoErrorKind::NotFound);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tervox::platform
