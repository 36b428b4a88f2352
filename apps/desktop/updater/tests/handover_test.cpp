// The installer's steps and the start-up hand-over in this process: the swap
// of the program files, the wait for the application, the plan at start-up
// and the outcomes of the installer role.

#include "tervox/updater/handover.h"

#include <gtest/gtest.h>

#include "tervox/platform/process.h"
#include "tervox/updater/update_command.h"
#include "update_fixture.h"

namespace tervox::updater {
namespace {

using namespace testing;

// The number is the clock in milliseconds since the Unix epoch.
constexpr char kBackupName[] = "tervox-sync.previous-1767225600000.exe";  // the fake clock's 2026-01-01

// The id of a process that has ended and been reaped.
std::uint32_t ended_pid() {
  auto pid = platform::start_detached("/bin/true", {});
  EXPECT_TRUE(pid.has_value());
  ::waitpid(static_cast<pid_t>(*pid), nullptr, 0);
  // Reaping matters here: an unreaped child stays a zombie whose id still names a process. After
  // `waitpid` the id is free, so a wait for it should end at once.
  return *pid;
}

// Waits for every child of this process to end and answers how many there
// were: the programs the code under test started.
int started_children() {
  // `waitpid(-1)` blocks until the next child ends and returns -1 once none is left, which ends
  // the loop. Every child counted is also reaped, so a second call counts from zero. A child that
  // keeps running would block the test, so sleepers are killed before this is called.
  int count = 0;
  while (::waitpid(-1, nullptr, 0) > 0) ++count;
  return count;
}

// A directory is iterated in no particular order, so the names are sorted to make them comparable
// with a fixed list.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class HandoverTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    started_children();  // none left over from an earlier test
    write_program(staged(), new_bytes_, 0700);
  }
  // `recording_program()` changes the environment of the whole test process, which started
  // programs inherit. Without clearing it, a later test's programs would still be pointed at this
  // test's folder.
  void TearDown() override {
    ::unsetenv("TERVOX_TEST_PROGRAM_LOG");
    ::unsetenv("XDG_DATA_HOME");
    UpdateTest::TearDown();
  }

  fs::path staged() const { return staged_program_path(updates(), "0.7.8"); }
  Manifest manifest() const { return manifest_for("0.7.8", new_bytes_); }

  // `fs::canonical` throws for a path that does not exist, so the staged and the installed program
  // must both be in place before a plan is made.
  Pending plan(std::uint32_t parent) const {
    return Pending{fs::canonical(staged()).string(), fs::canonical(program()).string(), parent, manifest()};
  }
  // Written in the indented form, so that a plan rewritten compact by the hand-over can be told
  // from one left untouched.
  void write_plan(const Pending& p) const { write_file(plan_path(), json::write_record_pretty(p).value()); }

  // The installer's own settings: it runs from the staged program, as the new version.
  UpdaterConfig installer() const {
    UpdaterConfig c = config();
    c.program_path = staged();
    c.app_version = "0.7.8";
    return c;
  }

  // The program under the target name as the installed test program, which
  // records every start in "starts" ("started 0.7.7" when started without
  // arguments): a program the installer starts by its descriptor, which a
  // script could not be.
  void recording_program() const {
    write_program(program(), read_file(TERVOX_UPDATE_PROGRAM_INSTALLED));
    ::setenv("TERVOX_TEST_PROGRAM_LOG", (dir_.path / "starts").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_.path / "program-data").c_str(), 1);
  }
  std::string starts() const { return read_file(dir_.path / "starts"); }

  std::string result() const { return read_file(updates() / kResultFileName); }

  // Five bytes longer than the old program of the swap test, so the two differ in size as well as
  // in content.
  const std::string new_bytes_ = true_program(kMinProgramBytes + 5, 'n');
};

TEST_F(HandoverTest, TheNewProgramTakesTheNameAndTheOldOneKeepsABackup) {
  // The backup's name is the target's name without an `.exe` ending of either case, then
  // `.previous-`, the milliseconds and `.exe`. `Sync.EXE` gives `Sync.previous-1767225600000.exe`,
  // while the `.7` of `app-0.7` is no such ending and stays.
  const struct {
    const char* name;
    const char* backup;
  } cases[] = {{"tervox-sync", kBackupName},
               {"Sync.EXE", "Sync.previous-1767225600000.exe"},
               {"app-0.7", "app-0.7.previous-1767225600000.exe"}};
  for (const auto& c : cases) {
    const fs::path folder = dir_.path / c.name;
    const fs::path target = folder / c.name;
    const std::string old_bytes = true_program(kMinProgramBytes, 'o');
    // The staged file has mode 0700, so finding 0751 on the target afterwards shows that the mode
    // comes from the replaced program and not from the staged one.
    write_program(target, old_bytes, 0751);
    auto backup = install_update_binary(staged(), target, manifest(), config());
    ASSERT_TRUE(backup.has_value()) << c.name << ": " << backup.error();
    EXPECT_EQ(*backup, folder / c.backup) << c.name;
    EXPECT_EQ(read_file(target), new_bytes_) << c.name;
    EXPECT_EQ(mode_of(target), 0751u) << c.name;
    EXPECT_EQ(read_file(*backup), old_bytes) << c.name;
    // The list is in sorted order for each case: a name sorts before its own extension, and in
    // `Sync.EXE` the `E` sorts before the `p` of `Sync.previous`.
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{c.name, c.backup})) << "no installing copy left";
  }
}

TEST_F(HandoverTest, OnlyAnExecutableProgramOtherThanTheStagedFileIsReplaced) {
  const fs::path install = program().parent_path();
  fs::create_directories(install / "folder");
  write_program(install / "plain", "text", 0644);
  // Another path to the same file: comparing the two paths as text would not find that the target
  // is the staged program.
  fs::create_symlink(staged(), install / "link-to-staged");
  struct Case {
    const char* name;
    fs::path target;
    std::string_view error;
  };
  // A bare name has no folder part and gets its own error. `install/tervox-sync` has one but is
  // not absolute, so it falls under the general path error.
  const Case cases[] = {
      {"no folder", "tervox-sync", kBadFolderText},
      {"relative", "install/tervox-sync", kBadProgramPathText},
      {"without an execute bit", install / "plain", kBadProgramPathText},
      {"missing", install / "missing", kBadProgramPathText},
      {"a folder", install / "folder", kBadProgramPathText},
      {"the staged file", staged(), kBadProgramPathText},
      {"a link to the staged file", install / "link-to-staged", kBadProgramPathText},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(install_update_binary(staged(), c.target, manifest(), config()).error().text(), c.error) << c.name;
  }
  // The same length as the manifest states but other content, so the size check passes and the
  // hash has to refuse it.
  write_file(staged(), true_program(kMinProgramBytes + 5, 'x'));
  EXPECT_EQ(install_update_binary(staged(), program(), manifest(), config()).error().text(), kHashMismatchText);
  // Neither a backup nor a temporary copy may remain after any of the refusals above.
  EXPECT_EQ(names_in(install), (std::vector<std::string>{"folder", "link-to-staged", "plain", "tervox-sync"}));
  EXPECT_EQ(read_file(install / "plain"), "text");
}

TEST_F(HandoverTest, TheInstallerWaitsForTheApplicationToEnd) {
  UpdaterConfig c = config();
  c.parent_exit_limit = 50ms;
  // Neither 0 nor the caller's own id can be waited for: 0 names no single process, and a process
  // waiting for itself would not see the end.
  EXPECT_EQ(wait_for_parent_exit(0, c).error().text(), kBadProcessText);
  EXPECT_EQ(wait_for_parent_exit(::getpid(), c).error().text(), kBadProcessText);
  EXPECT_TRUE(wait_for_parent_exit(ended_pid(), c).has_value());
  auto sleeper = platform::start_detached("/bin/sleep", {"30"});
  ASSERT_TRUE(sleeper.has_value());
  EXPECT_EQ(wait_for_parent_exit(*sleeper, c).error().text(), kStillRunningText);
  ::kill(static_cast<pid_t>(*sleeper), SIGKILL);
  // The killed sleeper has not been reaped here and may still be a zombie, which the wait must
  // count as ended. The longer limit gives a slow machine time to deliver the signal.
  c.parent_exit_limit = 20s;
  EXPECT_TRUE(wait_for_parent_exit(*sleeper, c).has_value());
}

TEST_F(HandoverTest, AtStartUpOnlyANewerPlanForThisProgramIsHandedOver) {
  // The answer has three forms: false when there is nothing to hand over, true when an installer
  // was started, and an error when the plan is refused.
  EXPECT_EQ(resume_pending_update(updates(), config()), false) << "no plan";

  // Version 0.7.7 is the running one, and an equal version is not newer. The parent id 1 only
  // fills the field, since a hand-over puts this process's id there.
  Pending older = plan(1);
  older.manifest = manifest_for("0.7.7", new_bytes_);
  write_plan(older);
  const std::string written = read_file(plan_path());
  EXPECT_EQ(resume_pending_update(updates(), config()), false);
  EXPECT_EQ(read_file(plan_path()), written) << "left in place";

  Pending elsewhere = plan(1);
  elsewhere.target = staged().string();
  write_plan(elsewhere);
  EXPECT_EQ(resume_pending_update(updates(), config()).error().text(), kOtherProgramText);

  write_file(plan_path(), "{\"source\":\"x\"}");
  // Column 14 is the closing brace of the 14 characters, where the parser learns that `target` is
  // absent.
  EXPECT_EQ(resume_pending_update(updates(), config()).error().text(), "missing field `target` at line 1 column 14");

  write_plan(plan(1));
  // Four bytes instead of the manifest's size, so the refusal comes from the size before any hash
  // is compared.
  write_file(staged(), "gone");
  EXPECT_EQ(resume_pending_update(updates(), config()).error().text(), kSizeMismatchText);
  // Covers all the cases above at once, as no children were reaped since `SetUp`.
  EXPECT_EQ(started_children(), 0);

  // A plan for this program: rewritten compact with this process as the one
  // to wait for, and its installer started (here a program that ends at once).
  write_program(staged(), new_bytes_, 0700);
  write_plan(plan(1));
  EXPECT_EQ(resume_pending_update(updates(), config()), true);
  EXPECT_EQ(read_file(plan_path()), json::write_record(plan(::getpid())).value());
  EXPECT_EQ(started_children(), 1);
}

TEST_F(HandoverTest, APlanWhoseInstallationFailedIsNotHandedOverAgain) {
  write_plan(plan(1));
  std::this_thread::sleep_for(10ms);  // the result is written after the plan, as by the installer
  ASSERT_TRUE(write_update_result(platform::Folder::open(updates()).value(),
                                  FailedResult{"Программа не завершилась для установки обновления"}));
  EXPECT_EQ(resume_pending_update(updates(), config()), false);
  EXPECT_EQ(started_children(), 0);
  // An installed result, or a plan staged after the failure, is handed over.
  std::this_thread::sleep_for(10ms);
  // The same plan as before, so only its time of writing is new. The pause before it keeps the two
  // files' times apart.
  write_plan(plan(1));
  EXPECT_EQ(resume_pending_update(updates(), config()), true);
  EXPECT_EQ(started_children(), 1);
}

TEST_F(HandoverTest, TheInstallerReplacesTheProgramStartsItAndRecordsTheOutcome) {
  recording_program();
  const std::string old_bytes = read_file(program());
  write_plan(plan(ended_pid()));
  // `std::nullopt` is also what the failing installations below return, so the outcome has to be
  // read from the result file, the folder and the started children.
  EXPECT_EQ(apply_update(plan_path(), program(), installer()), std::nullopt);
  EXPECT_EQ(read_file(program()), new_bytes_);
  EXPECT_EQ(read_file(program().parent_path() / kBackupName), old_bytes);
  // The result holds the resolved path, which can differ from `program()` when the temporary
  // folder is reached through a link.
  const fs::path backup = fs::canonical(program()).parent_path() / kBackupName;
  EXPECT_EQ(result(), "{\"backup\":\"" + backup.string() + "\",\"status\":\"installed\",\"version\":\"0.7.8\"}");
  EXPECT_FALSE(fs::exists(plan_path()));
  EXPECT_TRUE(fs::exists(staged()));
  // The new program leaves no line in the log while the old one does. The count together with the
  // empty log therefore tells which of them ran.
  EXPECT_EQ(started_children(), 1) << "the new program";
  EXPECT_EQ(starts(), "") << "not the old one";
}

TEST_F(HandoverTest, AnInstallerThatIsNotThePlansProgramStartsNothing) {
  recording_program();
  const std::string old_bytes = read_file(program());
  for (const bool other_copy : {true, false}) {
    write_plan(plan(ended_pid()));
    UpdaterConfig c = installer();
    if (other_copy) {
      // Byte for byte the staged program, but at another path: equal content does not make it the
      // plan's program.
      write_program(dir_.path / "copy.exe", new_bytes_);
      c.program_path = dir_.path / "copy.exe";
    } else {
      c.app_version = "0.7.9";
    }
    EXPECT_EQ(apply_update(plan_path(), program(), c), std::nullopt);
    EXPECT_EQ(result(), error_result(kInstallerMismatchText));
    EXPECT_FALSE(fs::exists(plan_path()));
    EXPECT_EQ(read_file(program()), old_bytes);
    // Not even the old program is started, unlike after a wait that ran out.
    EXPECT_EQ(started_children(), 0);
  }
  // Without a plan there is nothing to install and nothing to start.
  EXPECT_EQ(apply_update(plan_path(), program(), installer()), std::nullopt);
  EXPECT_EQ(result().substr(0, 12), "{\"message\":\"");
  EXPECT_EQ(started_children(), 0);
}

TEST_F(HandoverTest, AnApplicationThatDoesNotEndLeavesTheOldProgramRunningAgain) {
  recording_program();
  const std::string old_bytes = read_file(program());
  auto application = platform::start_detached("/bin/sleep", {"30"});
  ASSERT_TRUE(application.has_value());
  write_plan(plan(*application));
  UpdaterConfig c = installer();
  c.parent_exit_limit = 50ms;
  EXPECT_EQ(apply_update(plan_path(), program(), c), std::nullopt);
  EXPECT_EQ(result(), error_result(kStillRunningText));
  EXPECT_EQ(read_file(program()), old_bytes);
  ::kill(static_cast<pid_t>(*application), SIGKILL);
  // The sleeper must be killed before this, as the count waits for every child to end.
  EXPECT_EQ(started_children(), 2) << "the application and the old program";
  EXPECT_EQ(starts(), "started 0.7.7\n");
}

TEST_F(HandoverTest, ANewProgramThatCannotStartIsRolledBack) {
  recording_program();
  const std::string old_bytes = read_file(program());
  // Verified (the ELF magic, size and hash are right) but no program the
  // kernel can run.
  const std::string broken = program_bytes(kMinProgramBytes, 50);
  write_program(staged(), broken, 0700);
  Pending p = plan(ended_pid());
  // The manifest describes the broken bytes, so every check passes and the failure comes only when
  // the kernel is asked to run the program.
  p.manifest = manifest_for("0.7.8", broken);
  write_plan(p);
  EXPECT_EQ(apply_update(plan_path(), program(), installer()), std::nullopt);
  EXPECT_EQ(read_file(program()), old_bytes);
  EXPECT_EQ(names_in(program().parent_path()), std::vector<std::string>{"tervox-sync"}) << "no backup left";
  EXPECT_EQ(result(),
            "{\"message\":\"Не удалось запустить новую версию; выполнен откат: Exec format error (os error 8)\","
            "\"status\":\"error\"}");
  EXPECT_FALSE(fs::exists(plan_path()));
  // The failed start of the new version leaves no child behind to count, so the one counted is the
  // restored program.
  EXPECT_EQ(started_children(), 1);
  EXPECT_EQ(starts(), "started 0.7.7\n") << "the previous program, once, without arguments";
}

TEST_F(HandoverTest, AResultThatCannotBeWrittenNeverStartsTheNewProgramTwice) {
  recording_program();
  // A file cannot be renamed over a folder, so recording the outcome fails after the new program
  // is already in place.
  fs::create_directories(updates() / kResultFileName);  // no file can take its name
  write_plan(plan(ended_pid()));
  EXPECT_EQ(apply_update(plan_path(), program(), installer()), std::nullopt);
  EXPECT_EQ(read_file(program()), new_bytes_);
  EXPECT_TRUE(fs::is_directory(updates() / kResultFileName));
  EXPECT_FALSE(fs::exists(plan_path()));
  // A failure to record is no reason to roll back or to start anything again: the new program
  // stays installed and runs once.
  EXPECT_EQ(started_children(), 1) << "the new program, once";
  EXPECT_EQ(starts(), "");
}

}  // namespace
}  // namespace tervox::updater
