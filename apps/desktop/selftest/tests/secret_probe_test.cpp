// The secret probe against the Secret Service of this test's private
// session bus (a throw-away gnome-keyring).

#include <gtest/gtest.h>

#include "mode_fixture.h"
#include "tervox/platform/credential_store.h"
#include "tervox/secrets/secret_store.h"
#include "tervox/selftest/modes.h"

namespace tervox::selftest::testing {
namespace {

// The value a probe entry holds after a write. A read accepts just this text, so the prefix-only
// case further down stores it by hand before reading.
constexpr char kLabel[] = "Tervox Sync synthetic cross-process credential-store probe.";

// The write (`true`) and the read (`false`) of `run_secret_probe` meet through two things: the
// report, which names the key, and the credential store, which holds the value. The fixture looks
// at both from outside, so each test can change one of them between the two calls.
class SecretProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The probe is given no store, so the fixture opens its own under the same service name to see
    // the entries the probe works on.
    store = platform::open_system_credential_store(secrets::credential_service_name());
    // The application's own entries, which no probe may touch.
    ASSERT_TRUE(secrets::secret_set(*store, "session", std::string_view("the saved session")));
    ASSERT_TRUE(secrets::secret_set(*store, "master-key", std::string_view("k")));
  }

  // Answers nullopt for a missing entry and for a failed lookup alike. The failed lookup also
  // fails the test, so a comparison with nullopt cannot pass because the store was out of reach.
  std::optional<std::string> entry(std::string_view name) {
    auto value = secrets::secret_get(*store, name);
    EXPECT_TRUE(value) << value.error().text();
    if (!value || !*value) return std::nullopt;
    return std::string((*value)->text());
  }

  void expect_own_entries_kept() {
    EXPECT_EQ(entry("session"), "the saved session");
    EXPECT_EQ(entry("master-key"), "k");
  }

  tervox::testing::ScratchDir dir;
  std::shared_ptr<platform::CredentialStore> store;
};

TEST_F(SecretProbeTest, WrittenEntryIsReadBackRemovedAndReported) {
  const fs::path report = dir.path / "probe.json";
  ASSERT_TRUE(run_secret_probe(report, true));
  const nlohmann::json written = read_report(report);
  const std::string key = written.at("probe_key").get<std::string>();
  // The prefix `__sync_repair_probe_` takes 20 characters, which leaves 32 that differ from key to
  // key.
  ASSERT_EQ(key.size(), 52u);
  EXPECT_TRUE(key.starts_with("__sync_repair_probe_"));
  EXPECT_EQ(read_text(report), "{\n  \"probe_key\": \"" + key + "\",\n  \"status\": \"WRITTEN\"\n}");
  EXPECT_EQ(entry(key), kLabel);

  // A second write finds the report and stores nothing.
  const auto again = run_secret_probe(report, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Probe report already exists");
  EXPECT_EQ(read_report(report), written);

  // Keys placed in the report meanwhile survive the read.
  nlohmann::json edited = written;
  edited["note"] = "kept";
  // Saved without indentation, while the text expected after the read is indented: the read writes
  // the whole report anew, keeps `note` and turns WRITTEN into PASS.
  write_text(report, edited.dump());
  ASSERT_TRUE(run_secret_probe(report, false));
  EXPECT_EQ(read_text(report), "{\n  \"note\": \"kept\",\n  \"probe_key\": \"" + key +
                                   "\",\n  \"status\": \"PASS\",\n  \"synthetic_credential_removed\": true\n}");
  EXPECT_EQ(entry(key), std::nullopt);
  expect_own_entries_kept();

  // The entry is gone: every further read fails alike and leaves the report.
  for (int i = 0; i < 2; ++i) {
    // The passing read removed the entry, so the first round fails for want of it; the second
    // shows that a failed read changes nothing for the next one.
    const auto lost = run_secret_probe(report, false);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().text(), "Credential was not preserved between EXE processes");
  }
  EXPECT_EQ(read_report(report)["status"], "PASS");
}

TEST_F(SecretProbeTest, AnEntryOfAnotherValueIsRemovedAndRefused) {
  const fs::path report = dir.path / "probe.json";
  ASSERT_TRUE(run_secret_probe(report, true));
  const std::string key = read_report(report).at("probe_key").get<std::string>();
  // The key stays as it was and just the value differs, so the prefix check passes and the
  // comparison of values is what refuses.
  ASSERT_TRUE(secrets::secret_set(*store, key, std::string_view("changed by hand")));
  const auto result = run_secret_probe(report, false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Credential was not preserved between EXE processes");
  EXPECT_EQ(entry(key), std::nullopt);
  // The failure reaches the caller as a result only: the report still says WRITTEN although the
  // entry is gone.
  EXPECT_EQ(read_report(report)["status"], "WRITTEN");
}

TEST_F(SecretProbeTest, ReportsThatNameNoProbeEntryTouchNothing) {
  const fs::path report = dir.path / "probe.json";
  // The first two name the application's own entries, which a read without the prefix check could
  // remove. The third is the 20-character prefix less its last underscore. The last two stop in
  // the parser: column 37 is the brace after the trailing comma, column 28 the closing quote of
  // the second `probe_key`.
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"probe_key":"session","status":"WRITTEN"})", "Invalid synthetic probe key"},
      {R"({"probe_key":"master-key"})", "Invalid synthetic probe key"},
      {R"({"probe_key":"__sync_repair_probe"})", "Invalid synthetic probe key"},
      {R"({"probe_key":7})", "Invalid synthetic probe key"},
      {R"({"status":"WRITTEN"})", "Invalid synthetic probe key"},
      {R"(["__sync_repair_probe_0123"])", "Invalid synthetic probe key"},
      {R"({"probe_key":"__sync_repair_probe_",})", "trailing comma at line 1 column 37"},
      {R"({"probe_key":"a","probe_key":"b"})", "duplicate field `probe_key` at line 1 column 28"},
  };
  for (const auto& c : cases) {
    write_text(report, c.text);
    const auto result = run_secret_probe(report, false);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().text(), c.error) << c.text;
    // A refused report stays byte for byte as it was, with no status or error written into it.
    EXPECT_EQ(read_text(report), c.text);
  }
  expect_own_entries_kept();

  // A key of exactly the prefix names a probe entry: it is read and removed.
  write_text(report, R"({"probe_key":"__sync_repair_probe_"})");
  ASSERT_TRUE(secrets::secret_set(*store, "__sync_repair_probe_", std::string_view(kLabel)));
  ASSERT_TRUE(run_secret_probe(report, false));
  EXPECT_EQ(entry("__sync_repair_probe_"), std::nullopt);

  // A read needs the report that a write must not find, so a missing one fails with the system's
  // own text.
  const auto missing = run_secret_probe(dir.path / "absent.json", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

TEST_F(SecretProbeTest, AWriteWhoseReportCannotBeWrittenKeepsItsEntry) {
  const auto result = run_secret_probe(dir.path / "missing" / "probe.json", true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "No such file or directory (os error 2)");
  // The tests learn a probe key from the report. With none written there is no key to look up
  // here, so the check covers the application's entries.
  expect_own_entries_kept();
}

}  // namespace
}  // namespace tervox::selftest::testing
