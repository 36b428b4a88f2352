// The self-test frame: configuration records, guards and reports.

#include "tervox/selftest/frame.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tervox/testing/scratch_dir.h"

namespace tervox::selftest {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// Pins down how a configuration is read, which accounts, endpoints, roots and paths are accepted,
// and the exact bytes of a report. Configuration cases go through a real file in a scratch folder,
// guard cases are direct calls, and report cases build one JSON value and compare the text made
// from it. Expected texts are literal, so a changed key order, column or message fails. read_text
// reads in binary and gives an empty string for a file that cannot be opened, which then fails the
// comparison it is used in.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The temporary stream closes at the end of the statement, so the file is complete before the next
// call opens it.
void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

class ConfigTest : public ::testing::Test {
 protected:
  std::expected<Config, SelftestError> read(std::string_view text) {
    const fs::path path = dir.path / "config.json";
    std::ofstream(path, std::ios::binary) << text;
    return read_config<Config>(path);
  }
  tervox::testing::ScratchDir dir;
};

TEST_F(ConfigTest, AcceptsTheObjectAndArrayFormsWithDefaults) {
  auto minimal = read(R"({"output_dir":"/o","password":"p","email":"e","unknown":[1,{"x":2}]})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->email, "e");
  EXPECT_EQ(minimal->password, "p");
  EXPECT_EQ(minimal->output_dir, "/o");
  EXPECT_TRUE(minimal->root_names.empty());
  EXPECT_FALSE(minimal->raw_only);
  EXPECT_FALSE(minimal->api_base);

  auto null_base = read(R"({"email":"e","password":"p","output_dir":"/o","api_base":null})");
  ASSERT_TRUE(null_base);
  EXPECT_FALSE(null_base->api_base);

  // The array form is positional: email, password, output_dir, then root_names, raw_only and
  // api_base. The last three may be left off, and whitespace after the closing bracket, here CR
  // LF, tab and space, is accepted.
  auto array = read("[\"e\", \"p\", \"/o\"]\r\n\t ");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->output_dir, "/o");

  auto five = read(R"(["e","p","/o",[],true])");
  ASSERT_TRUE(five) << five.error();
  EXPECT_FALSE(five->api_base);

  auto full = read(R"(["e","p","/o",["sync-native-a"],true,"http://127.0.0.1:18986"])");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->root_names, std::vector<std::string>{"sync-native-a"});
  EXPECT_TRUE(full->raw_only);
  EXPECT_EQ(full->api_base, "http://127.0.0.1:18986");
}

// Columns count from 1 and point at the last character read. In the first case the second email
// key fills columns 29 to 35, so the duplicate is reported at 35; the wrong raw_only string fills
// 58 to 73, giving 73.
TEST_F(ConfigTest, RefusalsNameKeysAndPositionsButNeverQuoteTheFile) {
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"email":"e","password":"p","email":"f","output_dir":"/o"})", "duplicate field `email` at line 1 column 35"},
      {R"({"email":"e","output_dir":"/o"})", "missing field `password` at line 1 column 31"},
      {R"(["e","p"])", "invalid length 2, expected struct Config with 6 elements at line 1 column 9"},
      {R"({"email":"e","password":"p","output_dir":"/o"} x)", "trailing characters at line 1 column 48"},
      // A value of the wrong type would be quoted by the reader: told by its position only.
      {R"({"email":"e","password":"p","output_dir":"/o","raw_only":"hunter2-secret"})",
       "invalid configuration at line 1 column 73"},
      {R"(["e","p","/o","hunter2-secret"])", "invalid configuration at line 1 column 30"},
      {R"("hunter2-secret")", "invalid configuration at line 1 column 16"},
      {R"({"email":"e","password":hunter2-secret,"output_dir":"/o"})", "invalid configuration at line 1 column 25"},
      {R"({"email":"e","password":"p","output_dir":"/o","raw_only":1})", "invalid configuration at line 1 column 58"},
  };
  for (const auto& c : cases) {
    auto config = read(c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().text(), c.error) << c.text;
    EXPECT_EQ(config.error().text().find("hunter2"), std::string::npos);
  }
  auto missing = read_config<Config>(dir.path / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

TEST(GuardTest, SyntheticAccountByPrefixAndReservedDomain) {
  const struct {
    std::string_view email;
    bool accepted;
  } cases[] = {
      {"sync-pilot-@tervox.test", true},  // the shortest: prefix and suffix meet
      {"sync-pilot-run7@tervox.test", true},
      {"Sync-pilot-run7@tervox.test", false},
      {"sync-pilot-run7@tervox.tesT", false},
      {"sync-pilot-run7@example.org", false},
      {"sync-pilot-run7@sub.tervox.test", false},
      {"sync-pilot-run7tervox.test", false},
      {"sync-pilot-", false},
      {"sync-pilot", false},
      {"", false},
      {"sync-pilot-tervox.test", false},  // the suffix would overlap the prefix
      {"xsync-pilot-@tervox.test", false},
      // Another address in front of the reserved domain.
      {"sync-pilot-x@evil.com\0@tervox.test"sv, false},
      {"sync-pilot-x@evil.com@tervox.test", false},
      {"sync-pilot-x@@tervox.test", false},
      {"sync-pilot-@tervox.test@tervox.test", false},
      // NUL and control characters anywhere.
      {"sync-pilot-x\0@tervox.test"sv, false},
      {"sync-pilot-x@tervox.test\0"sv, false},
      {"sync-pilot-x\n@tervox.test", false},
      {"sync-pilot-x\r\n@tervox.test", false},
      {"sync-pilot-x\t@tervox.test", false},
      {"sync-pilot-x\x7f@tervox.test", false},
      {"sync-pilot-x@tervox.test\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_synthetic_account(c.email, "tervox.test"), c.accepted) << c.email;
}

// The form without a domain argument looks at the variable on each call: the same address is
// refused while other.place is set and accepted again once it is removed.
TEST(GuardTest, SyntheticAccountUsesTheDomainSetting) {
  ASSERT_EQ(::setenv("TERVOX_SELFTEST_DOMAIN", "other.place", 1), 0);
  EXPECT_TRUE(is_synthetic_account("sync-pilot-a@other.place"));
  EXPECT_FALSE(is_synthetic_account("sync-pilot-a@tervox.test"));
  ASSERT_EQ(::unsetenv("TERVOX_SELFTEST_DOMAIN"), 0);
  EXPECT_TRUE(is_synthetic_account("sync-pilot-a@tervox.test"));
}

TEST(GuardTest, EndpointIsExactlyProductionOrTheTunnel) {
  const std::string_view production = "https://drive.tervox.app";
  const struct {
    std::string_view base;
    bool accepted;
  } cases[] = {
      {"https://drive.tervox.app", true},
      {"http://127.0.0.1:18986", true},
      {"https://drive.tervox.app/", false},
      {"https://DRIVE.tervox.app", false},
      {"http://127.0.0.1:18986/", false},
      {"http://127.0.0.1:18987", false},
      {"http://localhost:18986", false},
      {"https://127.0.0.1:18986", false},
      {"http://127.0.0.1:18986/api", false},
      {"http://[::1]:18986", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_endpoint(c.base, production), c.accepted) << c.base;
}

// The closing hyphen is part of the prefix, so sync-two-clients is refused, while a bare prefix
// with nothing after it passes.
TEST(GuardTest, BackupRootsCarryASyntheticPrefix) {
  EXPECT_TRUE(is_synthetic_backup_root("sync-native-"));
  EXPECT_TRUE(is_synthetic_backup_root("sync-native-plain-1"));
  EXPECT_TRUE(is_synthetic_backup_root("sync-two-clients-"));
  EXPECT_FALSE(is_synthetic_backup_root("sync-two-clients"));
  EXPECT_FALSE(is_synthetic_backup_root("Sync-native-a"));
  EXPECT_FALSE(is_synthetic_backup_root("Projects"));
  EXPECT_FALSE(is_synthetic_backup_root(""));
}

// Paths are judged part by part between slashes. A part that is empty, . or .. is refused even
// when the result would stay inside, as with a/.., while dots within a longer name such as ..a are
// fine.
TEST(GuardTest, RelativePathsThatStayInsideTheFolder) {
  for (std::string_view path : {"a.txt", "a/b.txt", "a/.hidden", "..a", "a..", "a b/c"}) {
    EXPECT_TRUE(is_safe_relative_path(path)) << path;
  }
  for (std::string_view path :
       {"", "/etc/passwd", ".", "..", "../x", "a/../../x", "a/..", "./a", "a/./b", "a//b", "a/", "a\\b", "..\\x"}) {
    EXPECT_FALSE(is_safe_relative_path(path)) << path;
  }
  EXPECT_FALSE(is_safe_relative_path(std::string_view("a\0b", 3)));
}

TEST(ReportTest, KeysInByteOrderPrettyWithoutFinalLineFeed) {
  nlohmann::json report = new_test_report("env");
  report["error"] = "Ошибка";
  report["Zeta"] = 1;
  EXPECT_EQ(report_text(report),
            "{\n  \"Zeta\": 1,\n  \"environment\": \"env\",\n  \"error\": \"Ошибка\",\n  \"status\": \"RUNNING\",\n"
            "  \"tests\": []\n}");
  // A plain dump throws on the invalid byte FF. Here it becomes U+FFFD, bytes EF BF BD, so a badly
  // encoded error text cannot prevent the report.
  nlohmann::json bad = {{"error", std::string("bad \xff byte")}};
  EXPECT_EQ(report_text(bad), "{\n  \"error\": \"bad \xEF\xBF\xBD byte\"\n}");
}

TEST(ReportTest, EachPassIsWrittenAndAFailedWriteKeepsTheEntry) {
  tervox::testing::ScratchDir dir;
  nlohmann::json report = new_test_report("env");
  const fs::path path = dir.path / "report.json";
  // The file is rewritten at each pass, so a run cut short leaves the steps passed so far under
  // RUNNING.
  ASSERT_TRUE(record_test_pass(report, path, "one"));
  EXPECT_EQ(
      read_text(path),
      "{\n  \"environment\": \"env\",\n  \"status\": \"RUNNING\",\n  \"tests\": [\n    {\n      \"name\": \"one\",\n"
      "      \"status\": \"PASS\"\n    }\n  ]\n}");

  // The parent folder does not exist, so the write fails. The entry stays in the report value all
  // the same, which is why two are counted below.
  const auto failed = record_test_pass(report, dir.path / "missing" / "report.json", "two");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "No such file or directory (os error 2)");
  EXPECT_EQ(report["tests"].size(), 2u);

  // The value returned tells whether the report was written, not whether the run passed: a failed
  // run goes in and success comes out.
  ASSERT_TRUE(finish_test_report(report, path, std::unexpected(std::string("step failed"))));
  const std::string text = read_text(path);
  EXPECT_NE(text.find("\"error\": \"step failed\",\n  \"status\": \"FAIL\""), std::string::npos) << text;
}

TEST(ReportTest, ALinkAtTheReportsNameIsReplacedNeverFollowed) {
  tervox::testing::ScratchDir dir;
  const fs::path victim = dir.path / "victim.txt";
  write_text(victim, "someone else's file");
  const fs::path path = dir.path / "report.json";
  // Opening this path for writing would follow the link and overwrite the victim, so the report
  // has to take the place of the link itself.
  fs::create_symlink(victim, path);
  ASSERT_TRUE(write_report(path, new_test_report("env")));
  EXPECT_EQ(read_text(victim), "someone else's file");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(read_text(path), report_text(new_test_report("env")));
}

}  // namespace
}  // namespace tervox::selftest
