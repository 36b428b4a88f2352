// The standalone tervox-fake-service executable: it serves on the ports it
// was given, announces its URLs, CA file and storage folder, writes its port
// into its state folder, seeds the demo account, and ends cleanly on SIGTERM.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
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

  // "https_url URL", "http_url URL", "ca_file PATH", "storage_dir PATH",
  // "demo_email EMAIL".
  std::map<std::string, std::string> announced;
  FILE* lines = ::fdopen(out[0], "r");
  char buf[512];
  while (announced.size() < 5 && std::fgets(buf, sizeof buf, lines) != nullptr) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    const auto space = line.find(' ');
    if (space != std::string::npos) announced[line.substr(0, space)] = line.substr(space + 1);
  }
  ASSERT_EQ(announced.size(), 5u);
  EXPECT_EQ(announced["ca_file"], (dir / "ca.pem").string());
  EXPECT_EQ(announced["storage_dir"], (dir / "storage").string());
  EXPECT_EQ(announced["demo_email"], "demo@tervox.test");
  std::ifstream port_file(dir / "https_port");
  std::string port;
  std::getline(port_file, port);
  EXPECT_EQ(announced["https_url"], "https://127.0.0.1:" + port);

  testing::CurlRequest request;
  request.url = announced["https_url"] + "/api/v1/drive/capabilities";
  request.ca_file = announced["ca_file"];
  EXPECT_EQ(testing::perform(request).status, 401);  // served, and no session given

  // The demo account signs in with its password alone.
  testing::CurlRequest login;
  login.method = "POST";
  login.url = announced["https_url"] + "/api/v1/auth/login";
  login.ca_file = announced["ca_file"];
  login.headers = {"Content-Type: application/json"};
  login.body = R"({"email":"demo@tervox.test","password":"demo-password"})";
  const testing::CurlReply signed_in = testing::perform(login);
  EXPECT_EQ(signed_in.status, 200) << signed_in.body;
  EXPECT_NE(signed_in.body.find("\"requires_2fa\":false"), std::string::npos) << signed_in.body;
  login.body = R"({"email":"demo@tervox.test","password":"wrong"})";
  EXPECT_EQ(testing::perform(login).status, 401);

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
