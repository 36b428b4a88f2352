#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tervox/platform/data_dir.h"
#include "tervox/platform/file_lock.h"

namespace tervox::platform {
namespace {

TEST(DataDir, PrefersXdgDataHomeThenHome) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  std::string saved_xdg = old_xdg ? old_xdg : "";
  std::string saved_home = old_home ? old_home : "";

  ::setenv("XDG_DATA_HOME", "/data/x", 1);
  EXPECT_EQ(data_dir().value(), "/data/x/com.tervox.drive.pilot");
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(data_dir().value(), "/home/u/.local/share/com.tervox.drive.pilot");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(data_dir().has_value());

  if (old_xdg) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(FileLock, SecondHolderIsRefusedUntilTheFirstReleases) {
  auto path = std::filesystem::temp_directory_path() / ("tervox-lock-" + std::to_string(::getpid()));
  {
    auto first = FileLock::try_acquire(path);
    ASSERT_TRUE(first.has_value());
    auto second = FileLock::try_acquire(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), IoErrorKind::WouldBlock);
  }
  EXPECT_TRUE(FileLock::try_acquire(path).has_value());
  std::filesystem::remove(path);
}

// A link planted at the lock's name, to a file not there yet elsewhere (or
// to one that is), is refused and never followed: nothing is created or
// locked where it points, and the text says what was found.
TEST(FileLock, ALinkAtTheLocksNameIsRefusedAndNotFollowed) {
  const auto dir = std::filesystem::temp_directory_path() / ("tervox-lock-link-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "elsewhere");
  const auto lock = dir / "instance.lock";
  const auto target = dir / "elsewhere" / "planted";
  std::filesystem::create_symlink(target, lock);

  auto dangling = FileLock::try_acquire(lock);
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error().kind(), IoErrorKind::Other);
  EXPECT_NE(dangling.error().text().find("lock file is a link"), std::string::npos) << dangling.error().text();
  EXPECT_EQ(dangling.error().text().find(target.string()), std::string::npos) << dangling.error().text();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
  EXPECT_TRUE(std::filesystem::is_symlink(lock));

  // The file the link points at exists: still refused, and that file stays unlocked.
  { std::ofstream(target) << ""; }
  auto existing = FileLock::try_acquire(lock);
  ASSERT_FALSE(existing.has_value());
  EXPECT_NE(existing.error().text().find("lock file is a link"), std::string::npos) << existing.error().text();
  EXPECT_TRUE(FileLock::try_acquire(target).has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tervox::platform
