// The self-test modes run as the built program, each run a process of its
// own against the service double of this test: its report, its failure
// line on standard error and its exit code. Every child gets a data folder of
// its own; the session bus and keyring are the private ones of this test.

#include <gtest/gtest.h>

#include <optional>

#include "backup_seed.h"
#include "mode_fixture.h"
#include "program_runner.h"

namespace tervox::selftest::testing {
namespace {

using tervox::testing::ProgramResult;

// Each test gets a fresh service double and scratch folder from ModeTest, runs the program one or
// more times, and then compares reports, standard error and the double's request log. Runs started
// through run() share one data folder within a test, so a later run finds what an earlier one left
// there.
class ProgramModeTest : public ModeTest {
 protected:
  ProgramResult run(std::string_view option, const fs::path& argument) {
    return run_mode_program(*service, dir.path / "data", option, argument);
  }

  // The configuration lies beside the output folder, not in it, and the output folder itself is
  // left for the mode to create.
  fs::path pilot_config(const fs::path& output) {
    return config_file("pilot.json", {{"email", kEmail}, {"password", kPassword}, {"output_dir", output.string()}});
  }
};

TEST_F(ProgramModeTest, LivePilotThenBaselineTestReachRevisionFour) {
  const fs::path output = dir.path / "pilot";
  expect_success(run("--sync-live-pilot", pilot_config(output)));
  const std::string text = read_text(output / "native-report.json");
  // Only the beginning and the end of the report are pinned, so the environment's value may change
  // without breaking the test. The end fixes the names and order of all 13 steps, the two-space
  // indentation and the absence of a final newline.
  EXPECT_TRUE(text.starts_with("{\n  \"environment\": ")) << text;
  EXPECT_TRUE(
      text.ends_with("\n  \"status\": \"PASS\",\n  \"tests\": [\n    {\n      \"name\": \"real_login_and_account\",\n"
                     "      \"status\": \"PASS\"\n    },\n    {\n      \"name\": \"real_vault_recovery\",\n"
                     "      \"status\": \"PASS\"\n    },\n    {\n      \"name\": \"live_integrity_contract\",\n"
                     "      \"status\": \"PASS\"\n    },\n    {\n      \"name\": "
                     "\"plain_register_and_rebind_same_device\",\n      \"status\": \"PASS\"\n    },\n    {\n"
                     "      \"name\": \"encrypted_register_and_rebind_same_device\",\n      \"status\": \"PASS\"\n"
                     "    },\n    {\n      \"name\": \"Plain_v1_upload_verified\",\n      \"status\": \"PASS\"\n"
                     "    },\n    {\n      \"name\": \"Encrypted_v1_upload_verified\",\n      \"status\": \"PASS\"\n"
                     "    },\n    {\n      \"name\": \"Plain_v2_upload_verified\",\n      \"status\": \"PASS\"\n"
                     "    },\n    {\n      \"name\": \"Encrypted_v2_upload_verified\",\n      \"status\": \"PASS\"\n"
                     "    },\n    {\n      \"name\": \"Plain_v3_upload_verified\",\n      \"status\": \"PASS\"\n"
                     "    },\n    {\n      \"name\": \"Encrypted_v3_upload_verified\",\n      \"status\": \"PASS\"\n"
                     "    },\n    {\n      \"name\": \"native_profile_reopen_preserves_bindings_and_baseline\",\n"
                     "      \"status\": \"PASS\"\n    },\n    {\n      \"name\": "
                     "\"native_full_backup_plain_and_encrypted_vault_download_exact_bytes\",\n"
                     "      \"status\": \"PASS\"\n    }\n  ]\n}"))
      << text;

  const fs::path report = dir.path / "baseline-report.json";
  // The baseline test takes the pilot's output folder as its source, so it can only run after the
  // pilot has passed.
  expect_success(run("--baseline-live-test", config_file("baseline.json", {{"email", kEmail},
                                                                           {"password", kPassword},
                                                                           {"source", output.string()},
                                                                           {"report", report.string()}})));
  const nlohmann::json baseline = read_report(report);
  EXPECT_EQ(baseline["status"], "PASS");
  ASSERT_EQ(baseline["tests"].size(), 2u);
  for (const auto& entry : baseline["tests"]) {
    // The pilot uploaded versions 1 to 3, so the one changed file uploaded here becomes revision
    // 4. With 123 matching files skipped, each entry accounts for 124 files.
    EXPECT_EQ(entry["revision"], 4);
    EXPECT_EQ(entry["changed_files_uploaded"], 1);
    EXPECT_EQ(entry["matching_files_skipped"], 123);
  }
  for (const auto& root : service->roots_of(account)) {
    // A root whose name lacks the plain prefix is looked up in the encrypted area, so a further
    // kind of root on this account would need its own branch here.
    const std::string area = root.name.starts_with("sync-native-plain-") ? "plain" : "encrypted";
    const auto fixture = service->file_at(account, area, root.name + "/same-size.txt");
    // Stops the test before the dereference below when the file is absent from the chosen area.
    ASSERT_TRUE(fixture) << root.name;
    EXPECT_EQ(fixture->revision, 4u);
  }
}

TEST_F(ProgramModeTest, BackupFormatsCheckInBothFormatsWithTheRootFilter) {
  seed_backup_roots(*service, account, dir.path / "seed");
  const fs::path output = dir.path / "check";
  expect_success(run("--backup-formats-check", config_file("check.json", {{"email", kEmail},
                                                                          {"password", kPassword},
                                                                          {"output_dir", output.string()},
                                                                          {"root_names", {"sync-native-a"}}})));
  // The whole report is compared as text, so key order, indentation and the missing final newline
  // count as well. The keys stand in alphabetical order because nlohmann::json sorts them.
  EXPECT_EQ(read_text(output / "report.json"),
            "{\n  \"environment\": \"native full backup functions / selected test endpoint\",\n"
            "  \"status\": \"PASS\",\n  \"tests\": [\n    {\n      \"format\": \"decrypted files + plain files\",\n"
            "      \"status\": \"PASS\",\n      \"verified_files\": 4\n    },\n    {\n"
            "      \"format\": \"original encrypted containers + plain files\",\n      \"status\": \"PASS\",\n"
            "      \"verified_files\": 4\n    }\n  ]\n}");
  // Both formats are checked within one session, so a single logout is expected, not one per
  // format.
  EXPECT_EQ(count_requests("POST", "/api/v1/auth/logout"), 1u);
}

// A check started while another one works in the same output folder is
// refused before it signs in, and the first one goes on undisturbed; once
// the first has ended, a later check into that folder resumes and passes.
TEST_F(ProgramModeTest, ASecondBackupFormatsCheckOnABusyOutputFolderIsRefused) {
  seed_backup_roots(*service, account, dir.path / "seed");
  const fs::path output = dir.path / "check";
  const fs::path config = config_file(
      "check.json",
      {{"email", kEmail}, {"password", kPassword}, {"output_dir", output.string()}, {"root_names", {"sync-native-a"}}});
  // The first run's first download waits for the whole second run.
  std::optional<ProgramResult> second;
  service->inject("GET", "/api/v1/drive/backup-container",
                  fake_service::Fault::real().hooked([&](fake_service::FaultEvent event) {
                    if (event == fake_service::FaultEvent::Arrived) {
                      // The second run gets its own data folder, so the output folder is what the
                      // two runs share and the refusal must come from there. run() would have
                      // given it the first run's data folder.
                      second = run_mode_program(*service, dir.path / "data-2", "--backup-formats-check", config);
                    }
                  }));
  expect_success(run("--backup-formats-check", config));
  // The hook fills this in during the first run. It stays empty if no download ever reached the
  // double, and the overlap would then not have been tested.
  ASSERT_TRUE(second);
  expect_failure(*second, "Native backup check failed: Output folder is in use by another backup check\n");
  // The one login is the first run's, which shows that the second was refused before signing in.
  // This has to be counted before the third run below, which signs in again.
  EXPECT_EQ(count_requests("POST", "/api/v1/auth/login"), 1u);
  EXPECT_EQ(read_report(output / "report.json")["status"], "PASS");

  expect_success(run("--backup-formats-check", config));
  EXPECT_EQ(read_report(output / "report.json")["status"], "PASS");
}

TEST_F(ProgramModeTest, TwoProcessesAreTwoClientsOfOneRoot) {
  // Each client has its own folder, index, work area and report under its name, and shares only
  // the account and the root name. Without a root id the key is left out of the configuration
  // entirely, which is how A comes to create the root.
  const auto client_config = [&](const std::string& name, const std::string& device,
                                 const std::optional<std::string>& root_id) {
    const fs::path home = dir.path / name;
    nlohmann::json config = {{"email", kEmail},
                             {"password", kPassword},
                             {"device_public_id", device},
                             {"root_name", "sync-two-clients-programs"},
                             {"local", (home / "folder").string()},
                             {"db", (home / "index.sqlite").string()},
                             {"work", (home / "work").string()},
                             {"report", (home / "report.json").string()},
                             {"encrypted", false}};
    if (root_id) config["root_id"] = *root_id;
    return config;
  };
  // Only A's folder is made by hand. B's folder does not exist when B first runs, and that step
  // creates and fills it.
  fs::create_directories(dir.path / "a" / "folder");
  write_text(dir.path / "a" / "folder" / "shared.txt", "from A");
  write_text(dir.path / "a" / "folder" / "drop.txt", "to be dropped");

  // A creates the root, B attaches to the root id A's report names.
  expect_success(run("--two-way-step", config_file("a.json", client_config("a", std::string(32, 'a'), std::nullopt))));
  const nlohmann::json a_report = read_report(dir.path / "a" / "report.json");
  const std::string root_id = a_report.at("root_id").get<std::string>();
  // The two uploads are shared.txt and drop.txt.
  EXPECT_EQ(a_report["result"]["uploaded"], 2);
  expect_success(run("--two-way-step", config_file("b.json", client_config("b", std::string(32, 'b'), root_id))));
  EXPECT_EQ(read_text(dir.path / "b" / "folder" / "shared.txt"), "from A");

  // B drops a file: its next step asks, and the configuration's decision approves.
  fs::remove(dir.path / "b" / "folder" / "drop.txt");
  // A step that has a question still exits with 0 and prints nothing; the open question shows only
  // in the report's conflicts.
  expect_success(run("--two-way-step", config_file("b.json", client_config("b", std::string(32, 'b'), root_id))));
  const nlohmann::json asked = read_report(dir.path / "b" / "report.json");
  ASSERT_EQ(asked["conflicts"].size(), 1u);
  EXPECT_EQ(asked["conflicts"][0]["path"], "drop.txt");
  // The decision names the path from the conflict just reported. The rest of the configuration
  // must stay B's own, because the step works on B's folder and index.
  nlohmann::json approve = client_config("b", std::string(32, 'b'), root_id);
  approve["resolve_path"] = "drop.txt";
  approve["resolve_choice"] = "approve";
  expect_success(run("--two-way-step", config_file("b.json", approve)));
  EXPECT_EQ(read_report(dir.path / "b" / "report.json")["result"]["deleted"], 1);
  // The double still finds a deleted file by its path and marks it as deleted, so the check reads
  // the flag and does not expect the file to be missing.
  const auto dropped = service->file_at(account, "plain", "sync-two-clients-programs/drop.txt");
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->deleted);

  // A's folder vanishes: its step refuses before anything reaches the service.
  fs::remove_all(dir.path / "a" / "folder");
  // Empties the log of the earlier steps, so that the list compared below holds the requests of
  // this run alone. Only A's folder was removed; its index is still in place.
  service->clear_requests();
  const ProgramResult vanished =
      run("--two-way-step", config_file("a.json", client_config("a", std::string(32, 'a'), root_id)));
  EXPECT_EQ(vanished.exit_code, 1);
  EXPECT_EQ(vanished.err, "Two-way native check failed: Локальная папка недоступна; удаление не передаётся\n");
  // The message stands in the report as plain UTF-8, not as escape sequences, and no result is
  // written beside the error.
  EXPECT_EQ(read_text(dir.path / "a" / "report.json"),
            "{\n  \"error\": \"Локальная папка недоступна; удаление не передаётся\",\n  \"status\": \"FAIL\"\n}");
  std::vector<std::string> sent;
  for (const auto& request : service->requests()) sent.push_back(request.method + " " + request.path);
  // The exact list proves that the run signed in and out and sent nothing about files or roots in
  // between. A deletion passed on by mistake would appear here.
  EXPECT_EQ(sent, (std::vector<std::string>{"POST /api/v1/auth/login", "POST /api/v1/auth/logout"}));
  const auto shared = service->file_at(account, "plain", "sync-two-clients-programs/shared.txt");
  ASSERT_TRUE(shared);
  EXPECT_FALSE(shared->deleted);
}

TEST_F(ProgramModeTest, GuardRefusalsArePrintedAfterTheModesWordsWithoutAReport) {
  const fs::path output = dir.path / "out";
  // The part before the @ is that of the accepted account; only the domain differs, so a guard
  // that looked at the name alone would let it through.
  const std::string foreign = "sync-pilot-one@elsewhere.x";
  // A password of the wrong type is told by its position, never quoted.
  const nlohmann::json typed = {{"email", kEmail}, {"password", 7}, {"output_dir", output.string()}};
  // The zero-based offset of the match plus its 12 characters equals the one-based column of the
  // digit 7: a match at offset 100 gives column 112. It is computed because the output path, whose
  // length varies, comes before the password. config_file writes the same dump(), so the columns
  // agree.
  const std::size_t column = typed.dump().find("\"password\":7") + std::string_view("\"password\":7").size();
  // Each row breaks one rule and keeps the other values acceptable, so the expected line shows
  // which guard answered.
  const struct {
    std::string_view option;
    nlohmann::json config;
    std::string line;
  } cases[] = {
      {"--sync-live-pilot",
       {{"email", foreign}, {"password", kPassword}, {"output_dir", output.string()}},
       "Native live pilot failed: Live pilot requires the dedicated synthetic account\n"},
      {"--backup-formats-check",
       {{"email", kEmail}, {"password", kPassword}, {"output_dir", output.string()}, {"root_names", {"Projects"}}},
       "Native backup check failed: Only synthetic backup roots are allowed\n"},
      {"--backup-formats-check",
       {{"email", kEmail},
        {"password", kPassword},
        {"output_dir", output.string()},
        {"api_base", "http://127.0.0.1:18986/"}},
       "Native backup check failed: Only production or isolated test tunnel allowed\n"},
      {"--two-way-step",
       {{"email", kEmail},
        {"password", kPassword},
        {"device_public_id", std::string(32, 'c')},
        {"root_name", "Projects"},
        {"local", (output / "folder").string()},
        {"db", (output / "index.sqlite").string()},
        {"work", (output / "work").string()},
        {"report", (output / "report.json").string()},
        {"encrypted", false}},
       "Two-way native check failed: Only the dedicated synthetic test scope is allowed\n"},
      {"--baseline-live-test",
       {{"email", foreign},
        {"password", kPassword},
        {"source", output.string()},
        {"report", (output / "report.json").string()}},
       "Baseline test failed: Synthetic account required\n"},
      {"--sync-live-pilot", typed,
       "Native live pilot failed: invalid configuration at line 1 column " + std::to_string(column) + "\n"},
  };
  for (const auto& c : cases) {
    // Removes anything an earlier case may have left, so that a report found below can only come
    // from this run.
    fs::remove_all(output);
    const ProgramResult result = run(c.option, config_file("config.json", c.config));
    EXPECT_EQ(result.exit_code, 1) << c.line;
    EXPECT_EQ(result.err, c.line);
    EXPECT_EQ(result.out, "");
    // The modes use two report names, so both are looked for in each case, whichever mode ran.
    EXPECT_FALSE(fs::exists(output / "report.json")) << c.line;
    EXPECT_FALSE(fs::exists(output / "native-report.json")) << c.line;
  }
  // Checked once after the loop for all cases together: not even a login was sent, so each refusal
  // came before the first contact with the service.
  EXPECT_TRUE(service->requests().empty());
}

}  // namespace
}  // namespace tervox::selftest::testing
