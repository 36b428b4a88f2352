#pragma once
// The service double with one synthetic account (Easy Recovery hands out a
// fixed Master Key), set as the production service of this process, a
// scratch folder for configurations, outputs and reports, and a fake clock
// for the back-off waits of the test thread.
//
// The modes read the production base and the extra authority from the
// environment, so the fixture sets TERVOX_SERVICE_URL and TERVOX_CA_FILE
// before any mode runs (on the test thread, while no mode thread reads them)
// and clears them afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tervox/fake_service/fake_service.h"
#include "tervox/platform/clock.h"
#include "tervox/retry/retry.h"
#include "tervox/testing/scratch_dir.h"

namespace tervox::selftest::testing {

namespace fs = std::filesystem;
using fake_service::FakeService;

inline constexpr char kEmail[] = "sync-pilot-one@tervox.test";
inline constexpr char kPassword[] = "pilot-password-for-tests";

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The report at `path`, parsed; a report is one JSON object.
inline nlohmann::json read_report(const fs::path& path) {
  return nlohmann::json::parse(read_text(path), nullptr, /*allow_exceptions=*/false);
}

// The step names of a configuration-driven report, in order.
inline std::vector<std::string> step_names(const nlohmann::json& report) {
  std::vector<std::string> names;
  for (const auto& entry : report.at("tests")) names.push_back(entry.at("name").get<std::string>());
  return names;
}

inline std::vector<unsigned char> test_master_key() {
  std::vector<unsigned char> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0x40 + i);
  return key;
}

class ModeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_service({})); }

  void TearDown() override {
    ::unsetenv("TERVOX_SERVICE_URL");
    ::unsetenv("TERVOX_CA_FILE");
  }

  void start_service(fake_service::Options options) {
    service.reset();
    auto started = FakeService::start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    service = std::move(*started);
    account = service->add_account(kEmail, kPassword);
    fake_service::AccountSecurity security;
    security.easy_recovery = fake_service::EasyRecovery::Direct;
    security.master_key = test_master_key();
    service->set_account_security(account, security);
    ::setenv("TERVOX_SERVICE_URL", service->https_url().c_str(), 1);
    ::setenv("TERVOX_CA_FILE", service->ca_file().c_str(), 1);
  }

  // Writes a configuration file under the scratch folder and answers its path.
  fs::path config_file(const std::string& name, const nlohmann::json& config) {
    const fs::path path = dir.path / name;
    write_text(path, config.dump());
    return path;
  }

  // The requests of one method and path the double received.
  std::size_t count_requests(std::string_view method, std::string_view path) const {
    return service->requests_to(method, path).size();
  }

  tervox::testing::ScratchDir dir;
  std::unique_ptr<FakeService> service;
  std::string account;
  // Back-off waits of the modes, which run on the test thread, take no real time.
  platform::FakeClock clock;
  retry::RetryClockGuard clock_guard{clock};
};

}  // namespace tervox::selftest::testing
