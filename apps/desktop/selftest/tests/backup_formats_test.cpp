// The backup formats check over roots seeded on the service double: plain
// files and encrypted containers made with the account's Master Key.

#include <gtest/gtest.h>

#include "backup_seed.h"
#include "mode_fixture.h"
#include "tervox/selftest/modes.h"

namespace tervox::selftest::testing {
namespace {

class BackupFormatsTest : public ModeTest {
 protected:
  // Seeding uses the service, account and folder that come from ModeTest, so a fatal failure in
  // the base SetUp returns before it.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ModeTest::SetUp());
    seed_backup_roots(*service, account, dir.path / "seed");
  }

  // Selects only sync-native-a; tests that need other roots or a faulty value overwrite single
  // keys of the result.
  nlohmann::json check_config(const fs::path& output) const {
    return {
        {"email", kEmail}, {"password", kPassword}, {"output_dir", output.string()}, {"root_names", {"sync-native-a"}}};
  }
};

TEST_F(BackupFormatsTest, BothFormatsOfTheSelectedRootMatchTheManifest) {
  const fs::path output = dir.path / "out";
  const ModeResult result = run_backup_formats_check(config_file("check.json", check_config(output)));
  ASSERT_TRUE(result) << result.error();

  // Four items under sync-native-a (three plain, one encrypted), none of
  // sync-native-ab.
  const nlohmann::json expected = {
      {"environment", "native full backup functions / selected test endpoint"},
      {"status", "PASS"},
      {"tests",
       {{{"format", "decrypted files + plain files"}, {"status", "PASS"}, {"verified_files", 4}},
        {{"format", "original encrypted containers + plain files"}, {"status", "PASS"}, {"verified_files", 4}}}}};
  // Compared as text, so the two-space indent and the key order are checked along with the values.
  EXPECT_EQ(read_text(output / "report.json"), expected.dump(2));

  EXPECT_EQ(read_text(output / "decrypted" / "Данные" / "Расшифрованные" / "sync-native-a" / "vault.txt"),
            kVaultContent);
  const fs::path container =
      output / "containers" / "Данные" / "Шифрованные контейнеры" / "sync-native-a" / "vault.txt.tervox";
  ASSERT_TRUE(fs::exists(container));
  // The container must not hold the plain bytes; otherwise the containers format would have
  // written a decrypted file under the container's name.
  EXPECT_NE(read_text(container), kVaultContent);
  EXPECT_EQ(read_text(output / "containers" / "Данные" / "Без шифрования" / "sync-native-a" / "sub" / "b.txt"),
            "bravo");
  // This root's name begins with the selected one, so its folder would appear if roots were
  // matched by prefix and not by the whole name.
  EXPECT_FALSE(fs::exists(output / "decrypted" / "Данные" / "Без шифрования" / "sync-native-ab"));
  // The working file for decoding must be gone once the run has ended.
  EXPECT_FALSE(fs::exists(output / "verify-decoded.part"));
}

TEST_F(BackupFormatsTest, RawOnlyRunsTheContainersFormatAlone) {
  const fs::path output = dir.path / "out";
  nlohmann::json config = check_config(output);
  config["raw_only"] = true;
  config["root_names"] = nlohmann::json::array();  // every root
  ASSERT_TRUE(run_backup_formats_check(config_file("check.json", config)));
  const nlohmann::json report = read_report(output / "report.json");
  ASSERT_EQ(report["tests"].size(), 1u);
  EXPECT_EQ(report["tests"][0]["format"], "original encrypted containers + plain files");
  // The four items of sync-native-a and the single other.txt of sync-native-ab.
  EXPECT_EQ(report["tests"][0]["verified_files"], 5);  // sync-native-ab too
  EXPECT_FALSE(fs::exists(output / "decrypted"));
}

// The decrypted format runs first and succeeds; the containers format then meets a plain file
// where its folder should go. The report must keep the finished entry beside the error, and the
// run must return that same error text.
TEST_F(BackupFormatsTest, AFailingSecondFormatLeavesTheFirstEntry) {
  const fs::path output = dir.path / "out";
  fs::create_directories(output);
  write_text(output / "containers", "a file where the format folder goes");
  const ModeResult result = run_backup_formats_check(config_file("check.json", check_config(output)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Not a directory (os error 20)");
  const nlohmann::json report = read_report(output / "report.json");
  EXPECT_EQ(report["status"], "FAIL");
  EXPECT_EQ(report["error"], "Not a directory (os error 20)");
  ASSERT_EQ(report["tests"].size(), 1u);
  EXPECT_EQ(report["tests"][0]["format"], "decrypted files + plain files");
}

TEST_F(BackupFormatsTest, GuardsRunBeforeAnythingIsSent) {
  const fs::path output = dir.path / "out";
  // Each case replaces one key of a valid configuration. `folder_made` records where its guard
  // stands: the account and root name checks come before the output folder is created, the
  // endpoint check after it.
  const struct {
    std::string_view key;
    nlohmann::json value;
    std::string_view error;
    bool folder_made;
  } cases[] = {
      {"email", "sync-pilot-one@tervox.tes", "Only the dedicated synthetic account is allowed", false},
      {"root_names", {"sync-native-a", "Projects"}, "Only synthetic backup roots are allowed", false},
      {"root_names", {"sync-two-clients"}, "Only synthetic backup roots are allowed", false},
      {"api_base", "http://127.0.0.1:18987", "Only production or isolated test tunnel allowed", true},
      {"api_base", "https://drive.tervox.app", "Only production or isolated test tunnel allowed", true},
  };
  for (const auto& c : cases) {
    // Without this, the folder left by one endpoint case would still be there for the next and
    // `folder_made` would prove nothing.
    fs::remove_all(output);
    nlohmann::json config = check_config(output);
    config[std::string(c.key)] = c.value;
    const ModeResult result = run_backup_formats_check(config_file("check.json", config));
    ASSERT_FALSE(result) << c.key;
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_EQ(fs::exists(output), c.folder_made) << c.key;
    EXPECT_FALSE(fs::exists(output / "report.json"));
  }
  // Asked once after the loop, so it covers all five cases: none of them got as far as a sign-in.
  EXPECT_TRUE(service->requests().empty());
}

}  // namespace
}  // namespace tervox::selftest::testing
