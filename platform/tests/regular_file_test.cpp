#include "tervox/platform/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace tervox::platform {
namespace {

namespace fs = std::filesystem;

// What a path that a scan saw as a file may have become: only a regular file
// opens, and nothing blocks (a FIFO without a writer would wait for ever). A
// refusal of the system is its own text; one of ours names the path.
TEST(RegularFile, OnlyARegularFileOpensAndNothingBlocks) {
  const fs::path dir = fs::temp_directory_path() / ("tervox-regular-" + std::to_string(::getpid()));
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "file") << "bytes";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "file", dir / "link");
  const std::string not_regular = " is not a regular file";
  struct Case {
    const char* name;
    bool opens;
    std::string refusal;
  } cases[] = {{"file", true, ""},
               {"fifo", false, (dir / "fifo").string() + not_regular},
               {"folder", false, (dir / "folder").string() + not_regular},
               {"link", false, "Too many levels of symbolic links (os error 40)"},
               {"missing", false, "No such file or directory (os error 2)"}};
  const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (const auto& c : cases) {
    for (const bool at : {false, true}) {
      auto file = at ? open_regular_file_at(folder, c.name, dir / c.name) : open_regular_file(dir / c.name);
      EXPECT_EQ(file.has_value(), c.opens) << c.name << (at ? " in the open folder" : "");
      if (file) {
        EXPECT_EQ(file->size(), 5u);
        char buffer[8];
        EXPECT_EQ(::read(file->fd(), buffer, sizeof buffer), 5);
      } else {
        EXPECT_EQ(file.error().text(), c.refusal) << c.name << (at ? " in the open folder" : "");
      }
    }
  }
  ::close(folder);
  EXPECT_EQ(open_regular_file(dir / "fifo").error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(open_regular_file(dir / "missing").error().kind(), IoErrorKind::NotFound);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tervox::platform
