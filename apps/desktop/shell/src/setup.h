#pragma once
// The set-up of the desktop application, run once on the main thread in
// two parts. claim_instance comes first:
//
//   1. the data directory ($XDG_DATA_HOME or ~/.local/share, joined with
//      "com.tervox.drive.pilot"), created with its missing parents for this
//      user alone (0700, whatever the umask); one that another user owns or
//      can write is named on standard error, as no update works in it;
//   2. the single-instance lock "sync.instance.lock" there: held by another
//      process -> the end (exit code 0), before anything is opened;
//   3. the hand-over of an update staged in "updates": started -> the end
//      (exit code 0), before the index is opened; a failure is dropped.
//
// The page then starts loading (its web process starts meanwhile), and
// setup_app does the rest before the event loop runs, so no command call is
// handled before it ends:
//
//   4. the index "drive.sqlite", the device identity and the local device
//      row (app_state::open_app_state), registered as AppState;
//   5. UpdateRuntime, SecretState, the session-refresh thread, SyncRuntime,
//      in this order;
//   6. the tray icon;
//   7. with "--start-all": the start-all thread, and with a status file the
//      status-file thread.
// Any other failure ends the start with its own text. Nothing done before a
// failure is undone.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tervox/desktop/start_options.h"
#include "tervox/platform/file_lock.h"

namespace tervox::shell {

class DesktopShell;

inline constexpr std::string_view kInstanceLockName = "sync.instance.lock";
inline constexpr std::string_view kUpdatesFolderName = "updates";
inline constexpr std::string_view kNoDataDirText = "Не найдена папка данных приложения: не заданы XDG_DATA_HOME и HOME";

enum class SetupEnd {
  Ready,   // go on: load the page, set up the rest, run the event loop
  EndNow,  // another instance runs, or the installer took over: exit code 0
};

struct Claimed {
  SetupEnd end = SetupEnd::EndNow;
  std::filesystem::path data_dir;  // set when `end` is Ready
};

// Steps 1 to 3.
[[nodiscard]] std::expected<Claimed, std::string> claim_instance(DesktopShell& app);

// Steps 4 to 7, in the data directory claim_instance answered.
[[nodiscard]] std::expected<void, std::string> setup_app(DesktopShell& app, const desktop::StartOptions& options,
                                                         const std::filesystem::path& data_dir);

// The lock file in `data_dir`, created when missing, never truncated, opened
// close-on-exec (a program started from here never inherits it) and locked
// without waiting; another holder fails with kind WouldBlock.
[[nodiscard]] std::expected<platform::FileLock, IoError> open_instance_lock(const std::filesystem::path& data_dir);

}  // namespace tervox::shell
