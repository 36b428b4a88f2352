// The desktop-profile modes run as the built program: every run a process of
// its own on this test's private session bus and keyring, with the test's
// data folder as the application's.

#include <gtest/gtest.h>

#include "backup_seed.h"
#include "profile_fixture.h"
#include "program_runner.h"

namespace tervox::selftest::testing {
namespace {

using tervox::testing::ProgramResult;

// Each run is a separate process, while the test process prepares the profile, keyring entries and
// service double beforehand and inspects them afterwards. What one run leaves in the keyring or
// its report can be the next run's input, so the order of runs within a test matters.
class ProgramProfileTest : public ProfileTest {
 protected:
  ProgramResult run(std::string_view option, const fs::path& argument) {
    // This is the folder ProfileTest::SetUp put in XDG_DATA_HOME; with another one the child would
    // miss the database that save_folders writes.
    return run_mode_program(*service, dir.path / "data", option, argument);
  }

  // Reads the keyring from the test process, so it sees what a finished child left there. A
  // missing entry gives nullopt; a failed read gives nullopt too, but marks the test as failed
  // first.
  std::optional<std::string> entry(std::string_view name) {
    auto value = secrets::secret_get(*credentials, name);
    EXPECT_TRUE(value) << value.error().text();
    if (!value || !*value) return std::nullopt;
    return std::string((*value)->text());
  }
};

TEST_F(ProgramProfileTest, SecretProbeAcrossTwoProcesses) {
  const std::optional<std::string> session = entry("session");
  const fs::path report = dir.path / "probe.json";
  expect_success(run("--secret-probe-write", report));
  const std::string key = read_report(report).at("probe_key").get<std::string>();
  EXPECT_TRUE(key.starts_with("__sync_repair_probe_"));
  EXPECT_TRUE(entry(key));  // the entry outlived its process

  // The first write's report still exists, so a second write is refused. The read below passes
  // with that same report, so the refusal did not spoil it.
  expect_failure(run("--secret-probe-write", report),
                 "System secret-store probe failed: Probe report already exists\n");

  expect_success(run("--secret-probe-read", report));
  const nlohmann::json passed = read_report(report);
  EXPECT_EQ(passed["status"], "PASS");
  EXPECT_EQ(passed["synthetic_credential_removed"], true);
  EXPECT_EQ(entry(key), std::nullopt);

  // A report naming one of the application's own entries touches nothing.
  write_text(report, R"({"probe_key":"device-public-id","status":"WRITTEN"})");
  expect_failure(run("--secret-probe-read", report), "System secret-store probe failed: Invalid synthetic probe key\n");
  EXPECT_EQ(entry("session"), session);
  EXPECT_EQ(entry("device-public-id"), kDevicePublicId);
}

TEST_F(ProgramProfileTest, WebHistoryFixtureRestoreAndCheck) {
  const fs::path report = dir.path / "web" / "history.json";
  fs::create_directories(report.parent_path());
  expect_success(run("--web-history-fixture", report));
  const nlohmann::json made = read_report(report);
  EXPECT_EQ(made["ui_restore_verified"], false);
  // Nothing has been restored yet, so the check must fail. Restoring version 1 on top of v3, v2
  // and v1 then makes version 4, and the same check passes.
  expect_failure(run("--verify-web-history", report),
                 "Web history diagnostic failed: UI restore must produce v4 with exact v1 bytes and retain "
                 "v3/v2/v1\n");
  ASSERT_EQ(service->restore_version(made["file_id"].get<std::string>(), 1, "web-ui-version-1\n"), 4u);
  expect_success(run("--verify-web-history", report));
  EXPECT_EQ(read_report(report)["ui_restore_verified"], true);
}

TEST_F(ProgramProfileTest, ProfileVerificationBaselineAndManifestDiagnostic) {
  const fs::path projects = dir.path / "Projects";
  save_folders({saved("job-projects", projects, "Projects", store::SyncMode::SyncVersions, store::EncryptionMode::Plain,
                      bound_root("Projects", projects)),
                saved("job-unbound", dir.path / "Loose", "Loose")});
  // Taken once save_folders has returned and its connection is closed, so a later difference would
  // come from a mode. The bytes are compared after the failed verification and again after the
  // manifest diagnostic.
  const std::string bytes = read_text(database());

  const fs::path profile_report = dir.path / "profile.json";
  expect_failure(run("--verify-current-profile", profile_report),
                 "Read-only profile verification failed: Есть неподтверждённые связи сохранённых папок\n");
  // The failed verification still writes a report covering both folders: Projects has a root id
  // and this device attached at its path, Loose was saved without a root id.
  const nlohmann::json folders = read_report(profile_report)["folders"];
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0]["binding"], "PASS");
  EXPECT_EQ(folders[1]["binding"], "FAIL");
  EXPECT_EQ(read_text(database()), bytes);

  expect_failure(run("--start-current-baseline", dir.path / "baseline.json"),
                 "Baseline verification failed: Unexpected repair account\n");
  EXPECT_FALSE(fs::exists(dir.path / "baseline.json"));

  write_text(projects / "plan.txt", "the plan");
  // bound_root made the only root this test adds, hence index 0. Both sides hold the same 8 bytes,
  // "the plan", which gives checked 1 and bytes 8.
  add_plain(*service, service->roots_of(account)[0].id, "plan.txt", "the plan");
  const fs::path manifest_report = dir.path / "manifest.json";
  expect_success(run("--diagnose-projects-manifest", manifest_report));
  const nlohmann::json diagnosed = read_report(manifest_report);
  EXPECT_EQ(diagnosed["checked"], 1);
  EXPECT_EQ(diagnosed["bytes"], 8);
  EXPECT_EQ(diagnosed["status"], "PASS");
  EXPECT_EQ(read_text(database()), bytes);
}

}  // namespace
}  // namespace tervox::selftest::testing
