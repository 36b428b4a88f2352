#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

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

}  // namespace
}  // namespace tervox::platform
