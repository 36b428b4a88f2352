// The built program's headless roles: exact bytes on standard error and the
// exit codes of the option table's rows. None of these needs a display; a
// desktop start without one shows which role was chosen by its failure.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tervox/entry/command_line.h"
#include "tervox/testing/child_process.h"
#include "tervox/testing/scratch_dir.h"

namespace tervox::entry {
namespace {

class ProgramTest : public ::testing::Test {
 protected:
  // The program with a home of its own, no display and a session bus that
  // leads nowhere, so no run can reach a desktop or a keyring.
  testing::ProgramResult run(std::vector<std::string> args) {
    testing::ProgramCall call;
    call.argv = {TERVOX_SYNC_EXE};
    call.argv.insert(call.argv.end(), args.begin(), args.end());
    call.env = {{"HOME", (scratch_.path / "home").string()},
                {"XDG_DATA_HOME", (scratch_.path / "data").string()},
                {"XDG_CACHE_HOME", (scratch_.path / "cache").string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tervox-no-bus"}};
    call.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    return testing::run_program(call);
  }
  std::string missing(std::string_view name) const { return (scratch_.path / name).string(); }

  testing::ScratchDir scratch_;
};

TEST_F(ProgramTest, SelfTestRowWithoutItsArgumentPrintsTheRowsLineAndExits1) {
  for (const SelfTestRow& row : kSelfTestRows) {
    const testing::ProgramResult result = run({std::string(row.option)});
    EXPECT_EQ(result.exit_code, 1) << row.option;
    EXPECT_EQ(result.err, std::string(row.failure_prefix) + std::string(row.missing_argument_text) + "\n")
        << row.option;
    EXPECT_EQ(result.out, "") << row.option;
  }
}

TEST_F(ProgramTest, SelfTestFailureIsOneLineAfterTheRowsWordsAndFurtherArgumentsAreIgnored) {
  // The configuration modes fail on a configuration file that does not exist
  // before they reach anything else.
  for (std::string_view option :
       {"--two-way-step", "--sync-live-pilot", "--baseline-live-test", "--backup-formats-check"}) {
    const SelfTestRow* row = nullptr;
    for (const SelfTestRow& r : kSelfTestRows)
      if (r.option == option) row = &r;
    ASSERT_NE(row, nullptr);
    const testing::ProgramResult alone = run({std::string(option), missing("no-config.json")});
    EXPECT_EQ(alone.exit_code, 1) << option;
    EXPECT_TRUE(alone.err.starts_with(row->failure_prefix)) << alone.err;
    EXPECT_GT(alone.err.size(), row->failure_prefix.size() + 1) << alone.err;
    ASSERT_FALSE(alone.err.empty());
    EXPECT_EQ(alone.err.find('\n'), alone.err.size() - 1) << alone.err;
    EXPECT_EQ(alone.out, "");

    const testing::ProgramResult extra = run({std::string(option), missing("no-config.json"), "a", "b", "c"});
    EXPECT_EQ(extra.exit_code, alone.exit_code);
    EXPECT_EQ(extra.err, alone.err);
    EXPECT_EQ(extra.out, alone.out);
  }
}

TEST_F(ProgramTest, ApplyUpdateEndsWithCode0WhatEverHappens) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"--apply-update"},
                                             {"--apply-update", missing("pending-update.json")},
                                             {"--apply-update", missing("pending-update.json"), "x", "y"}}) {
    const testing::ProgramResult result = run(args);
    EXPECT_EQ(result.exit_code, 0) << args.size();
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(run({"--apply-update"}).err, "");
}

TEST_F(ProgramTest, AnyOtherArgumentStartsTheDesktopWithoutAWordAboutIt) {
  // Without a display the desktop cannot start: its one failure line shows
  // that the desktop role was chosen and nothing was said of the argument.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{},
                                                                             {"--help"},
                                                                             {"--START-ALL"},
                                                                             {"--start-allx"},
                                                                             {"--two-way-stepx", "c.json"},
                                                                             {"--start-all"},
                                                                             {"--start-all", "relative.json"}}) {
    const testing::ProgramResult result = run(args);
    EXPECT_EQ(result.exit_code, 101) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(result.err, "Ошибка запуска Tervox Sync: cannot open the display (none)\n")
        << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace tervox::entry
