// The native live pilot against the service double as the production service.

#include <gtest/gtest.h>
#include <httplib.h>

#include "mode_fixture.h"
#include "tervox/selftest/modes.h"
#include "tervox/tervox_file/file_hash.h"

namespace tervox::selftest::testing {
namespace {

// Runs the live pilot against the service double and checks it from three sides: the returned
// result, native-report.json in the output folder, and what the service holds or was asked. One
// test follows a run to its end; the others stop it at different points, from an unreadable
// configuration to a report that cannot be written. The step names are listed in running order,
// because the early-failure test compares its report with the first three of them.
const std::vector<std::string> kPilotSteps = {
    "real_login_and_account",
    "real_vault_recovery",
    "live_integrity_contract",
    "plain_register_and_rebind_same_device",
    "encrypted_register_and_rebind_same_device",
    "Plain_v1_upload_verified",
    "Encrypted_v1_upload_verified",
    "Plain_v2_upload_verified",
    "Encrypted_v2_upload_verified",
    "Plain_v3_upload_verified",
    "Encrypted_v3_upload_verified",
    "native_profile_reopen_preserves_bindings_and_baseline",
    "native_full_backup_plain_and_encrypted_vault_download_exact_bytes",
};

class LivePilotTest : public ModeTest {
 protected:
  fs::path pilot_config(const fs::path& output) {
    return config_file("pilot.json", {{"email", kEmail}, {"password", kPassword}, {"output_dir", output.string()}});
  }
};

TEST_F(LivePilotTest, PassesAllStepsAndLeavesBoundJobsVersionThreeAndAnExactBackup) {
  const fs::path output = dir.path / "out" / "pilot";  // parents are created
  ASSERT_TRUE(run_sync_live_pilot(pilot_config(output))) << read_text(output / "native-report.json");

  const std::string text = read_text(output / "native-report.json");
  EXPECT_TRUE(text.starts_with("{\n  \"environment\": \"Windows native tervox-sync.exe; real HTTPS; no mocks\",\n"))
      << text;
  // The text ends with the closed tests array: tests is the last key in byte order, and no line
  // feed follows the brace.
  EXPECT_TRUE(text.ends_with("\n  ]\n}")) << text;
  const nlohmann::json report = read_report(output / "native-report.json");
  EXPECT_EQ(report["status"], "PASS");
  EXPECT_FALSE(report.contains("error"));
  EXPECT_EQ(step_names(report), kPilotSteps);

  // Two roots on the service, each holding the fixture at revision 3 with the
  // local file's hash, in its own area.
  const auto roots = service->roots_of(account);
  ASSERT_EQ(roots.size(), 2u);
  for (const auto& [label, area] : {std::pair{"plain", "plain"}, std::pair{"encrypted", "encrypted"}}) {
    const fs::path fixture = output / label / "same-size.txt";
    EXPECT_EQ(read_text(fixture), "native-v3\n");
    // The plain root is registered first and so is at index 0. label is a char pointer here;
    // without the std::string the comparison would be between addresses, not texts.
    const auto& root = roots[label == std::string("plain") ? 0 : 1];
    EXPECT_TRUE(root.name.starts_with(std::string("sync-native-") + label + "-")) << root.name;
    EXPECT_EQ(root.mode, "sync");
    const auto file = service->file_at(account, area, root.name + "/same-size.txt");
    ASSERT_TRUE(file) << root.name;
    EXPECT_EQ(file->revision, 3u);
    // The hash on the service is that of the local file in both areas, so for the encrypted one it
    // describes the content before encryption.
    EXPECT_EQ(file->content_hash, tervox_file::sha256_file(fixture).value());
    const auto large = service->file_at(account, area, root.name + "/large.bin");
    ASSERT_TRUE(large);
    // 17825805 bytes are 17 MiB (17825792) plus 13. The size is the original one for the encrypted
    // area too, and revision 1 shows that the file was not sent again while same-size.txt went to
    // 3.
    EXPECT_EQ(large->original_size, 17825805u);
    EXPECT_EQ(large->revision, 1u);
    EXPECT_TRUE(fs::exists(output / "full-backup" / "Данные" /
                           (label == std::string("plain") ? "Без шифрования" : "Расшифрованные") / root.name /
                           "tiny-119.txt"));
  }
  // One device, registered twice with the same id.
  EXPECT_EQ(service->devices_of(account).size(), 1u);
  EXPECT_TRUE(fs::exists(output / "pilot.sqlite"));
  EXPECT_EQ(count_requests("POST", "/api/v1/auth/logout"), 1u);
}

TEST_F(LivePilotTest, AnExistingLocalRootFailsAfterThreeStepsWithTheSystemText) {
  const fs::path output = dir.path / "out";
  // The pilot creates its local roots itself and refuses one that is already there, so a folder
  // from an earlier run is not reused.
  fs::create_directories(output / "plain");
  const auto result = run_sync_live_pilot(pilot_config(output));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "File exists (os error 17)");
  const nlohmann::json report = read_report(output / "native-report.json");
  EXPECT_EQ(report["status"], "FAIL");
  EXPECT_EQ(report["error"], "File exists (os error 17)");
  // Login, vault recovery and the integrity contract pass before the run reaches the plain folder
  // that already exists.
  EXPECT_EQ(step_names(report), std::vector<std::string>(kPilotSteps.begin(), kPilotSteps.begin() + 3));
  // The keys in byte order whatever order the run set them in.
  const std::string text = read_text(output / "native-report.json");
  EXPECT_LT(text.find("\"environment\""), text.find("\"error\""));
  EXPECT_LT(text.find("\"error\""), text.find("\"status\""));
  EXPECT_LT(text.find("\"status\""), text.find("\"tests\""));
  EXPECT_EQ(count_requests("POST", "/api/v1/auth/logout"), 1u);  // sent after a failed run too
  // The local folder is made before its root is registered, so this failure leaves no root behind
  // on the service.
  EXPECT_TRUE(service->roots_of(account).empty());
}

TEST_F(LivePilotTest, AnAccountOfAnotherEmailFailsTheFirstStepWithAnEmptyList) {
  // The service answers for an account whose e-mail differs only in case.
  service->add_route(
      "GET", "/api/v1/me",
      [this](const fake_service::RouteCall&, httplib::Response& res) {
        // Only the first letter differs, S for s, which is enough: the e-mail is compared with
        // exact case.
        res.set_content(nlohmann::json{{"id", account}, {"email", "Sync-pilot-one@tervox.test"}}.dump(),
                        "application/json");
      },
      fake_service::Access::Account);
  const fs::path output = dir.path / "out";
  const auto result = run_sync_live_pilot(pilot_config(output));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Unexpected account");
  const std::string text = read_text(output / "native-report.json");
  // The report is already begun when the first step runs, so its failure is recorded with an empty
  // list, unlike the earlier failures in the next test.
  EXPECT_EQ(text,
            "{\n  \"environment\": \"Windows native tervox-sync.exe; real HTTPS; no mocks\",\n"
            "  \"error\": \"Unexpected account\",\n  \"status\": \"FAIL\",\n  \"tests\": []\n}");
}

TEST_F(LivePilotTest, FailuresBeforeTheFirstStepWriteNoReport) {
  // A refused e-mail: nothing is created and nothing is sent.
  const fs::path refused_output = dir.path / "refused";
  // The account guard comes before the output folder is created and before the login, so a refused
  // address leaves no output folder and no request.
  const auto refused = run_sync_live_pilot(config_file(
      "refused.json",
      {{"email", "sync-pilot-one@example.org"}, {"password", kPassword}, {"output_dir", refused_output.string()}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Live pilot requires the dedicated synthetic account");
  EXPECT_FALSE(fs::exists(refused_output));
  EXPECT_TRUE(service->requests().empty());

  // A wrong password: the output folder exists, the report does not.
  const fs::path output = dir.path / "wrong-password";
  // The folder is made before the login and the report begun after it, which gives the mixed
  // outcome checked below.
  const auto login = run_sync_live_pilot(config_file(
      "login.json", {{"email", kEmail}, {"password", "not-the-password"}, {"output_dir", output.string()}}));
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().text(), "Ошибка входа: неверный адрес электронной почты, пароль или код");
  EXPECT_EQ(login.error().text().find("not-the-password"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(output));
  EXPECT_FALSE(fs::exists(output / "native-report.json"));

  // A configuration that does not read: its own text, nothing sent.
  const auto unreadable = run_sync_live_pilot(dir.path / "missing.json");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "No such file or directory (os error 2)");
}

TEST_F(LivePilotTest, AReportThatCannotBeWrittenEndsTheRunAndStillSignsOut) {
  const fs::path output = dir.path / "out";
  // A directory of that name lets the login and the first step go through and then makes the first
  // write fail.
  fs::create_directories(output / "native-report.json");  // a folder where the report goes
  const auto result = run_sync_live_pilot(pilot_config(output));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Is a directory (os error 21)");
  EXPECT_EQ(count_requests("POST", "/api/v1/auth/logout"), 1u);
  EXPECT_FALSE(fs::exists(output / "plain"));  // the run ended at its first record
}

}  // namespace
}  // namespace tervox::selftest::testing
