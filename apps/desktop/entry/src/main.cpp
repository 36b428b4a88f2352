// tervox-sync: the desktop application, its installer role and its headless
// self-test modes, chosen by the command line (see command_line.h).
//
// Exit codes: 0 for a mode that succeeded, for "--apply-update" whatever
// its outcome, and for the desktop application's own ends (quit from the
// tray, another instance already running, a staged update taking over); 1
// after the one failure line of a self-test mode; 101 after the one line of
// a failed start of the desktop application.

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/entry/command_line.h"
#include "tervox/platform/standard_error.h"
#include "tervox/selftest/modes.h"
#include "tervox/shell/desktop.h"
#include "tervox/updater/handover.h"

namespace {

using tervox::entry::SelfTestMode;

tervox::selftest::ModeResult run_mode(SelfTestMode mode, const std::filesystem::path& path) {
  namespace st = tervox::selftest;
  switch (mode) {
    case SelfTestMode::TwoWayStep:
      return st::run_two_way_step(path);
    case SelfTestMode::SyncLivePilot:
      return st::run_sync_live_pilot(path);
    case SelfTestMode::BaselineLiveTest:
      return st::run_baseline_live_test(path);
    case SelfTestMode::BackupFormatsCheck:
      return st::run_backup_formats_check(path);
    case SelfTestMode::SecretProbeWrite:
      return st::run_secret_probe(path, true);
    case SelfTestMode::SecretProbeRead:
      return st::run_secret_probe(path, false);
    case SelfTestMode::WebHistoryFixture:
      return st::run_web_history_check(path, false);
    case SelfTestMode::VerifyWebHistory:
      return st::run_web_history_check(path, true);
    case SelfTestMode::StartCurrentBaseline:
      return st::start_current_baseline(path);
    case SelfTestMode::VerifyCurrentProfile:
      return st::verify_current_profile(path);
    case SelfTestMode::DiagnoseProjectsManifest:
      return st::diagnose_projects_manifest(path);
  }
  return std::unexpected(std::string("unknown mode"));
}

// The failure line as one write, so that it never interleaves with another
// writer's bytes.
void write_line(std::string line) {
  line.push_back('\n');
  // Nowhere left to report a failing standard error; the exit code still tells.
  tervox::platform::write_standard_error(line);
}

int run_self_test(const tervox::entry::SelfTestRole& role) {
  if (!role.argument) {
    write_line(std::string(role.row->failure_prefix) + std::string(role.row->missing_argument_text));
    return 1;
  }
  tervox::selftest::ModeResult result;
  try {
    result = run_mode(role.row->mode, *role.argument);
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  } catch (...) {
    result = std::unexpected(std::string("unexpected failure"));
  }
  if (result) return 0;
  write_line(std::string(role.row->failure_prefix) + result.error().text());
  return 1;
}

int run_apply_update(const tervox::entry::ApplyUpdateRole& role) {
  if (!role.plan) return 0;
  try {
    // The installer reports its outcome through the profile's files, or
    // here when the path is no plan of the profile; its exit code is 0
    // whatever happened.
    if (auto unrecorded = tervox::updater::apply_update(*role.plan, role.launched_by)) write_line(*unrecorded);
  } catch (...) {
    // Only an allocation can throw here; the exit code is 0 all the same.
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv, argv + argc);
  const tervox::entry::Role role = tervox::entry::choose_role(args);
  if (const auto* self_test = std::get_if<tervox::entry::SelfTestRole>(&role)) return run_self_test(*self_test);
  if (const auto* installer = std::get_if<tervox::entry::ApplyUpdateRole>(&role)) return run_apply_update(*installer);
  tervox::shell::run_desktop(std::get<tervox::entry::DesktopRole>(role).options);
}
