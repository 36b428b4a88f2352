// Processes of the hand-over, with real child processes.

#include "tervox/platform/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "temp_dir.h"
#include "tervox/platform/ownership.h"
#include "tervox/platform/regular_file.h"

namespace tervox::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Reaps `pid`, a child of this test, once it has ended.
void reap(std::uint32_t pid) {
  int status = 0;
  ::waitpid(static_cast<pid_t>(pid), &status, 0);
}

// The bound of the waits below: each waits for the event itself, and only a
// hang reaches the bound, however slow and loaded the machine.
constexpr auto kHangDetector = std::chrono::minutes(3);

template <class P>
bool eventually(P pred) {
  const auto give_up = std::chrono::steady_clock::now() + kHangDetector;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Process, AStartedProgramRunsInASessionOfItsOwnOnNullStreams) {
  testing::TempDir dir("tervox-process-");
  const fs::path out = dir.path / "out";
  // Field 6 of /proc/PID/stat is the session id; a session leader's equals its pid.
  auto pid = start_detached("/bin/sh", {"-c",
                                        "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); "
                                        "cut -d' ' -f1,6 /proc/$$/stat > \"$1.tmp\"; "
                                        "printf '%s\\n%s\\n' \"$streams\" \"$2\" >> \"$1.tmp\"; "
                                        "mv \"$1.tmp\" \"$1\"",
                                        "sh", out.string(), "an argument with spaces"});
  ASSERT_TRUE(pid.has_value()) << pid.error().text();
  ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
  reap(*pid);
  const std::string id = std::to_string(*pid);
  EXPECT_EQ(read_text(out), id + " " + id + "\n/dev/null\n/dev/null\n/dev/null\nan argument with spaces\n");
}

TEST(Process, AProgramThatCannotRunIsAnErrorOfTheStart) {
  testing::TempDir dir("tervox-process-");
  std::ofstream(dir.path / "not-executable") << "#!/bin/sh\n";
  const std::pair<fs::path, const char*> cases[] = {
      {dir.path / "not-executable", "Permission denied (os error 13)"},
      {dir.path / "missing", "No such file or directory (os error 2)"},
  };
  for (const auto& [program, text] : cases) {
    auto pid = start_detached(program, {});
    ASSERT_FALSE(pid.has_value()) << program;
    EXPECT_EQ(pid.error().text(), text) << program;
  }
}

// The program started from a descriptor is the file that was opened, even
// when another file took its name after the open.
TEST(Process, AProgramStartedFromItsDescriptorIsTheFileThatWasOpened) {
  testing::TempDir dir("tervox-process-");
  const fs::path program = dir.path / "program";
  const fs::path out = dir.path / "out";
  fs::copy_file("/bin/sh", program);
  fs::permissions(program, fs::perms::owner_all);
  auto opened = open_regular_file(program);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  const fs::path other = dir.path / "other";
  std::ofstream(other) << "#!/bin/sh\necho replaced > \"$2\"\n";
  fs::permissions(other, fs::perms::owner_all);
  fs::rename(other, program);

  auto pid =
      start_detached_file(*opened, "sh",
                          {"-c", "s=$(readlink /proc/$$/fd/1); echo \"$0 $1 $s\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"",
                           "sh", "opened", out.string()});
  ASSERT_TRUE(pid.has_value()) << pid.error().text();
  ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
  reap(*pid);
  EXPECT_EQ(read_text(out), "sh opened /dev/null\n");
}

TEST(Process, AnOpenFileThatCannotRunIsAnErrorOfTheStart) {
  testing::TempDir dir("tervox-process-");
  const fs::path plain = dir.path / "plain";
  fs::copy_file("/bin/true", plain);
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path script = dir.path / "script";
  std::ofstream(script) << "#!/bin/sh\n";
  fs::permissions(script, fs::perms::owner_all);
  const std::pair<fs::path, const char*> cases[] = {
      {plain, "Permission denied (os error 13)"},
      // Its interpreter would open it by a name the exec has closed.
      {script, "No such file or directory (os error 2)"},
  };
  for (const auto& [program, text] : cases) {
    auto opened = open_regular_file(program);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    auto pid = start_detached_file(*opened, program.string(), {});
    ASSERT_FALSE(pid.has_value()) << program;
    EXPECT_EQ(pid.error().text(), text) << program;
  }
}

// Only this user can change a file or folder it owns without write bits for
// group and others; one owned by another user is never its own.
TEST(Ownership, OnlyTheOwnerWithoutSharedWriteBitsCanChangeAFile) {
  testing::TempDir dir("tervox-ownership-");
  const fs::path file = dir.path / "file";
  const fs::path folder = dir.path / "folder";
  std::ofstream(file) << "x";
  fs::create_directory(folder);
  const struct {
    const fs::path* path;
    unsigned mode;
    bool own;
  } cases[] = {
      {&file, 0600, true},    {&file, 0644, true},     {&file, 0755, true},   {&file, 0620, false},
      {&file, 0602, false},   {&folder, 0700, true},   {&folder, 0755, true}, {&folder, 0770, false},
      {&folder, 0707, false}, {&folder, 01777, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path->filename().string() + " " + std::to_string(c.mode));
    fs::permissions(*c.path, static_cast<fs::perms>(c.mode));
    auto opened = open_file(*c.path, OpenOptions{.folder = c.path == &folder});
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    auto own = writable_only_by_user(*opened);
    ASSERT_TRUE(own.has_value()) << own.error().text();
    EXPECT_EQ(*own, c.own);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "another owner needs root to give the file away";
  fs::permissions(file, static_cast<fs::perms>(0600));
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  auto opened = open_file(file, OpenOptions{});
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(writable_only_by_user(*opened).value(), false);
}

TEST(Process, TheWaitEndsWithTheProcessOrAtItsLimit) {
  // It sleeps past the hang detector: it ends when it is killed, not before.
  auto sleeper = start_detached("/bin/sleep", {"1000"});
  ASSERT_TRUE(sleeper.has_value());
  EXPECT_EQ(wait_for_process_end(*sleeper, 50ms).value(), ProcessWait::TimedOut);

  // Killed while waited for: an ended child that nobody reaped yet has ended.
  std::thread killer([&] {
    std::this_thread::sleep_for(100ms);
    ::kill(static_cast<pid_t>(*sleeper), SIGKILL);
  });
  EXPECT_EQ(wait_for_process_end(*sleeper, kHangDetector).value(), ProcessWait::Ended);
  killer.join();
  EXPECT_EQ(wait_for_process_end(*sleeper, kHangDetector).value(), ProcessWait::Ended);

  // Once reaped, the id names no process.
  reap(*sleeper);
  EXPECT_EQ(wait_for_process_end(*sleeper, kHangDetector).value(), ProcessWait::NotRunning);
  EXPECT_EQ(wait_for_process_end(0, kHangDetector).value(), ProcessWait::NotRunning);
}

TEST(Process, ThisProcessIsKnownByItsIdAndProgramFile) {
  EXPECT_EQ(current_process_id(), static_cast<std::uint32_t>(::getpid()));
  auto program = current_program_path();
  ASSERT_TRUE(program.has_value());
  EXPECT_TRUE(program->is_absolute());
  EXPECT_EQ(program->filename(), "platform_tests");
}

}  // namespace
}  // namespace tervox::platform
