#pragma once
// The real program in the test's desktop session (see
// testing/desktop_session/run_in_desktop_session.sh): its own data and cache
// folders, the webview probe preloaded when a test wants to watch the page,
// and the tray to end it, as a user does.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tervox/testing/child_process.h"
#include "tervox/testing/desktop_harness.h"
#include "tervox/testing/scratch_dir.h"

namespace tervox::shell::testing {

using namespace std::chrono_literals;
using tervox::testing::ChildProcess;
using tervox::testing::kHangDetector;
// The start of the program (WebKit's under the sanitizers on a loaded
// machine is slow) waits for the hang detector as every other wait does.
inline constexpr auto kStartLimit = kHangDetector;
using tervox::testing::ProgramCall;
using tervox::testing::ProgramResult;

class DesktopTest : public ::testing::Test {
 protected:
  std::filesystem::path data_home() const { return scratch_.path / "data"; }
  std::filesystem::path data_dir() const { return data_home() / "com.tervox.drive.pilot"; }
  std::filesystem::path probe_file(const std::string& name) const { return scratch_.path / (name + ".probe"); }
  std::filesystem::path artifact(const std::string& name) const {
    std::filesystem::create_directories(TERVOX_ARTIFACT_DIR);
    return std::filesystem::path(TERVOX_ARTIFACT_DIR) / name;
  }

  ProgramCall program(std::vector<std::string> args = {}) const {
    ProgramCall call;
    call.argv = {TERVOX_SYNC_EXE};
    call.argv.insert(call.argv.end(), args.begin(), args.end());
    call.env = {{"XDG_DATA_HOME", data_home().string()},
                {"XDG_CACHE_HOME", (scratch_.path / "cache").string()},
                // The preloaded probe is not linked against the sanitizer runtime first.
                {"ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1:verify_asan_link_order=0"},
                {"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"},
                // GTK's accessibility bridge keeps a session-bus connection
                // that answers no call, so every look for the tray would wait
                // out the harness's call time-out on it; no test reads the
                // accessibility tree.
                {"NO_AT_BRIDGE", "1"}};
    for (const auto& [name, value] : extra_env_) call.env[name] = value;
    return call;
  }

  // `call` with the webview probe watching its page; its lines go to
  // probe_file(name), and `script` runs in the page once it is painted.
  ProgramCall probed(ProgramCall call, const std::string& name, const std::string& script = "") const {
    call.env["LD_PRELOAD"] = TERVOX_PROBE_LIBRARY;
    call.env["TERVOX_PROBE_OUT"] = probe_file(name).string();
    if (!script.empty()) {
      const auto script_file = scratch_.path / (name + ".js");
      std::ofstream(script_file) << script;
      call.env["TERVOX_PROBE_SCRIPT"] = script_file.string();
    }
    return call;
  }

  // The tray of a started program, once it is up.
  tervox::testing::Tray tray_of(ChildProcess& app) {
    auto tray = tervox::testing::find_tray(app.pid(), kHangDetector);
    if (!tray) {
      ADD_FAILURE() << "no tray icon; the bus shows:\n"
                    << tervox::testing::describe_bus_of(app.pid()) << "stderr:\n"
                    << app.err_so_far();
      return {};
    }
    return *tray;
  }

  // Ends the program through its tray menu and checks that it ended as it
  // should: code 0, no sanitizer report, no process of its group left.
  ProgramResult quit(ChildProcess& app) {
    const tervox::testing::Tray tray = tray_of(app);
    EXPECT_TRUE(tervox::testing::click_tray_item(tray, "Завершить работу"));
    auto result = app.wait_for_exit(kHangDetector);
    if (!result) {
      ADD_FAILURE() << "still running after quit; stderr:\n" << app.err_so_far();
      return {};
    }
    EXPECT_EQ(result->exit_code, 0) << result->err;
    expect_clean(*result);
    expect_no_process_left(app.pid());
    return *result;
  }

  static void expect_clean(const ProgramResult& result) {
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("runtime error"), std::string::npos) << result.err;
  }

  // WebKit's own processes end when the program is gone.
  static void expect_no_process_left(pid_t group) {
    const auto deadline = std::chrono::steady_clock::now() + kHangDetector;
    while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_NE(::kill(-group, 0), 0) << "a process of the program's group is still running";
  }

  std::map<std::string, std::string> extra_env_;
  tervox::testing::ScratchDir scratch_;
};

// The lines of `kind` the probe wrote.
inline std::vector<std::string> probe_details(const std::filesystem::path& file, const std::string& kind) {
  std::vector<std::string> details;
  for (const auto& line : tervox::testing::read_probe_lines(file)) {
    if (line.kind == kind) details.push_back(line.detail);
  }
  return details;
}

}  // namespace tervox::shell::testing
