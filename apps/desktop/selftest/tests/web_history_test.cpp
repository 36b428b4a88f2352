// The web history fixture and check under a session saved in this test's
// private keyring, with the service double restoring version 1 as its web
// page would.

#include <gtest/gtest.h>

#include <algorithm>

#include "mode_fixture.h"
#include "tervox/platform/credential_store.h"
#include "tervox/secrets/secret_store.h"
#include "tervox/selftest/modes.h"

namespace tervox::selftest::testing {
namespace {

// Drives the web history mode against the service double: a run with the flag false makes the
// fixture, the test restores version 1 on the double, and a run with the flag true checks the
// outcome. The check takes only the report path and the flag, so SetUp has to save a session in
// the store beforehand. The report file links the two runs: the first writes it, the second reads
// it and rewrites it on success, so each test begins by making or planting one.
class WebHistoryTest : public ModeTest {
 protected:
  void SetUp() override {
    // Stops here when the base set-up failed, since the next lines use the service, account and
    // folder it prepares.
    ASSERT_NO_FATAL_FAILURE(ModeTest::SetUp());
    store = platform::open_system_credential_store(secrets::credential_service_name());
    save_session(service->sign_in(account));
    report = dir.path / "reports" / "web-history.json";
    fs::create_directories(report.parent_path());
  }

  // Returns void because ASSERT_TRUE may only be used in such a function. A later call saves under
  // the same name, which is how a test switches accounts.
  void save_session(const fake_service::Session& session) {
    ASSERT_TRUE(secrets::secret_set(*store, "session", std::string_view(session.session_text())));
  }

  // A failed run is recorded without ending the test, so a caller may still go on to read the
  // report.
  nlohmann::json fixture() {
    const ModeResult made = run_web_history_check(report, false);
    EXPECT_TRUE(made) << made.error();
    return read_report(report);
  }

  // Counts from the last clearing of the request log, so tests compare a count taken before with
  // one taken after.
  std::size_t downloads() const { return count_requests("GET", "/api/v1/storage/download"); }

  std::shared_ptr<platform::CredentialStore> store;
  fs::path report;
};

constexpr char kRestoreText[] = "UI restore must produce v4 with exact v1 bytes and retain v3/v2/v1";

TEST_F(WebHistoryTest, FixtureThenRestoreInTheWebPageThenCheck) {
  const nlohmann::json made = fixture();
  const std::string root_name = made.at("root_name").get<std::string>();
  // The prefix "sync-web-ui-native-" has 19 characters and the 32 after it are the device's public
  // id, compared below through substr(19).
  ASSERT_EQ(root_name.size(), 19u + 32u);
  EXPECT_TRUE(root_name.starts_with("sync-web-ui-native-"));
  // Compares text, not parsed values, so indentation, key order and the absence of a final newline
  // are fixed too.
  EXPECT_EQ(read_text(report), nlohmann::json({{"account_id", account},
                                               {"current_revision", 3},
                                               {"file_id", made["file_id"]},
                                               {"root_id", made["root_id"]},
                                               {"root_name", root_name},
                                               {"status", "PASS"},
                                               {"ui_restore_verified", false}})
                                   .dump(2));
  // The local copies lie in a folder named after the root, beside the report: v2.txt holds
  // "web-ui-version-2" and a newline.
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(read_text(report.parent_path() / root_name / ("v" + std::to_string(n) + ".txt")),
              "web-ui-version-" + std::to_string(n) + "\n");
  }
  const std::string file_id = made["file_id"].get<std::string>();
  const auto file = service->file(file_id);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->revision, 3u);
  EXPECT_EQ(file->path, "versions.txt");
  const auto root = service->root(made["root_id"].get<std::string>());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, root_name);
  ASSERT_EQ(root->devices.size(), 1u);
  EXPECT_EQ(root->devices[0].device_public_id, root_name.substr(19));
  EXPECT_EQ(root->devices[0].name, "Web history synthetic test");

  // Before the restore the file holds version 3 at revision 3.
  const auto early = run_web_history_check(report, true);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), kRestoreText);
  EXPECT_EQ(read_report(report)["ui_restore_verified"], false);

  ASSERT_EQ(service->restore_version(file_id, 1, "web-ui-version-1\n"), 4u);
  for (int i = 0; i < 2; ++i) {  // a passed check can be repeated
    const ModeResult checked = run_web_history_check(report, true);
    ASSERT_TRUE(checked) << checked.error();
    // Only the flag may change: current_revision stays 3 in the report although the restore took
    // the service to revision 4.
    nlohmann::json expected = made;
    expected["ui_restore_verified"] = true;
    EXPECT_EQ(read_text(report), expected.dump(2));
  }
}

TEST_F(WebHistoryTest, TheCheckRefusesOtherVersionListsAndOtherScopes) {
  const nlohmann::json made = fixture();
  const std::string file_id = made["file_id"].get<std::string>();
  // The restore comes first so that the order of the versions is the only thing left to refuse.
  ASSERT_EQ(service->restore_version(file_id, 1, "web-ui-version-1\n"), 4u);

  // A service that lists the kept versions oldest first.
  service->update_file(file_id, [](fake_service::FileInfo& f) { std::ranges::reverse(f.versions); });
  auto reversed = run_web_history_check(report, true);
  ASSERT_FALSE(reversed);
  EXPECT_EQ(reversed.error().text(), kRestoreText);
  // A second reversal brings back the accepted order, so the refusals below come from the scope
  // alone.
  service->update_file(file_id, [](fake_service::FileInfo& f) { std::ranges::reverse(f.versions); });

  // A report edited to name another root, or read under another account:
  // refused before anything is downloaded.
  const std::size_t before = downloads();
  nlohmann::json edited = made;
  edited["root_name"] = "Projects";
  write_text(report, edited.dump());
  auto foreign_root = run_web_history_check(report, true);
  ASSERT_FALSE(foreign_root);
  EXPECT_EQ(foreign_root.error().text(), "Fixture does not belong to this account or synthetic test scope");

  // The unedited report goes back first, leaving the account as the only mismatch.
  write_text(report, made.dump());
  save_session(service->sign_in(service->add_account("someone@example.test", "x")));
  auto other_account = run_web_history_check(report, true);
  ASSERT_FALSE(other_account);
  EXPECT_EQ(other_account.error().text(), "Fixture does not belong to this account or synthetic test scope");
  EXPECT_EQ(downloads(), before);
  EXPECT_EQ(read_report(report), made);
}

TEST_F(WebHistoryTest, TheFixtureNeverReplacesAReportAndNeedsASavedSession) {
  write_text(report, "{}");
  const auto existing = run_web_history_check(report, false);
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().text(), "Refusing to replace existing fixture report");
  // Refused only after the session, the account and the protocol were checked.
  EXPECT_EQ(count_requests("GET", "/api/v1/me"), 1u);
  EXPECT_EQ(count_requests("GET", "/api/v1/drive/capabilities"), 1u);
  EXPECT_TRUE(service->roots_of(account).empty());
  EXPECT_EQ(read_text(report), "{}");

  ASSERT_TRUE(secrets::secret_delete(*store, "session"));
  service->clear_requests();
  // The report still holds "{}", yet both modes name the missing session, so that is looked at
  // before the report.
  for (const bool verify : {false, true}) {
    const auto unsigned_in = run_web_history_check(report, verify);
    ASSERT_FALSE(unsigned_in);
    EXPECT_EQ(unsigned_in.error().text(), "Нет сохранённой сессии пилота");
  }
  EXPECT_TRUE(service->requests().empty());

  // 0xC3 opens a two-byte sequence but a space follows it. "not " fills bytes 0 to 3, hence one
  // bad byte at index 4.
  ASSERT_TRUE(secrets::secret_set(*store, "session", std::string_view("not \xC3 text")));
  const auto not_text = run_web_history_check(report, false);
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().text(), "invalid utf-8 sequence of 1 bytes from index 4");
}

}  // namespace
}  // namespace tervox::selftest::testing
