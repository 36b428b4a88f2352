// The self-update with real processes in a temporary install folder: the
// installed test program (0.7.7) fetches and stages the update (the same
// program built as 0.7.8, signed with the test key) from the service double,
// hands over to the installer, which waits for it, swaps the program file
// and starts the new version. Installers killed or failing at each step of
// the installation leave a program that runs under the program's name; refused
// updates install nothing and run nothing.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "e2e_fixture.h"

namespace tervox::updater {
namespace {

using namespace testing;

TEST_F(UpdateE2eTest, TheTestProgramsAreProgramsOfAnUpdatesSize) {
  const std::string* programs[] = {&installed_bytes_, &update_bytes_};
  for (const std::string* bytes : programs) {
    EXPECT_EQ(bytes->substr(0, 4), kElfMagic);
    EXPECT_GT(bytes->size(), kMinProgramBytes);
    EXPECT_LE(bytes->size(), kMaxProgramBytes);
  }
}

TEST_F(UpdateE2eTest, AGoodUpdateIsStagedHandedOverInstalledAndStarted) {
  ProgramCall app = call();
  app.env["TERVOX_TEST_RUN_UPDATE"] = "1";
  const ProgramResult ended = run_program(app, kHangDetector);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;

  // The application ended with 0 once the installer ran; the installer
  // started the new version, which saw no newer plan and started normally.
  ASSERT_TRUE(eventually([&] { return log().find("update current 0.7.8") != std::string::npos; })) << log();
  ASSERT_TRUE(eventually([&] { return !fs::exists(data_plan()) && fs::exists(data_updates() / kResultFileName); }));
  EXPECT_EQ(log(), "started 0.7.7\nupdate pending 0.7.8\nexit 0\nstarted 0.7.8\nupdate current 0.7.8\n");
  EXPECT_EQ(read_file(program()), update_bytes_);
  EXPECT_EQ(mode_of(program()), 0755u);
  ASSERT_EQ(backups().size(), 1u);
  const fs::path backup = fs::canonical(program().parent_path()) / backups()[0];
  EXPECT_EQ(read_file(backup), installed_bytes_);
  EXPECT_EQ(result(), "{\"backup\":\"" + backup.string() + "\",\"status\":\"installed\",\"version\":\"0.7.8\"}");
  EXPECT_EQ(read_file(staged_program_path(data_updates(), kUpdate)), update_bytes_);
  EXPECT_EQ(running_version(), "0.7.8\n");

  // The next start is a normal one.
  EXPECT_EQ(run_program(call(), kHangDetector).exit_code, 0);
  EXPECT_TRUE(log().ends_with("update current 0.7.8\nstarted 0.7.8\n")) << log();
}

// Updates refused as the running program meets them: the update command
// answers the refusal's text, and nothing is staged, installed or started.
TEST_F(UpdateE2eTest, ARefusedUpdateInstallsNothingAndRunsNothing) {
  const TestSigningKey other_key;
  const std::string windows = "MZ" + update_bytes_.substr(2);
  std::string other_bytes = update_bytes_;
  other_bytes[other_bytes.size() / 2] ^= 1;
  Manifest other_signer = manifest_;
  other_signer.signature = other_key.sign_hex(update_signing_message(manifest_));
  const struct {
    const char* name;
    Manifest manifest;
    std::string served;
    std::string line;
  } cases[] = {
      {"signed by another key", other_signer, update_bytes_, "update failed: " + std::string(kSignatureRefusedText)},
      {"a program with another hash", manifest_, other_bytes, "update failed: " + std::string(kDownloadUnverifiedText)},
      {"a program one byte longer", manifest_, update_bytes_ + "x",
       "update failed: " + std::string(kDownloadTooLargeText)},
      {"a program that is no ELF file", manifest_for(kUpdate, windows), windows,
       "update failed: " + std::string(kNotAProgramText)},
      {"the running version", manifest_for(kInstalled, update_bytes_), update_bytes_, "update current 0.7.7"},
  };
  ProgramCall app = call();
  app.env["TERVOX_TEST_RUN_UPDATE"] = "1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_path());
    publish_text(manifest_text(c.manifest), c.served);
    const ProgramResult ended = run_program(app, kHangDetector);
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    EXPECT_EQ(log(), "started 0.7.7\n" + c.line + "\n");
    EXPECT_FALSE(fs::exists(data_plan()));
    EXPECT_FALSE(fs::exists(staged_program_path(data_updates(), c.manifest.version)));
    EXPECT_FALSE(fs::exists(data_updates() / kResultFileName));
    EXPECT_EQ(read_file(program()), installed_bytes_);
    EXPECT_TRUE(backups().empty());
  }
  EXPECT_EQ(running_version(), "0.7.7\n");
}

// An installer killed at each step of the installation leaves a program
// that runs under the program's name: the old one until the copy takes the
// name in one rename, the new one after it. The next start completes the
// update.
TEST_F(UpdateE2eTest, AnInstallerKilledAtAnyStepLeavesAProgramThatRuns) {
  const struct {
    const char* point;
    const char* version_left;
  } cases[] = {
      {"copy-create", kInstalled},    {"copy-created", kInstalled}, {"copy-written", kInstalled},
      {"copy-flushed", kInstalled},   {"backup-link", kInstalled},  {"backup-linked", kInstalled},
      {"install-rename", kInstalled}, {"installed", kUpdate},       {"start-new", kUpdate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    write_program(program(), installed_bytes_);
    for (const auto& name : backups()) fs::remove(program().parent_path() / name);
    fs::remove(mark_path());
    fs::remove(log_path());
    stage();

    ProgramCall start = call();
    start.env["TERVOX_TEST_INSTALLER_FAULT"] = std::string("kill:") + c.point;
    ASSERT_EQ(run_program(start, kHangDetector).exit_code, 0);
    ASSERT_NO_FATAL_FAILURE(wait_for_marked_installer());
    EXPECT_EQ(read_file(mark_path()).substr(0, std::strlen(c.point) + 1), std::string(c.point) + " ")
        << "killed at its step";
    EXPECT_EQ(log(), "handed over 0.7.7\n");
    const std::string& left = std::string_view(c.version_left) == kUpdate ? update_bytes_ : installed_bytes_;
    EXPECT_EQ(read_file(program()), left);
    EXPECT_EQ(running_version(), std::string(c.version_left) + "\n");

    // The next start: the plan is still there, so the old program hands it
    // over again and this installer finishes; the new one starts normally.
    ASSERT_EQ(run_program(call(), kHangDetector).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return log().find("started 0.7.8") != std::string::npos; })) << log();
    EXPECT_EQ(read_file(program()), update_bytes_);
    // An installer that did finish deletes the plan; one killed after the
    // rename left it, and the new program ignores it as not newer.
    if (std::string_view(c.version_left) == kInstalled) {
      EXPECT_TRUE(eventually([&] { return !fs::exists(data_plan()); }));
    }
  }
}

// A failed installation records its reason, keeps or brings back the old
// program and starts it again; a plan that could not be deleted after a
// recorded failure is not handed over at the next start.
TEST_F(UpdateE2eTest, AFailedInstallationRunsTheOldProgramAgain) {
  const struct {
    const char* faults;
    std::string message;
    bool plan_left;
  } cases[] = {
      {"fail:copy-create", "Permission denied (os error 13)", false},
      {"fail:backup-link", "", false},
      {"fail:install-rename", "Установка отменена, восстановлена прежняя версия: Input/output error (os error 5)",
       false},
      {"fail:start-new", "Не удалось запустить новую версию; выполнен откат: Exec format error (os error 8)", false},
      {"fail:install-rename,fail:plan-delete",
       "Установка отменена, восстановлена прежняя версия: Input/output error (os error 5)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    fs::remove(log_path());
    stage();
    ProgramCall start = call();
    start.env["TERVOX_TEST_INSTALLER_FAULT"] = c.faults;
    ASSERT_EQ(run_program(start, kHangDetector).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return log().find("started 0.7.7") != std::string::npos; })) << log();
    EXPECT_EQ(log(), "handed over 0.7.7\nstarted 0.7.7\n");
    EXPECT_EQ(read_file(program()), installed_bytes_);
    EXPECT_TRUE(backups().empty());
    if (!c.message.empty()) {
      EXPECT_EQ(result(), "{\"message\":\"" + c.message + "\",\"status\":\"error\"}");
    } else {
      EXPECT_TRUE(result().ends_with("\",\"status\":\"error\"}")) << result();
    }
    EXPECT_EQ(fs::exists(data_plan()), c.plan_left);

    // The next start runs the old program and hands nothing over.
    ASSERT_EQ(run_program(call(), kHangDetector).exit_code, 0);
    EXPECT_EQ(log(), "handed over 0.7.7\nstarted 0.7.7\nstarted 0.7.7\n");
    EXPECT_EQ(running_version(), "0.7.7\n");
  }
}

// Once the new program runs, nothing the installer fails at afterwards
// starts it again or records a failure over the installation.
TEST_F(UpdateE2eTest, AfterTheNewProgramStartsLaterFailuresChangeNothing) {
  for (const char* fault : {"fail:result-write", "fail:plan-delete"}) {
    SCOPED_TRACE(fault);
    write_program(program(), installed_bytes_);
    fs::remove(log_path());
    stage();
    ProgramCall start = call();
    start.env["TERVOX_TEST_INSTALLER_FAULT"] = fault;
    ASSERT_EQ(run_program(start, kHangDetector).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return log().find("started 0.7.8") != std::string::npos; })) << log();
    ASSERT_NO_FATAL_FAILURE(wait_for_marked_installer());
    EXPECT_EQ(read_file(program()), update_bytes_);
    const bool result_failed = std::string_view(fault) == "fail:result-write";
    EXPECT_EQ(fs::exists(data_updates() / kResultFileName), !result_failed);
    if (!result_failed) {
      EXPECT_TRUE(result().find("\"status\":\"installed\"") != std::string::npos) << result();
    }
    EXPECT_EQ(fs::exists(data_plan()), !result_failed);
    // The next start: a plan not newer than the new program is left alone.
    ASSERT_EQ(run_program(call(), kHangDetector).exit_code, 0);
    EXPECT_EQ(log(), "handed over 0.7.7\nstarted 0.7.8\nstarted 0.7.8\n");
    fs::remove(mark_path());
    for (const auto& name : backups()) fs::remove(program().parent_path() / name);
  }
}

// A program put at the staged name after the launch checked the staged
// program never runs: what starts is the file that was verified. That
// installer, whose file no longer has its name, is not the plan's program:
// it records the refusal and installs and starts nothing.
TEST_F(LaunchWindowTest, AProgramSwappedInAfterTheCheckIsNotWhatStarts) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    prepare(road);
    auto app = start_held(road, "start");
    ASSERT_TRUE(eventually([&] { return held("start"); })) << log();
    ASSERT_TRUE(swap_in_script());
    release();
    ASSERT_TRUE(eventually([&] { return fs::exists(script_mark()) || fs::exists(data_updates() / kResultFileName); }));
    EXPECT_FALSE(fs::exists(script_mark())) << "the swapped-in script ran: " << read_file(script_mark());
    EXPECT_TRUE(result().ends_with("\",\"status\":\"error\"}")) << result();
    ASSERT_TRUE(app.wait_for_exit(kHangDetector).has_value());
    EXPECT_TRUE(read_file(program()) == installed_bytes_) << "the installed program unchanged";
    EXPECT_TRUE(backups().empty());
    EXPECT_EQ(log().find("started 0.7.8"), std::string::npos) << log();
  }
}

// Another user who can write the updates folder puts a script of theirs at
// the staged name while the launch is about to check it: the folder is
// refused, and nothing of theirs runs as this user.
TEST_F(LaunchWindowTest, AnotherUserWhoCanWriteTheUpdatesFolderRunsNothingOfTheirs) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "another user is played by a child that becomes uid 65534, which needs root";
  }
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    prepare(road);
    auto app = start_held(road, "check");
    ASSERT_TRUE(eventually([&] { return held("check"); })) << log();
    // The profile lets them through to the updates folder, which they can
    // write.
    for (const fs::path& folder : {data_dir().parent_path(), data_dir()}) {
      fs::permissions(folder, static_cast<fs::perms>(0711));
    }
    fs::permissions(data_updates(), static_cast<fs::perms>(0777));
    ASSERT_TRUE(tervox::testing::run_unprivileged([&] { return swap_in_script(); }))
        << "the other user could not put the script in place";
    release();
    if (road.waiter) {
      ASSERT_TRUE(app.wait_for_exit(kHangDetector).has_value());
      EXPECT_TRUE(log().ends_with("held check\nwaiter gave up\n")) << log();
      EXPECT_FALSE(fs::exists(data_updates() / kResultFileName)) << "nothing written into a refused folder";
    } else {
      ASSERT_TRUE(app.wait_for_exit(kHangDetector).has_value());
      EXPECT_EQ(log(), "held check\nstarted 0.7.7 (" + std::string(kNotPrivateText) + ")\n");
    }
    EXPECT_FALSE(fs::exists(script_mark())) << "their script ran: " << read_file(script_mark());
    EXPECT_TRUE(read_file(program()) == installed_bytes_) << "the installed program unchanged";
    EXPECT_TRUE(fs::exists(data_plan()));
  }
}

// An updates folder, plan or staged program that another user owns or that
// the group or others can write is refused before anything of it is used:
// by the update command's staging (its answer), by the hand-over at start-up
// (which then starts normally) and by the waiter's launch (a plan or program
// in the result file; a folder nowhere, as nothing is written into it).
// Nothing is installed or started.
TEST_F(LaunchWindowTest, AnUpdatesFolderPlanOrProgramOthersCanWriteIsRefused) {
  const struct {
    const char* name;
    Shared which;
    unsigned mode;
    bool other_owner;
  } cases[] = {
      {"a folder others can write", Shared::Folder, 0707, false},
      {"a folder the group can write", Shared::Folder, 0770, false},
      {"a folder of another user", Shared::Folder, 0700, true},
      {"a plan others can write", Shared::Plan, 0666, false},
      {"a plan the group can write", Shared::Plan, 0620, false},
      {"a plan of another user", Shared::Plan, 0600, true},
      {"a program others can write", Shared::Program, 0702, false},
      {"a program of another user", Shared::Program, 0700, true},
  };
  const std::string refused = std::string(kNotPrivateText);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && ::geteuid() != 0) {
      std::printf("[  SKIPPED ] %s: giving a file to another user needs root\n", c.name);
      continue;
    }
    auto share = [&] {
      const fs::path file = shared_file(c.which);
      fs::permissions(file, static_cast<fs::perms>(c.mode));
      if (c.other_owner) {
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
      }
    };
    for (const Road& road : kRoads) {
      SCOPED_TRACE(road.name);
      prepare(road);
      if (road.waiter) {
        auto app = start_held(road, "check");
        ASSERT_TRUE(eventually([&] { return held("check"); })) << log();
        ASSERT_NO_FATAL_FAILURE(share());
        release();
        ASSERT_TRUE(app.wait_for_exit(kHangDetector).has_value());
        EXPECT_EQ(log(), "started 0.7.7\nupdate pending 0.7.8\nheld check\nwaiter gave up\n");
        // A refused folder has nothing written into it; a refused plan or
        // program is recorded in the folder, which passed its check.
        if (c.which == Shared::Folder) {
          EXPECT_FALSE(fs::exists(data_updates() / kResultFileName));
        } else {
          EXPECT_EQ(result(), "{\"message\":\"" + refused + "\",\"status\":\"error\"}");
        }
      } else {
        ASSERT_NO_FATAL_FAILURE(share());
        const ProgramResult ended = run_program(call(), kHangDetector);
        EXPECT_EQ(ended.exit_code, 0) << ended.err;
        EXPECT_EQ(log(), "started 0.7.7 (" + refused + ")\n");
        EXPECT_FALSE(fs::exists(data_updates() / kResultFileName));
      }
      EXPECT_TRUE(fs::exists(data_plan()));
      EXPECT_TRUE(read_file(program()) == installed_bytes_) << "the installed program unchanged";
      EXPECT_TRUE(backups().empty());
    }
    // The update command refuses such a folder before it downloads.
    if (c.which == Shared::Folder) {
      prepare(Road{"staging", false});
      fs::remove_all(data_updates());
      fs::create_directories(data_updates());
      ASSERT_NO_FATAL_FAILURE(share());
      ProgramCall app = call();
      app.env["TERVOX_TEST_RUN_UPDATE"] = "1";
      const std::size_t downloads = program_downloads();
      const ProgramResult ended = run_program(app, kHangDetector);
      EXPECT_EQ(ended.exit_code, 0) << ended.err;
      EXPECT_EQ(log(), "started 0.7.7\nupdate failed: " + refused + "\n");
      EXPECT_EQ(program_downloads(), downloads);
      EXPECT_FALSE(fs::exists(staged()));
    }
  }
}

// The update command makes the updates folder for this user alone.
TEST_F(UpdateE2eTest, TheUpdatesFolderIsMadeForThisUserAlone) {
  fs::remove_all(data_updates());
  const mode_t before = ::umask(0);
  stage();
  ::umask(before);
  EXPECT_EQ(mode_of(data_updates()), 0700u);
}

}  // namespace
}  // namespace tervox::updater
