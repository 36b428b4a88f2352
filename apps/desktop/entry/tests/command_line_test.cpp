// The option table and the status-file rule, as pure functions.

#include "tervox/entry/command_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tervox/testing/scratch_dir.h"

namespace tervox::entry {
namespace {

// Puts a program name in front, so the lists in these tests begin at argument 1:
// role_of({"--apply-update"}) passes two arguments on. The views need to live only for the call,
// because the returned role holds its own path copies; a temporary string in the caller's
// expression is enough.
Role role_of(std::vector<std::string_view> args) {
  args.insert(args.begin(), "tervox-sync");
  return choose_role(args);
}

// Each near miss rules out a looser comparison: "--start-allx" a prefix match, "--start-al" an
// abbreviation, "--START-ALL" one that ignores case, and "--sync-live-pilot " with its trailing
// space one that trims.
TEST(CommandLine, ArgumentsThatAreNoOptionStartTheDesktopWithoutStartAll) {
  for (std::vector<std::string_view> args : std::vector<std::vector<std::string_view>>{{},
                                                                                       {"--help"},
                                                                                       {"--START-ALL"},
                                                                                       {"--start-allx"},
                                                                                       {"--start-al"},
                                                                                       {"--Two-way-step", "c.json"},
                                                                                       {"--sync-live-pilot "},
                                                                                       {""},
                                                                                       {"-"}}) {
    // role_of changes its own copy of the list, so args[0] is still the option here; the empty
    // list has no element to print.
    EXPECT_EQ(role_of(args), Role(DesktopRole{})) << (args.empty() ? "(none)" : args[0]);
  }
  EXPECT_EQ(choose_role(std::vector<std::string_view>{}), Role(DesktopRole{}));  // not even a program name
}

// Rows are paired with this list by index, so a row added to or moved in the table needs the same
// change here.
TEST(CommandLine, EveryRowChoosesItsRoleAndTakesOnlyTheSecondArgument) {
  // The options and the lengths the table gives them, in its order.
  const std::vector<std::pair<std::string_view, std::size_t>> lengths = {
      {"--two-way-step", 14},           {"--sync-live-pilot", 17},           {"--baseline-live-test", 20},
      {"--backup-formats-check", 22},   {"--secret-probe-write", 20},        {"--secret-probe-read", 19},
      {"--web-history-fixture", 21},    {"--verify-web-history", 20},        {"--start-current-baseline", 24},
      {"--verify-current-profile", 24}, {"--diagnose-projects-manifest", 28}};
  // This has to stop the test on a mismatch, since the loop below indexes the table by the length
  // of this list and would read past the end of a shorter table.
  ASSERT_EQ(std::size(kSelfTestRows), lengths.size());
  EXPECT_EQ(kStartAllOption.size(), 11u);
  EXPECT_EQ(kApplyUpdateOption.size(), 14u);
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // Must be a reference to the table's own element: SelfTestRole compares the row by address, so
    // a copy with equal texts would not match.
    const SelfTestRow& row = kSelfTestRows[i];
    EXPECT_EQ(row.option, lengths[i].first);
    EXPECT_EQ(row.option.size(), lengths[i].second);
    EXPECT_EQ(role_of({row.option}), Role(SelfTestRole{&row, std::nullopt}));
    EXPECT_EQ(role_of({row.option, "/cfg.json", "second", "third", "fourth"}),
              Role(SelfTestRole{&row, std::filesystem::path("/cfg.json")}));
  }
  EXPECT_EQ(role_of({"--apply-update"}), Role(ApplyUpdateRole{}));
  EXPECT_EQ(role_of({"--apply-update", "/p/plan.json"}), Role(ApplyUpdateRole{"/p/plan.json", std::nullopt}));
  // The installer is the one role that reads argument 3; "y" is argument 4 and is dropped.
  EXPECT_EQ(role_of({"--apply-update", "/p/plan.json", "/opt/x", "y"}),
            Role(ApplyUpdateRole{"/p/plan.json", "/opt/x"}));
}

TEST(CommandLine, RowsKeepTheirOwnTexts) {
  // The return type is a reference, so an unknown option records a failure and yields the first
  // row, which lets the remaining checks run.
  auto row = [](std::string_view option) -> const SelfTestRow& {
    for (const SelfTestRow& r : kSelfTestRows)
      if (r.option == option) return r;
    ADD_FAILURE() << option;
    return kSelfTestRows[0];
  };
  EXPECT_EQ(row("--sync-live-pilot").missing_argument_text, "Config file required");
  EXPECT_EQ(row("--sync-live-pilot").failure_prefix, "Native live pilot failed: ");
  EXPECT_EQ(row("--two-way-step").missing_argument_text, "Config required");
  EXPECT_EQ(row("--two-way-step").failure_prefix, "Two-way native check failed: ");
  // These pairs are compared with each other, so their shared wording may change as long as both
  // rows change together.
  EXPECT_EQ(row("--verify-web-history").failure_prefix, row("--web-history-fixture").failure_prefix);
  EXPECT_EQ(row("--secret-probe-read").failure_prefix, row("--secret-probe-write").failure_prefix);
  EXPECT_EQ(row("--diagnose-projects-manifest").failure_prefix, "Manifest diagnostic: ");
  EXPECT_EQ(row("--verify-current-profile").missing_argument_text, "Report path required");
}

TEST(CommandLine, StatusFileRule) {
  const testing::ScratchDir scratch;
  const std::string dir = scratch.path.string();
  // The folder and the link to it must exist before the cases run, because the rule looks up the
  // parent. No status.json is created anywhere, which shows that the file itself need not exist.
  std::filesystem::create_directories(scratch.path / "sub");
  std::ofstream(scratch.path / "file.txt") << "x";
  std::filesystem::create_symlink(scratch.path / "sub", scratch.path / "link");

  struct Case {
    std::string argument;
    std::optional<std::string> status_file;
  };
  // The name cases turn on the last dot. In "a.b.json" it is at index 3 and "json" follows, so the
  // path is accepted; in "..json" it is at index 1, which is not the first character, so that
  // passes too. In ".json" it is at index 0 and the path is refused, and "status." leaves an empty
  // extension.
  const Case cases[] = {
      {dir + "/status.json", dir + "/status.json"},
      {dir + "/sub/status.json", dir + "/sub/status.json"},
      {dir + "/link/status.json", dir + "/link/status.json"},  // the parent through a link
      {dir + "/a.b.json", dir + "/a.b.json"},
      {dir + "/..json", dir + "/..json"},             // stem "."
      {dir + "/status.json/", dir + "/status.json"},  // the final name is "status.json"
      {"status.json", std::nullopt},                  // relative
      {"./status.json", std::nullopt},
      {dir + "/status.JSON", std::nullopt},  // the extension is case-sensitive
      {dir + "/status.jsonl", std::nullopt},
      {dir + "/status.txt", std::nullopt},
      {dir + "/status", std::nullopt},
      {dir + "/.json", std::nullopt},  // only a dot name: no extension
      {dir + "/status.", std::nullopt},
      {dir + "/missing/status.json", std::nullopt},   // no such folder
      {dir + "/file.txt/status.json", std::nullopt},  // the parent is a file
      {dir + "/sub/..", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = status_file_of(c.argument);
    // Compared as text, so a trailing "/" left on the result would show as a difference.
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.status_file) << c.argument;
  }

  // A refused path still starts everything, only without the file.
  EXPECT_EQ(role_of({"--start-all", "status.json"}), Role(DesktopRole{{std::nullopt, true}}));
  // The inner braces give the status file first and start_all second. The expected role equals the
  // one for the refused relative path, so a caller cannot tell a missing argument from a refused
  // one.
  EXPECT_EQ(role_of({"--start-all"}), Role(DesktopRole{{std::nullopt, true}}));
  // Argument 3 has no meaning for this option, so "extra" leaves the role unchanged.
  EXPECT_EQ(role_of({"--start-all", dir + "/status.json", "extra"}),
            Role(DesktopRole{{std::filesystem::path(dir + "/status.json"), true}}));
}

}  // namespace
}  // namespace tervox::entry
