// The update through the real program, tervox-sync, installed in a temporary
// folder: its start-up hands a staged update over to the installer (the
// test program built as 0.7.8), which replaces it and starts the new
// version; and its own installer role refuses a plan whose program it is not.
// Runs in a desktop session of its own (the start-up opens the display first).

#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace tervox::updater {
namespace {

using namespace testing;

class RealProgramTest : public UpdateE2eTest {
 protected:
  void SetUp() override {
    installed_bytes_ = read_file(TERVOX_SYNC_EXE);
    UpdateE2eTest::SetUp();
  }
};

TEST_F(RealProgramTest, TheStartUpHandsAStagedUpdateOverToItsInstaller) {
  stage();
  const ProgramResult started = run_program(call(), 120s);
  EXPECT_EQ(started.exit_code, 0) << started.err;
  ASSERT_TRUE(eventually([&] { return log().find("started 0.7.8") != std::string::npos; })) << log();
  ASSERT_TRUE(eventually([&] { return !fs::exists(data_plan()); }));
  EXPECT_EQ(log(), "started 0.7.8\n");
  EXPECT_EQ(read_file(program()), update_bytes_);
  ASSERT_EQ(backups().size(), 1u);
  const fs::path backup = fs::canonical(program().parent_path()) / backups()[0];
  EXPECT_EQ(read_file(backup), installed_bytes_);
  EXPECT_EQ(result(), "{\"backup\":\"" + backup.string() + "\",\"status\":\"installed\",\"version\":\"0.7.8\"}");
}

TEST_F(RealProgramTest, ItsInstallerRoleRefusesAPlanForAnotherProgram) {
  stage();
  const ProgramResult installed = run_program(call({"--apply-update", data_plan().string()}), 120s);
  EXPECT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_EQ(result(), "{\"message\":\"" + std::string(kInstallerMismatchText) + "\",\"status\":\"error\"}");
  EXPECT_FALSE(fs::exists(data_plan()));
  EXPECT_EQ(read_file(program()), installed_bytes_);
  EXPECT_TRUE(backups().empty());
  EXPECT_EQ(log(), "") << "nothing started";
}

}  // namespace
}  // namespace tervox::updater
