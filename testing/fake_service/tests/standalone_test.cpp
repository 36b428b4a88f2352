// The standalone tervox-fake-service executable: it serves on the ports it
// was given, announces its URLs and CA file, and ends cleanly on SIGTERM.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "curl_client.h"

extern char** environ;

namespace tervox::fake_service {
namespace {

TEST(StandaloneService, ServesUntilSigterm) {
  const auto dir = std::filesystem::temp_directory_path() / ("tervox-fake-service-exe-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string dir_text = dir.string();
  const char* argv[] = {TERVOX_FAKE_SERVICE_EXE, "--state-dir", dir_text.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // Three lines: "https_url URL", "http_url URL", "ca_file PATH".
  std::map<std::string, std::string> announced;
  FILE* lines = ::fdopen(out[0], "r");
  char buf[512];
  while (announced.size() < 3 && std::fgets(buf, sizeof buf, lines) != nullptr) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    const auto space = line.find(' ');
    if (space != std::string::npos) announced[line.substr(0, space)] = line.substr(space + 1);
  }
  ASSERT_EQ(announced.size(), 3u);
  EXPECT_EQ(announced["ca_file"], (dir / "ca.pem").string());

  testing::CurlRequest request;
  request.url = announced["https_url"] + "/api/v1/drive/capabilities";
  request.ca_file = announced["ca_file"];
  EXPECT_EQ(testing::perform(request).status, 401);  // served, and no session given

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::fclose(lines);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tervox::fake_service
