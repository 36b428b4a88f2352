#pragma once
// One run of the built program in a self-test mode against the service
// double as its production service, with `data_home` as XDG_DATA_HOME and no
// display; the session bus and keyring are the test's own. A live mode runs
// several syncs and a full backup, so the hang guard is wide: on a loaded
// two-core machine the pilot alone has taken over two minutes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "tervox/fake_service/fake_service.h"
#include "tervox/testing/child_process.h"

namespace tervox::selftest::testing {

// `env`: further variables of the child's environment.
inline tervox::testing::ProgramResult run_mode_program(const fake_service::FakeService& service,
                                                       const std::filesystem::path& data_home, std::string_view option,
                                                       const std::filesystem::path& argument,
                                                       std::map<std::string, std::string> env = {}) {
  tervox::testing::ProgramCall call;
  call.argv = {TERVOX_SYNC_EXE, std::string(option), argument.string()};
  call.env = std::move(env);
  call.env.insert_or_assign("TERVOX_SERVICE_URL", service.https_url());
  call.env.insert_or_assign("TERVOX_CA_FILE", service.ca_file().string());
  call.env.insert_or_assign("XDG_DATA_HOME", data_home.string());
  call.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  return tervox::testing::run_program(call, std::chrono::minutes(5));
}

inline void expect_success(const tervox::testing::ProgramResult& result) {
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "");
}

inline void expect_failure(const tervox::testing::ProgramResult& result, std::string_view line) {
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, line);
  EXPECT_EQ(result.out, "");
}

}  // namespace tervox::selftest::testing
