// The self-update with real processes in a temporary install folder: the
// installed test program (0.7.7) fetches and stages the update (the same
// program built as 0.7.8, signed with the test key) from the service double,
// hands over to the installer, which waits for it, swaps the program file
// and starts the new version. Installers killed or failing at each step of
// the installation leave a program that runs under the program's name; refused
// updates install nothing and run nothing.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tervox::updater
