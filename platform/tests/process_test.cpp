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
