// The update channel under hostile answers, through the installed test
// program's update command: a manifest or program redirected off https, a
// body that drips for ever, and versions that one step reads otherwise than
// another. Nothing that fails is staged; a version written with a leading
// zero is the same version at every step.

#include <gtest/gtest.h>

#include <algorithm>

#include "e2e_fixture.h"
#include "tervox/fake_service/fault.h"

namespace tervox::updater {
namespace {

using namespace testing;
using fake_service::Fault;

class ChannelE2eTest : public UpdateE2eTest {
 protected:
  // The installed program with its update command run once.
  ProgramCall updating() const {
    ProgramCall app = call();
    app.env["TERVOX_TEST_RUN_UPDATE"] = "1";
    return app;
  }

  // The update command failed with a text that starts with `prefix`, and
  // nothing was staged, installed or recorded.
  void expect_refused(const ProgramResult& ended, std::string_view prefix, std::string_view version) {
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    const std::string lines = log();
    const std::string expected_start = "started 0.7.7\nupdate failed: " + std::string(prefix);
    EXPECT_EQ(lines.substr(0, expected_start.size()), expected_start) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
    EXPECT_FALSE(fs::exists(data_plan()));
    EXPECT_FALSE(fs::exists(staged_program_path(data_updates(), version)));
    EXPECT_FALSE(fs::exists(data_updates() / kResultFileName));
    EXPECT_TRUE(read_file(program()) == installed_bytes_) << "the installed program unchanged";
    EXPECT_TRUE(backups().empty());
  }
};

// A redirect of the manifest or of the program to plain http is refused,
// though the double serves both there too.
TEST_F(ChannelE2eTest, ARedirectOffHttpsIsRefused) {
  const struct {
    std::string_view path;
    std::string_view prefix;
  } cases[] = {
      {kManifestPath, "Проверка обновления: "},
      {kProgramPath, "Скачивание обновления: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fs::remove(log_path());
    service_->clear_faults();
    service_->inject("GET", std::string(c.path), Fault::redirect(service_->http_url() + std::string(c.path)));
    expect_refused(run_program(updating(), 120s), c.prefix, kUpdate);
  }
}

// A manifest or program that drips one byte at a time keeps the stall limit
// from ever firing; the bound on the whole request ends it (shortened here
// to 10 s, against a drip that would last a minute for the manifest and
// days for the program).
TEST_F(ChannelE2eTest, ABodyThatDripsForEverEndsAtTheRequestBound) {
  ProgramCall app = updating();
  app.env["TERVOX_TEST_UPDATE_REQUEST_LIMIT_MS"] = "10000";
  for (const std::string_view path : {kManifestPath, kProgramPath}) {
    SCOPED_TRACE(path);
    fs::remove(log_path());
    service_->clear_faults();
    service_->inject("GET", std::string(path), Fault().slow_body(1, 200ms).forever());
    expect_refused(run_program(app, 300s), "", kUpdate);
  }
}

// A version of a length no version has is refused before anything uses it.
TEST_F(ChannelE2eTest, AVersionOfUnboundedLengthIsRefused) {
  const std::string long_version = std::string(9996, '0') + "1.0.0";
  publish(long_version, update_bytes_);
  const ProgramResult ended = run_program(updating(), 120s);
  expect_refused(ended, kBadVersionText, "1.0.0");
  EXPECT_EQ(log(), "started 0.7.7\nupdate failed: " + std::string(kBadVersionText) + "\n");
}

// "0.7.08" is 0.7.8 at every step: staged as newer, installed by the 0.7.8
// program, and not newer than it once it runs.
TEST_F(ChannelE2eTest, AVersionWithALeadingZeroIsTheSameVersionAtEveryStep) {
  manifest_ = publish("0.7.08", update_bytes_);
  const ProgramResult ended = run_program(updating(), 120s);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  ASSERT_TRUE(eventually([&] { return log().find("update current 0.7.8") != std::string::npos; })) << log();
  ASSERT_TRUE(eventually([&] { return !fs::exists(data_plan()) && fs::exists(data_updates() / kResultFileName); }));
  EXPECT_EQ(log(), "started 0.7.7\nupdate pending 0.7.08\nexit 0\nstarted 0.7.8\nupdate current 0.7.8\n");
  EXPECT_TRUE(read_file(program()) == update_bytes_) << "the update installed";
  EXPECT_TRUE(result().ends_with("\"status\":\"installed\",\"version\":\"0.7.08\"}")) << result();
}

}  // namespace
}  // namespace tervox::updater
