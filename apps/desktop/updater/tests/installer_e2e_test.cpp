// The installer role as its own process under hostile input: a path that is
// no plan of the profile, a plan whose target is not the program that
// started the installer, and the launch of an installer for such a plan.
// Nothing there is deleted, replaced or started.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <optional>

#include "e2e_fixture.h"
#include "tervox/updater/update_command.h"

namespace tervox::updater {
namespace {

using namespace testing;

// The id of a process that has ended and been reaped.
std::uint32_t ended_pid() {
  auto pid = platform::start_detached("/bin/true", {});
  EXPECT_TRUE(pid.has_value());
  ::waitpid(static_cast<pid_t>(*pid), nullptr, 0);
  return *pid;
}

class InstallerE2eTest : public UpdateE2eTest {
 protected:
  // Stages the update, with the plan waiting for an application that has
  // already ended.
  Pending staged_plan() {
    stage();
    Pending plan = json::read_record<Pending>(read_file(data_plan())).value();
    plan.parent_pid = ended_pid();
    write_file(data_plan(), json::write_record_pretty(plan).value());
    return plan;
  }

  // The staged update started as the installer, as a launcher would start it.
  ProgramResult run_installer(const fs::path& plan, std::optional<fs::path> launched_by) const {
    ProgramCall installer = call({"--apply-update", plan.string()});
    installer.argv[0] = staged_program_path(data_updates(), kUpdate).string();
    if (launched_by) installer.argv.push_back(launched_by->string());
    return run_program(installer, 120s);
  }

  // Another copy of the installed program, which records its starts in the
  // same log.
  fs::path other_program() const { return dir_.path / "other" / "tervox-sync"; }
};

// `--apply-update` given a path that is no plan of the profile: the file
// stays as it was, nothing is installed or started, and the refusal goes to
// the profile's result file when the file is in its updates folder, else to
// standard error with nothing written anywhere.
TEST_F(InstallerE2eTest, APathThatIsNoPlanOfTheProfileIsLeftAsItIs) {
  const fs::path document = dir_.path / "documents" / "report.txt";
  const fs::path copied_plan = dir_.path / "elsewhere" / kUpdatesFolderName / kPlanFileName;
  const std::string text = "the user's own text\n";
  // Each case writes its file and answers what the file holds.
  const struct {
    const char* name;
    fs::path path;
    bool in_profile;
    std::function<std::string(Pending)> write;
  } cases[] = {
      {"a document", document, false,
       [&](Pending) {
         write_file(document, text);
         return text;
       }},
      {"a copy of the staged plan outside the profile", copied_plan, false,
       [&](Pending) {
         write_file(copied_plan, read_file(data_plan()));
         return read_file(copied_plan);
       }},
      {"a document in the profile's updates folder", data_updates() / "notes.txt", true,
       [&](Pending) {
         write_file(data_updates() / "notes.txt", text);
         return text;
       }},
      {"a plan file that holds no plan", data_plan(), true,
       [&](Pending) {
         write_file(data_plan(), "{\"source\":1}");
         return read_file(data_plan());
       }},
      {"a plan for a program not staged in the profile", data_plan(), true,
       [&](Pending plan) {
         const fs::path elsewhere = dir_.path / "elsewhere-program" / "tervox-sync-0.7.8.exe";
         write_program(elsewhere, update_bytes_, 0700);
         plan.source = fs::canonical(elsewhere).string();
         write_file(data_plan(), json::write_record_pretty(plan).value());
         return read_file(data_plan());
       }},
      {"a link at the plan's name to a plan", data_plan(), true,
       [&](Pending) {
         write_file(copied_plan, read_file(data_plan()));
         fs::remove(data_plan());
         fs::create_symlink(copied_plan, data_plan());
         return read_file(copied_plan);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(data_plan());  // also a link left by the case before
    fs::remove(data_updates() / "notes.txt");
    fs::remove_all(copied_plan.parent_path());
    fs::remove(log_path());
    const std::string content = c.write(staged_plan());
    const bool was_link = fs::is_symlink(c.path);

    const ProgramResult r = run_installer(c.path, program());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(read_file(c.path), content) << "left as it is";
    EXPECT_EQ(fs::is_symlink(c.path), was_link);
    EXPECT_TRUE(read_file(program()) == installed_bytes_) << "the installed program unchanged";
    EXPECT_TRUE(backups().empty());
    EXPECT_EQ(log(), "") << "nothing started";
    if (c.in_profile) {
      EXPECT_EQ(result(), error_result(kNotAPlanText));
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err, std::string(kNotAPlanText) + "\n");
      EXPECT_FALSE(fs::exists(c.path.parent_path() / kResultFileName));
      EXPECT_FALSE(fs::exists(data_updates() / kResultFileName));
      EXPECT_TRUE(fs::exists(data_plan())) << "the profile's own plan stays";
    }
  }
}

// The installer acts only for the program that started it: a plan whose
// target was changed after staging, or an installer started by another
// program or by none, replaces nothing and starts nothing, neither the
// plan's target nor the installed program.
TEST_F(InstallerE2eTest, AnInstallerForAnotherProgramReplacesNothingAndStartsNothing) {
  const struct {
    const char* name;
    bool retarget;
    std::optional<fs::path> launched_by;
  } cases[] = {
      {"a plan retargeted at another program", true, program()},
      {"an installer started by another program", false, other_program()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_program(other_program(), installed_bytes_);
    fs::remove(log_path());
    Pending plan = staged_plan();
    if (c.retarget) {
      plan.target = fs::canonical(other_program()).string();
      write_file(data_plan(), json::write_record_pretty(plan).value());
    }
    const ProgramResult r = run_installer(data_plan(), c.launched_by);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(result(), error_result(kOtherProgramText));
    EXPECT_FALSE(fs::exists(data_plan()));
    EXPECT_TRUE(read_file(program()) == installed_bytes_) << "the installed program unchanged";
    EXPECT_TRUE(read_file(other_program()) == installed_bytes_) << "the other program unchanged";
    EXPECT_TRUE(backups().empty());
    EXPECT_EQ(log(), "") << "nothing started";
  }
}

// The installed releases start the installer without naming themselves: it
// installs the plan they staged, as their own installers did.
TEST_F(InstallerE2eTest, AnInstallerStartedAsEarlierReleasesStartItInstallsTheirPlan) {
  fs::remove(log_path());
  staged_plan();
  const ProgramResult r = run_installer(data_plan(), std::nullopt);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(eventually([&] { return log().find("started 0.7.8") != std::string::npos; })) << log();
  EXPECT_TRUE(result().find("\"status\":\"installed\"") != std::string::npos) << result();
  EXPECT_TRUE(read_file(program()) == update_bytes_) << "the update under the program's name";
  EXPECT_FALSE(fs::exists(data_plan()));
}

// The waiter's launch of the installer checks the plan again: a plan whose
// target changed while the waiter slept starts no installer.
TEST_F(InstallerE2eTest, TheLaunchRefusesAPlanRetargetedAfterStaging) {
  write_program(other_program(), installed_bytes_);
  Pending plan = staged_plan();
  plan.target = fs::canonical(other_program()).string();
  write_file(data_plan(), json::write_record_pretty(plan).value());
  UpdaterConfig c = config();
  c.app_version = kInstalled;
  const auto launched = launch_update_installer(data_plan(), c);
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error().text(), kOtherProgramText);
  EXPECT_TRUE(read_file(other_program()) == installed_bytes_) << "the other program unchanged";
  EXPECT_TRUE(fs::exists(data_plan()));
}

// The installer resolves the plan's target once and works on that path: a
// folder link in the target's path re-pointed while the installer waits for
// the application is refused after the wait, recorded, and nothing in either
// folder is replaced, backed up or started.
TEST_F(InstallerE2eTest, ATargetWhoseFolderLinkIsRepointedDuringTheWaitIsRefused) {
  const fs::path first = dir_.path / "releases" / "first";
  const fs::path second = dir_.path / "releases" / "second";
  const fs::path current = dir_.path / "current";
  write_program(first / "tervox-sync", installed_bytes_);
  write_program(second / "tervox-sync", installed_bytes_);
  fs::create_directory_symlink(first, current);
  const fs::path target = current / "tervox-sync";

  // The application the installer waits for, until the test ends it.
  auto application = platform::start_detached("/bin/sleep", {"1000"});
  ASSERT_TRUE(application.has_value());
  Pending plan = staged_plan();
  plan.target = target.string();
  plan.parent_pid = *application;
  write_file(data_plan(), json::write_record_pretty(plan).value());
  fs::remove(log_path());
  fs::remove(mark_path());

  ProgramCall installer = call({"--apply-update", data_plan().string(), target.string()});
  installer.argv[0] = staged_program_path(data_updates(), kUpdate).string();
  installer.env["TERVOX_TEST_INSTALLER_FAULT"] = "fail:wait-parent";
  auto running = tervox::testing::ChildProcess::start(installer);
  // Marked as the wait begins, after the target was resolved and checked.
  ASSERT_TRUE(eventually([&] { return fs::exists(mark_path()) && read_file(mark_path()).ends_with('\n'); }));
  fs::create_directory_symlink(second, dir_.path / "current.new");
  fs::rename(dir_.path / "current.new", current);
  ::kill(static_cast<pid_t>(*application), SIGKILL);
  ::waitpid(static_cast<pid_t>(*application), nullptr, 0);
  const auto ended = running.wait_for_exit(kHangDetector);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << ended->err;

  EXPECT_EQ(result(), error_result(kTargetMovedText));
  EXPECT_FALSE(fs::exists(data_plan()));
  for (const fs::path& folder : {first, second}) {
    SCOPED_TRACE(folder.filename().string());
    EXPECT_TRUE(read_file(folder / "tervox-sync") == installed_bytes_) << "the program there unchanged";
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no backup, no copy";
  }
  EXPECT_EQ(log(), "") << "nothing started";
}

// The installer follows only a plan that no other user could have written:
// an updates folder or plan that the group or others can write is refused,
// a plan's refusal recorded in its folder, a folder's only on standard
// error, and nothing is installed or started.
TEST_F(InstallerE2eTest, AFolderOrPlanOthersCanWriteIsRefused) {
  const struct {
    const char* name;
    bool folder;
    unsigned mode;
  } cases[] = {
      {"a folder others can write", true, 0777},
      {"a folder the group can write", true, 0770},
      {"a plan others can write", false, 0646},
      {"a plan the group can write", false, 0660},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_path());
    staged_plan();
    const fs::path shared = c.folder ? data_updates() : data_plan();
    fs::permissions(shared, static_cast<fs::perms>(c.mode));
    fs::remove(data_updates() / kResultFileName);
    const ProgramResult r = run_installer(data_plan(), program());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A refused folder has nothing written into it: standard error says why.
    if (c.folder) {
      EXPECT_FALSE(fs::exists(data_updates() / kResultFileName));
      EXPECT_EQ(r.err, std::string(kNotPrivateText) + "\n");
    } else {
      EXPECT_EQ(result(), error_result(kNotPrivateText));
    }
    EXPECT_TRUE(read_file(program()) == installed_bytes_) << "the installed program unchanged";
    EXPECT_TRUE(backups().empty());
    EXPECT_EQ(log(), "") << "nothing started";
    fs::permissions(data_updates(), static_cast<fs::perms>(0700));
  }
}

}  // namespace
}  // namespace tervox::updater
