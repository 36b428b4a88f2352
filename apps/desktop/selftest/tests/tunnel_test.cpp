// The isolated test tunnel: the modes that take an endpoint, pointed at the
// service double's plain-HTTP listener on 127.0.0.1:18986. The tests of this
// program hold one lock of the test run, as they all need that port.

#include <gtest/gtest.h>

#include "backup_seed.h"
#include "mode_fixture.h"
#include "tervox/selftest/frame.h"
#include "tervox/selftest/modes.h"

namespace tervox::selftest::testing {
namespace {

// Each test puts `kTestTunnelBase` into its config as `api_base`, runs one mode against the
// double, and then checks the scheme of what the double received.
class TunnelTest : public ModeTest {
 protected:
  void SetUp() override {
    fake_service::Options options;
    // The port has to be in the options before the service starts, since the tunnel address is
    // fixed and cannot follow a port chosen later.
    options.http_port = 18986;
    ASSERT_NO_FATAL_FAILURE(start_service(std::move(options)));
    // Stops the test here if listener and constant differ, before a mode fails with a less telling
    // error.
    ASSERT_EQ(service->http_url(), kTestTunnelBase);
  }

  // Every request the double received came through the tunnel.
  void expect_only_tunnel_requests() const {
    const auto requests = service->requests();
    // The loop below passes on an empty list, so a mode that sent nothing must be caught first.
    EXPECT_FALSE(requests.empty());
    for (const auto& request : requests) EXPECT_EQ(request.scheme, "http") << request.path;
  }
};

TEST_F(TunnelTest, BackupFormatsCheckRunsThroughTheTunnel) {
  seed_backup_roots(*service, account, dir.path / "seed");
  const fs::path output = dir.path / "out";
  // Of the seeded roots only `sync-native-a` is named, yet the report holds two tests; the second
  // is the one that counts verified files.
  const ModeResult result = run_backup_formats_check(config_file("check.json", {{"email", kEmail},
                                                                                {"password", kPassword},
                                                                                {"output_dir", output.string()},
                                                                                {"root_names", {"sync-native-a"}},
                                                                                {"api_base", kTestTunnelBase}}));
  ASSERT_TRUE(result) << result.error();
  const nlohmann::json report = read_report(output / "report.json");
  EXPECT_EQ(report["status"], "PASS");
  ASSERT_EQ(report["tests"].size(), 2u);
  EXPECT_EQ(report["tests"][1]["verified_files"], 4);
  expect_only_tunnel_requests();
}

TEST_F(TunnelTest, TwoWayStepRunsThroughTheTunnel) {
  // Only the synced folder is made beforehand. The database, the working folder and the report are
  // named in the config and left to the step.
  fs::create_directories(dir.path / "a" / "folder");
  write_text(dir.path / "a" / "folder" / "one.txt", "one");
  // No `root_id` is given, so the step creates the root, and its name must begin with
  // `sync-two-clients-` to be accepted. The single file `one.txt` then gives `uploaded` 1.
  const ModeResult result =
      run_two_way_step(config_file("step.json", {{"email", kEmail},
                                                 {"password", kPassword},
                                                 {"device_public_id", "0123456789abcdef0123456789abcdef"},
                                                 {"root_name", "sync-two-clients-tunnel"},
                                                 {"local", (dir.path / "a" / "folder").string()},
                                                 {"db", (dir.path / "a" / "index.sqlite").string()},
                                                 {"work", (dir.path / "a" / "work").string()},
                                                 {"report", (dir.path / "a" / "report.json").string()},
                                                 {"encrypted", false},
                                                 {"api_base", kTestTunnelBase}}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_report(dir.path / "a" / "report.json")["result"]["uploaded"], 1);
  expect_only_tunnel_requests();
}

}  // namespace
}  // namespace tervox::selftest::testing
