#pragma once
// The end-to-end tests' install folder and profile: the installed program
// under "install/tervox-sync", a profile under XDG_DATA_HOME, the update (the
// test program built as 0.7.8) published on the service double, and the
// programs run as a user starts them, with the settings pointing at the
// double.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tervox/platform/process.h"
#include "tervox/testing/child_process.h"
#include "tervox/updater/handover.h"
#include "update_fixture.h"

namespace tervox::updater::testing {

using tervox::testing::kHangDetector;  // the bound of every wait here: a program's end, a log's line
using tervox::testing::ProgramCall;
using tervox::testing::ProgramResult;
using tervox::testing::run_program;

inline constexpr char kInstalled[] = "0.7.7";
inline constexpr char kUpdate[] = "0.7.8";

// Waits until `done` holds; false once the hang detector gives up.
template <class P>
inline bool eventually(P done, std::chrono::milliseconds limit = kHangDetector) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class UpdateE2eTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    if (installation() != nullptr) {
      installed_bytes_ = read_file(program());
    } else {
      write_program(program(), installed_bytes_);
    }
    manifest_ = publish(kUpdate, update_bytes_);
  }

  // TERVOX_TEST_INSTALL_DIR names the program folder of an installation
  // (its bin/): the tests then run the program installed there as it is.
  static const char* installation() {
    const char* dir = std::getenv("TERVOX_TEST_INSTALL_DIR");
    return dir != nullptr && *dir != '\0' ? dir : nullptr;
  }
  fs::path program() const {
    return installation() != nullptr ? fs::path(installation()) / "tervox-sync" : UpdateTest::program();
  }
  UpdaterConfig config() const {
    UpdaterConfig c = UpdateTest::config();
    c.program_path = program();
    return c;
  }

  // The program of the install folder, by default the installed test program.
  std::string installed_bytes_ = read_file(TERVOX_UPDATE_PROGRAM_INSTALLED);

  fs::path data_dir() const { return dir_.path / "xdg" / "com.tervox.drive.pilot"; }
  fs::path data_updates() const { return data_dir() / kUpdatesFolderName; }
  fs::path data_plan() const { return data_updates() / kPlanFileName; }
  fs::path log_path() const { return dir_.path / "log"; }
  fs::path mark_path() const { return dir_.path / "mark"; }
  fs::path installer_log_path() const { return dir_.path / "installer-log"; }
  std::string log() const { return read_file(log_path()); }
  std::string result() const { return read_file(data_updates() / kResultFileName); }

  // The program under the install folder's name, started as a user would,
  // with the application's settings pointing at the double.
  ProgramCall call(std::vector<std::string> args = {}) const {
    ProgramCall c;
    c.argv = {program().string()};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env["TERVOX_SERVICE_URL"] = service_->https_url();
    c.env["TERVOX_CA_FILE"] = service_->ca_file().string();
    c.env[std::string(kSigningKeySetting)] = key_->public_hex();
    c.env["XDG_DATA_HOME"] = (dir_.path / "xdg").string();
    c.env["TERVOX_TEST_PROGRAM_LOG"] = log_path().string();
    c.env["TERVOX_TEST_FAULT_MARK"] = mark_path().string();
    c.env["TERVOX_TEST_INSTALLER_LOG"] = installer_log_path().string();
    c.unset = {"TERVOX_TEST_INSTALLER_FAULT", "TERVOX_TEST_RUN_UPDATE"};
    return c;
  }

  // What `program --version` prints: the program under the name runs.
  std::string running_version() const {
    const ProgramResult r = run_program(call({"--version"}), kHangDetector);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  // Stages the update as the running program would, for the next start to
  // hand over: once for real, then by putting its plan back beside the
  // staged program, without an earlier result.
  void stage() {
    fs::remove(data_updates() / kResultFileName);
    if (staged_plan_.empty()) {
      ASSERT_TRUE(stage_update(data_updates(), manifest_, config()).has_value());
      staged_plan_ = read_file(data_plan());
    } else {
      write_file(data_plan(), staged_plan_);
    }
  }

  std::vector<std::string> backups() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(program().parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name.find(".previous-") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  // Waits for the installer that recorded itself in the mark file to end.
  // The file exists from its open on, before its line is written.
  void wait_for_marked_installer() {
    ASSERT_TRUE(eventually([&] { return fs::exists(mark_path()) && read_file(mark_path()).ends_with('\n'); }));
    std::istringstream line(read_file(mark_path()));
    std::string point;
    std::uint32_t pid = 0;
    line >> point >> pid;
    ASSERT_NE(pid, 0u);
    auto ended = platform::wait_for_process_end(pid, kHangDetector);
    ASSERT_TRUE(ended.has_value());
    EXPECT_NE(*ended, platform::ProcessWait::TimedOut);
  }

  const std::string update_bytes_ = read_file(TERVOX_UPDATE_PROGRAM_UPDATE);
  Manifest manifest_;
  std::string staged_plan_;
};

// The launch of the installer, by the start-up hand-over or by the apply
// waiter, held open by the test program at one of its steps until the test
// has changed the files it is about to trust.
class LaunchWindowTest : public UpdateE2eTest {
 protected:
  void SetUp() override {
    UpdateE2eTest::SetUp();
    ASSERT_EQ(::mkfifo(hold_fifo().c_str(), 0600), 0);
  }

  struct Road {
    const char* name;
    bool waiter;
  };
  static constexpr Road kRoads[] = {{"the start-up hand-over", false}, {"the apply waiter", true}};

  fs::path hold_fifo() const { return dir_.path / "hold"; }
  fs::path script_mark() const { return dir_.path / "script-ran"; }
  fs::path staged() const { return staged_program_path(data_updates(), kUpdate); }
  enum class Shared { Folder, Plan, Program };
  fs::path shared_file(Shared which) const {
    return which == Shared::Folder ? data_updates() : which == Shared::Plan ? data_plan() : staged();
  }

  // A fresh profile for `road`: the hand-over finds the update staged, the
  // waiter's program stages it itself.
  void prepare(const Road& road) {
    fs::remove_all(data_updates());
    fs::remove(log_path());
    fs::remove(script_mark());
    staged_plan_.clear();
    if (!road.waiter) stage();
  }

  // The program on `road`, held at `step` (update_config.h). The waiter's
  // program ends by itself once its waiter launched the installer or gave
  // up ("waiter gave up" once the locks it held are free again).
  tervox::testing::ChildProcess start_held(const Road& road, std::string_view step) const {
    ProgramCall c = call();
    if (road.waiter) c.env["TERVOX_TEST_RUN_UPDATE"] = "1";
    c.env["TERVOX_TEST_HOLD"] = std::string(step) + ":" + hold_fifo().string();
    return tervox::testing::ChildProcess::start(c);
  }
  bool held(std::string_view step) const { return log().find("held " + std::string(step) + "\n") != std::string::npos; }
  // Waits until the program reached its hold at `step`.
  bool reached(std::string_view step) const {
    return eventually([&] { return held(step); });
  }
  // The open waits for the held program to open its end.
  void release() const { std::ofstream(hold_fifo()) << 'x'; }

  // What someone who can write the updates folder puts at the staged name:
  // a script that records that it ran, and with which arguments.
  std::string script() const { return "#!/bin/sh\necho \"$@\" >> '" + script_mark().string() + "'\n"; }
  // Renames that script over the staged program, from a file of its own in
  // the updates folder.
  bool swap_in_script() const {
    const fs::path own = data_updates() / "replacement";
    {
      std::ofstream out(own, std::ios::binary);
      out << script();
      if (!out) return false;
    }
    std::error_code ec;
    fs::permissions(own, static_cast<fs::perms>(0755), ec);
    if (!ec) fs::rename(own, staged(), ec);
    return !ec;
  }
};

}  // namespace tervox::updater::testing
