// A command that meets a failure the system reports answers the system's own
// message followed by its code, "… (os error N)", where its own text puts the
// failure; the folder's path is not part of it.
//
// A refused read must really be refused, so the calls run as an unprivileged
// user (root reads every folder): in a child process that starts its own
// double when the tests run as root.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "command_fixture.h"
#include "tervox/testing/child_process.h"

namespace tervox::commands::testing {
namespace {

namespace fs = std::filesystem;

struct SystemErrorCase {
  const char* what;
  // Makes the job's folder fail as the case says.
  std::function<void(const fs::path& folder)> spoil;
  const char* command;
  const char* answer;
};

void system_error_scenario() {
  auto started = fake_service::FakeService::start();
  ASSERT_TRUE(started) << started.error().text();
  Installation inst(**started);

  const auto removed = [](const fs::path& folder) { fs::remove_all(folder); };
  const auto locked = [](const fs::path& folder) { fs::permissions(folder, fs::perms::none); };
  const SystemErrorCase cases[] = {
      {"a removed folder, listed", removed, "folder_children", "No such file or directory (os error 2)"},
      {"a removed folder, scanned", removed, "scan_sync_job",
       "Исходная папка недоступна: No such file or directory (os error 2)"},
      {"an unreadable folder, listed", locked, "folder_children", "Permission denied (os error 13)"},
      {"an unreadable folder, scanned", locked, "scan_sync_job",
       "Исходная папка недоступна: Permission denied (os error 13)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "job" + std::to_string(++n);
    const fs::path folder = inst.add_job(id);
    c.spoil(folder);
    const std::string args = R"({"jobId":")" + id + R"(","relativePath":""})";
    EXPECT_EQ(inst.refused(c.command, args), c.answer);
  }
}

TEST(SystemErrorTexts, AMissingOrUnreadableFolderAnswersTheSystemsMessageAndCode) {
  EXPECT_TRUE(tervox::testing::run_unprivileged([] {
    system_error_scenario();
    return !::testing::Test::HasFailure();
  }));
}

}  // namespace
}  // namespace tervox::commands::testing
