// The repair baseline start and the read-only verification of the desktop
// profile, over a profile the store code wrote in this test's data folder.

#include <gtest/gtest.h>
#include <httplib.h>

#include "profile_fixture.h"
#include "tervox/profile_import/previous_profile.h"
#include "tervox/selftest/modes.h"

namespace tervox::selftest::testing {
namespace {

// Runs the read-only profile check and the baseline start against a saved profile and a service
// double, then compares the returned error, the written JSON and the requests the service saw.
// Profile database, credential entries and service are shared by the steps of one test, so a later
// step starts from what an earlier one left. The failure tests rely on that: they break one thing,
// expect one text, and then repair it or break the next.
constexpr char kUnconfirmedText[] = "Есть неподтверждённые связи сохранённых папок";

class VerifyProfileTest : public ProfileTest {
 protected:
  // Reduces the profile to the fingerprint of its import preview. If the preview fails, the
  // expectation marks the test as failed and the empty string only lets it run on, so two failed
  // previews cannot pass as an unchanged profile.
  std::string fingerprint() {
    auto preview = profile_import::preview_old_profile(database());
    EXPECT_TRUE(preview) << preview.error();
    return preview ? preview->fingerprint : std::string();
  }

  fs::path report() const { return dir.path / "profile-report.json"; }
};

// One folder matches its confirmed root, one has no root, and one is saved at Moved while its root
// was confirmed for Elsewhere. One bad binding fails the whole check, but the good folder still
// gets its own PASS.
TEST_F(VerifyProfileTest, BoundUnboundAndMovedFoldersAreReportedWithoutChangingTheProfile) {
  const fs::path docs = dir.path / "Docs";
  const fs::path moved = dir.path / "Moved";
  // A braced list is evaluated left to right, so the Docs root is created before the Photos root.
  // The expectations below count on that when they take roots_of(account)[0] for Docs and [1] for
  // Photos.
  save_folders({{"job-a-bound", docs, "Docs", store::SyncMode::SyncVersions, store::EncryptionMode::Encrypted,
                 bound_root("Docs", docs)},
                {"job-b-unbound", dir.path / "Loose", "Loose", store::SyncMode::Mirror, store::EncryptionMode::Plain,
                 std::nullopt},
                {"job-c-moved", moved, "Photos", store::SyncMode::Archive, store::EncryptionMode::Plain,
                 bound_root("Photos", dir.path / "Elsewhere", "archive")}});
  const std::string before = fingerprint();
  const std::string bytes = read_text(database());

  const auto result = verify_current_profile(report());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), kUnconfirmedText);
  const nlohmann::json folders = {{{"binding", "PASS"},
                                   {"encryption", "encrypted"},
                                   {"error", nullptr},
                                   {"local_setting_id", "job-a-bound"},
                                   {"mode", "sync_versions"},
                                   {"name", "Docs"},
                                   {"server_root_id", service->roots_of(account)[0].id}},
                                  {{"binding", "FAIL"},
                                   {"encryption", "plain"},
                                   {"error", "Папка требует подтверждения server root"},
                                   {"local_setting_id", "job-b-unbound"},
                                   {"mode", "mirror"},
                                   {"name", "Loose"},
                                   {"server_root_id", nullptr}},
                                  {{"binding", "FAIL"},
                                   {"encryption", "plain"},
                                   {"error", "Локальный путь отличается от подтверждённой серверной связи"},
                                   {"local_setting_id", "job-c-moved"},
                                   {"mode", "archive"},
                                   {"name", "Photos"},
                                   {"server_root_id", service->roots_of(account)[1].id}}};
  // Integrity and metadata both hold in this run; the FAIL comes from the folder bindings alone.
  EXPECT_EQ(
      read_text(report()),
      nlohmann::json({{"account_authenticated", true},
                      {"environment", "Real Windows EXE, saved pilot session/device, live HTTPS; no file transfer"},
                      {"folders", folders},
                      {"integrity_contract", "PASS"},
                      {"profile_metadata_unchanged", true},
                      {"status", "FAIL"}})
          .dump(2));
  EXPECT_EQ(fingerprint(), before);
  EXPECT_EQ(read_text(database()), bytes);
  // Only read requests reached the service.
  for (const auto& request : service->requests()) EXPECT_EQ(request.method, "GET") << request.path;
}

TEST_F(VerifyProfileTest, EveryFolderBoundPassesAndNoFolderPassesToo) {
  save_folders({});
  ASSERT_TRUE(verify_current_profile(report()));
  // An empty profile must give an empty array. A missing key would read as null, which is not
  // equal to an array, so the two cases stay apart.
  EXPECT_EQ(read_report(report())["folders"], nlohmann::json::array());
  EXPECT_EQ(read_report(report())["status"], "PASS");

  const fs::path docs = dir.path / "Docs";
  save_folders(
      {{"job-a", docs, "Docs", store::SyncMode::SyncVersions, store::EncryptionMode::Plain, bound_root("Docs", docs)}});
  ASSERT_TRUE(verify_current_profile(report()));
  EXPECT_EQ(read_report(report())["status"], "PASS");
  EXPECT_EQ(read_report(report())["folders"][0]["binding"], "PASS");
}

TEST_F(VerifyProfileTest, FailuresOfTheCheckAreWrittenAsTheErrorReport) {
  const fs::path docs = dir.path / "Docs";
  save_folders(
      {{"job-a", docs, "Docs", store::SyncMode::SyncVersions, store::EncryptionMode::Plain, bound_root("Docs", docs)}});
  // The error report holds just these two keys, without a folder list. An ASSERT inside the lambda
  // leaves only the lambda, so after one failed step the remaining ones still run.
  const auto expect_error_report = [&](std::string_view error) {
    const auto result = verify_current_profile(report());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), error);
    EXPECT_EQ(read_text(report()), nlohmann::json({{"error", error}, {"status", "FAIL"}}).dump(2));
  };

  // A stored mode that differs from the known ones only in letter case (the
  // schema of this version refuses it; an older one did not).
  {
    auto conn = store::open_store_connection(database());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch("PRAGMA ignore_check_constraints = ON"));
    ASSERT_TRUE(conn->execute("UPDATE sync_jobs SET mode = 'Sync_versions' WHERE id = ?1", "job-a"));
  }
  expect_error_report("В старом профиле неизвестный режим, шифрование или приоритет");
  {
    auto conn = store::open_store_connection(database());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("UPDATE sync_jobs SET mode = 'sync_versions' WHERE id = ?1", "job-a"));
  }

  // Folder settings saved by the application while the check runs.
  service->add_route("GET", "/api/v1/storage/roots", [&](const fake_service::RouteCall&, httplib::Response& res) {
    // The request fails as well, yet the text expected is the one about changed metadata: the
    // profile comparison takes precedence over the failed listing.
    res.status = 404;
    auto conn = store::open_store(database());
    ASSERT_TRUE(conn) << conn.error().text();
    const auto saved = store::upsert_job(*conn, {"job-new", "local-device", (dir.path / "New").string(), "New",
                                                 "2026-01-02", store::EncryptionMode::Plain, store::SyncMode::Mirror});
    ASSERT_TRUE(saved) << saved.error().text();
  });
  expect_error_report("Метаданные профиля изменились во время read-only проверки");
  service->add_route("GET", "/api/v1/storage/roots",
                     [](const fake_service::RouteCall&, httplib::Response& res) { res.status = 404; });

  // Both entries are read before either is decoded.
  ASSERT_TRUE(secrets::secret_delete(*credentials, "device-public-id"));
  expect_error_report("Нет сохранённого device_public_id");
  // F0 announces a four-byte character and only three bytes are stored, so decoding would stop at
  // index 0. The device entry is still missing, and that is reported first.
  ASSERT_TRUE(secrets::secret_set(*credentials, "session", std::string_view("\xF0\x9F\x98")));
  expect_error_report("Нет сохранённого device_public_id");
  ASSERT_TRUE(secrets::secret_set(*credentials, "device-public-id", std::string_view(kDevicePublicId)));
  expect_error_report("incomplete utf-8 byte sequence from index 0");
  ASSERT_TRUE(secrets::secret_delete(*credentials, "session"));
  expect_error_report("В пилотном профиле нет сохранённой сессии");
}

// The data folder falls back from XDG_DATA_HOME to HOME, so both have to be gone before the lookup
// fails.
TEST_F(VerifyProfileTest, WithoutADataFolderTheCheckSaysSo) {
  ::unsetenv("XDG_DATA_HOME");
  // Copied into a string because the pointer from getenv may no longer be valid once the variable
  // is removed.
  const std::string home = std::getenv("HOME");
  ::unsetenv("HOME");
  const auto result = verify_current_profile(report());
  ::setenv("HOME", home.c_str(), 1);
  // HOME is already back at this point, so an assertion that ends the test cannot leave later
  // tests without it.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "APPDATA недоступен");
}

class RepairBaselineTest : public ProfileTest {
 protected:
  // These variables belong to the process and would reach the next test. TearDown also runs after
  // a failed ASSERT, which cleanup at the end of the test body would not.
  void TearDown() override {
    for (const char* name :
         {"TERVOX_REPAIR_ACCOUNT_ID", "TERVOX_REPAIR_DOCUMENTS_ROOT_ID", "TERVOX_REPAIR_PROJECTS_ROOT_ID"}) {
      ::unsetenv(name);
    }
    ProfileTest::TearDown();
  }
};

TEST_F(RepairBaselineTest, StartsBothRootsForTheRepairAccountOnly) {
  const std::string documents = service->add_root(account, "Документы", "sync");
  const std::string projects = service->add_root(account, "Projects", "sync");
  ::setenv("TERVOX_REPAIR_DOCUMENTS_ROOT_ID", documents.c_str(), 1);
  ::setenv("TERVOX_REPAIR_PROJECTS_ROOT_ID", projects.c_str(), 1);
  const fs::path report = dir.path / "baseline.json";

  // The built-in repair account is not this one.
  const auto other = start_current_baseline(report);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "Unexpected repair account");
  EXPECT_FALSE(fs::exists(report));
  // The account is compared before the first root is asked for, so a wrong account costs no
  // baseline request and writes no report.
  EXPECT_EQ(count_requests("POST", "/api/v1/drive/baseline-verification/" + documents), 0u);

  ::setenv("TERVOX_REPAIR_ACCOUNT_ID", account.c_str(), 1);
  ASSERT_TRUE(start_current_baseline(report));
  const nlohmann::json written = read_report(report);
  EXPECT_EQ(written["file_contents_changed"], false);
  ASSERT_EQ(written["jobs"].size(), 2u);
  EXPECT_EQ(written["jobs"][0]["name"], "Документы");
  EXPECT_EQ(written["jobs"][0]["progress"]["root_id"], documents);
  EXPECT_EQ(written["jobs"][0]["progress"]["area"], "encrypted");
  EXPECT_EQ(written["jobs"][1]["name"], "Projects");
  EXPECT_EQ(written["jobs"][1]["progress"]["root_id"], projects);
  for (const std::string& root : {documents, projects}) {
    const auto asked = service->requests_to("POST", "/api/v1/drive/baseline-verification/" + root);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].query_value("area"), "encrypted");
    EXPECT_EQ(asked[0].query_value("restart"), "false");
  }

  // A refusal for the first root leaves the second unasked and no report.
  fs::remove(report);
  // The successful run already asked for Projects once; without clearing, the count of 0 below
  // could not hold. The old report is removed for the same reason.
  service->clear_requests();
  service->inject("POST", "/api/v1/drive/baseline-verification/{id}", fake_service::Fault::reply(403, "{}"));
  ASSERT_FALSE(start_current_baseline(report));
  EXPECT_FALSE(fs::exists(report));
  EXPECT_EQ(count_requests("POST", "/api/v1/drive/baseline-verification/" + projects), 0u);

  ASSERT_TRUE(secrets::secret_delete(*credentials, "session"));
  const auto signed_out = start_current_baseline(report);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().text(), "Нет сохранённой сессии");
}

}  // namespace
}  // namespace tervox::selftest::testing
