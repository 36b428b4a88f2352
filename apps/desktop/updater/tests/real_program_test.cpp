// The update through the real program, tervox-sync, installed in a temporary
// folder: its start-up hands a staged update over to the installer (the
// test program built as 0.7.8), which replaces it and starts the new
// version; its own installer role refuses a plan whose program it is not;
// and, as the update of an older test program, its installer role installs
// it and starts it as the desktop application. Runs in a desktop session of
// its own (the start-up opens the display first).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "e2e_fixture.h"

namespace tervox::updater {
namespace {

using namespace testing;

// The processes that run the program file `program` (canonical), found by
// their /proc entries.
std::vector<pid_t> processes_running(const fs::path& program) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    if (fs::read_symlink(it->path() / "exe", gone) == program && !gone) pids.push_back(std::stoi(name));
  }
  return pids;
}

class RealProgramTest : public UpdateE2eTest {
 protected:
  void SetUp() override {
    installed_bytes_ = read_file(TERVOX_SYNC_EXE);
    UpdateE2eTest::SetUp();
  }
};

TEST_F(RealProgramTest, TheStartUpHandsAStagedUpdateOverToItsInstaller) {
  stage();
  const ProgramResult started = run_program(call(), kHangDetector);
  EXPECT_EQ(started.exit_code, 0) << started.err;
  ASSERT_TRUE(eventually([&] { return log().find("started 0.7.8") != std::string::npos; })) << log();
  ASSERT_TRUE(eventually([&] { return !fs::exists(data_plan()); }));
  EXPECT_EQ(log(), "started 0.7.8\n");
  EXPECT_EQ(read_file(program()), update_bytes_);
  ASSERT_EQ(backups().size(), 1u);
  const fs::path backup = fs::canonical(program().parent_path()) / backups()[0];
  EXPECT_EQ(read_file(backup), installed_bytes_);
  EXPECT_EQ(result(), "{\"backup\":\"" + backup.string() + "\",\"status\":\"installed\",\"version\":\"0.7.8\"}");
}

TEST_F(RealProgramTest, ItsInstallerRoleRefusesAPlanForAnotherProgram) {
  stage();
  const ProgramResult installed = run_program(call({"--apply-update", data_plan().string()}), kHangDetector);
  EXPECT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_EQ(result(), error_result(kInstallerMismatchText));
  EXPECT_FALSE(fs::exists(data_plan()));
  EXPECT_EQ(read_file(program()), installed_bytes_);
  EXPECT_TRUE(backups().empty());
  EXPECT_EQ(log(), "") << "nothing started";
}

// Runs the real program as the desktop application until its profile is
// open, then asks it to quit; answers how it ended (a SIGTERM that comes
// before its handler is set ends it with 143, which these tests take as well
// as 0).
std::optional<ProgramResult> run_until_open(const ProgramCall& call, const fs::path& program,
                                            const fs::path& data_dir) {
  auto app = tervox::testing::ChildProcess::start(call);
  const bool open = eventually([&] { return fs::exists(data_dir / "drive.sqlite") || !app.running(); });
  if (!open || !app.running()) return app.wait_for_exit(kHangDetector);
  for (pid_t pid : processes_running(fs::canonical(program))) ::kill(pid, SIGTERM);
  return app.wait_for_exit(kHangDetector);
}

// Started under umask 000 without a profile, the program makes the profile,
// the data folder above it and every folder in it for this user alone.
TEST_F(RealProgramTest, TheProfileAndItsFoldersAreTheUsersAloneWhateverTheUmask) {
  fs::remove_all(data_dir().parent_path());
  const mode_t before = ::umask(0);
  const auto ended = run_until_open(call(), program(), data_dir());
  ::umask(before);
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(fs::exists(data_dir() / "drive.sqlite")) << ended->err;
  // What the web engine makes inside its folder follows the umask, behind
  // that folder's 0700.
  std::vector<fs::path> folders{data_dir().parent_path(), data_dir()};
  for (const auto& entry : fs::directory_iterator(data_dir())) {
    if (entry.is_directory() && !entry.is_symlink()) folders.push_back(entry.path());
  }
  EXPECT_NE(std::find(folders.begin(), folders.end(), data_dir() / "webview"), folders.end());
  for (const fs::path& folder : folders) EXPECT_EQ(mode_of(folder), 0700u) << folder;
}

// A profile folder that others can write (as an earlier release made it
// under umask 000) is named on standard error at the start, and the update
// staged in it is not handed over: the program starts as the application,
// and nothing is installed.
TEST_F(RealProgramTest, AProfileOthersCanWriteIsNamedAndItsUpdateNotHandedOver) {
  stage();
  fs::permissions(data_dir(), static_cast<fs::perms>(0777));
  const auto ended = run_until_open(call(), program(), data_dir());
  ASSERT_TRUE(ended.has_value());
  EXPECT_NE(ended->err.find(profile_not_private_text(data_dir()) + "\n"), std::string::npos) << ended->err;
  EXPECT_TRUE(fs::exists(data_dir() / "drive.sqlite")) << "started as the application";
  EXPECT_EQ(read_file(program()), installed_bytes_);
  EXPECT_TRUE(fs::exists(data_plan()));
  EXPECT_FALSE(fs::exists(data_updates() / kResultFileName));
  EXPECT_EQ(log(), "") << "no installer ran";
}

// The installed program is the test program built as 0.7.6; the update is
// the real program (0.7.7) without its debug information, as a release is
// published. An instrumented build of it is larger than the largest update
// (64 MiB), so there the test is skipped; the release build runs it.
class RealInstallerTest : public UpdateE2eTest {
 protected:
  void SetUp() override {
    installed_bytes_ = read_file(TERVOX_UPDATE_PROGRAM_OLDER);
    UpdateE2eTest::SetUp();
  }
  void TearDown() override {
    // The desktop application the installer started, should the test end
    // before it asked it to quit.
    if (fs::exists(program())) {
      for (pid_t pid : processes_running(fs::canonical(program()))) ::kill(pid, SIGKILL);
    }
    UpdateE2eTest::TearDown();
  }
};

TEST_F(RealInstallerTest, TheRealProgramAsTheUpdateInstallsItselfAndStartsAsTheApplication) {
  const fs::path release = dir_.path / "tervox-sync-release";
  ProgramCall strip;
  strip.argv = {"/usr/bin/objcopy", "--strip-debug", TERVOX_SYNC_EXE, release.string()};
  const ProgramResult stripped = run_program(strip);
  ASSERT_EQ(stripped.exit_code, 0) << stripped.err;
  const std::string real = read_file(release);
  if (real.size() > kMaxProgramBytes) {
    GTEST_SKIP() << "the program of this build has " << real.size() << " bytes, more than the largest update";
  }
  manifest_ = publish(std::string(desktop::kAppVersion), real);

  ProgramCall app = call();
  app.env["TERVOX_TEST_RUN_UPDATE"] = "1";
  const ProgramResult ended = run_program(app, kHangDetector);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(log(), "started 0.7.6\nupdate pending 0.7.7\nexit 0\n");

  // tervox-sync --apply-update waited for the test program to end, put
  // itself under the program's name, started it and recorded the outcome.
  ASSERT_TRUE(eventually([&] { return !fs::exists(data_plan()) && fs::exists(data_updates() / kResultFileName); }));
  EXPECT_EQ(read_file(program()), real);
  ASSERT_EQ(backups().size(), 1u);
  const fs::path folder = fs::canonical(program().parent_path());
  EXPECT_EQ(read_file(folder / backups()[0]), installed_bytes_);
  EXPECT_EQ(result(),
            "{\"backup\":\"" + (folder / backups()[0]).string() + "\",\"status\":\"installed\",\"version\":\"0.7.7\"}");

  // The new version started as the desktop application, past the hand-over:
  // it opened its profile and runs until it is asked to quit.
  std::vector<pid_t> running;
  ASSERT_TRUE(eventually([&] {
    running = processes_running(fs::canonical(program()));
    return running.size() == 1 && fs::exists(data_dir() / "drive.sqlite");
  }));
  ASSERT_EQ(::kill(running[0], SIGTERM), 0);
  const auto quit = platform::wait_for_process_end(static_cast<std::uint32_t>(running[0]), kHangDetector);
  ASSERT_TRUE(quit.has_value());
  EXPECT_NE(*quit, platform::ProcessWait::TimedOut);
  EXPECT_EQ(log(), "started 0.7.6\nupdate pending 0.7.7\nexit 0\n") << "the old program ran no more";
}

}  // namespace
}  // namespace tervox::updater
