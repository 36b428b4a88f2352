// The double's update channel: the published manifest byte for byte, the
// program as a blob reply, both open and both 404 until published.

#include <gtest/gtest.h>

#include <fstream>

#include "service_fixture.h"
#include "tervox/foundation/ids.h"

namespace tervox::fake_service {
namespace {

using UpdateChannelTest = testing::ServiceTest;

TEST_F(UpdateChannelTest, ServesWhatWasPublishedToAnyone) {
  EXPECT_EQ(get("/downloads/TERVOX-Sync-latest.json?t=1").status, 404);
  EXPECT_EQ(get("/downloads/TERVOX-Drive.exe").status, 404);

  const std::filesystem::path program = service->state_dir() / ("program-" + new_random_id());
  std::string bytes(300'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  std::ofstream(program, std::ios::binary) << bytes;
  const std::string manifest = "{\"version\":\"0.7.8\"}\n ";  // served as is, even when broken
  ASSERT_TRUE(service->publish_update(manifest, program));
  std::filesystem::remove(program);  // the double serves its own copy

  const auto listed = get("/downloads/TERVOX-Sync-latest.json?t=1765700000");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, manifest);
  EXPECT_EQ(listed.header("Content-Type"), "application/json");
  const auto whole = get("/downloads/TERVOX-Drive.exe?version=0.7.8");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  const auto part = get("/downloads/TERVOX-Drive.exe", {"Range: bytes=299990-"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(299'990));
  EXPECT_EQ(service->requests_to("GET", "/downloads/TERVOX-Drive.exe")[1].query_value("version"), "0.7.8");

  // A new manifest keeps the program.
  service->publish_update_manifest("[]");
  EXPECT_EQ(get("/downloads/TERVOX-Sync-latest.json").body, "[]");
  EXPECT_EQ(get("/downloads/TERVOX-Drive.exe").body, bytes);
}

}  // namespace
}  // namespace tervox::fake_service
