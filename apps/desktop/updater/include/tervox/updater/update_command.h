#pragma once
// The page's update command: checks the signed manifest, stages a newer
// program and leaves its installation to a waiter thread.
//
//   download_update_blocking: flag set? -> "pending" (nothing else)
//     -> check_for_update -> not newer: flag cleared, "current"
//     -> stage_update -> waiter thread started -> "pending" <new version>
//   update_apply_worker, every 2 s: queue lock, then full-backup status lock;
//     no sync running, no backup running, `maintenance` clear ->
//     set `maintenance`, open and check the updates folder, start the
//     installer on its plan (its target still this program) -> end the
//     application with 0; or, when the installer cannot start: clear
//     `maintenance` and the flag, record the failure in last-update.json of
//     that folder (nothing when the folder itself was refused).
//
// last-update.json (beside the plan), compact JSON with its keys in
// alphabetical order, replaced in the crash-safe steps:
//   installed  {"backup":"<previous program>","status":"installed","version":"<version>"}
//   failed     {"message":"<error text>","status":"error"}
// The waiter writes only the failed form; the installer both (handover.h).

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "tervox/desktop/app_handle.h"
#include "tervox/json/record.h"
#include "tervox/platform/directory.h"
#include "tervox/updater/errors.h"
#include "tervox/updater/update_config.h"

namespace tervox::updater {

inline constexpr std::string_view kPendingMessage = "Обновление уже готовится или ожидает завершения синхронизации";
inline constexpr std::string_view kStagedMessage =
    "Обновление проверено. Установка и перезапуск выполнятся после завершения синхронизации";
// Followed by this program's version.
inline constexpr std::string_view kCurrentMessagePrefix = "Установлена последняя версия ";
// Followed by the system's text of the failed start.
inline constexpr std::string_view kInstallerStartFailedPrefix = "Запуск установки обновления: ";

// The command's answer; members in the order of its JSON keys.
struct UpdateStatus {
  std::string status;  // "pending" or "current"
  std::string version;
  std::string message;

  bool operator==(const UpdateStatus&) const = default;
};
constexpr auto describe_record(json::Tag<UpdateStatus>) {
  return json::record<UpdateStatus>("UpdateStatus", json::field<&UpdateStatus::status>("status"),
                                    json::field<&UpdateStatus::version>("version"),
                                    json::field<&UpdateStatus::message>("message"));
}

// The two forms of last-update.json; members in the order of their keys.
struct InstalledResult {
  std::string backup;
  std::string status = "installed";
  std::string version;
};
constexpr auto describe_record(json::Tag<InstalledResult>) {
  using R = InstalledResult;
  return json::record<R>("InstalledResult", json::field<&R::backup>("backup"), json::field<&R::status>("status"),
                         json::field<&R::version>("version"));
}
struct FailedResult {
  std::string message;
  std::string status = "error";
};
constexpr auto describe_record(json::Tag<FailedResult>) {
  using R = FailedResult;
  return json::record<R>("FailedResult", json::field<&R::message>("message"), json::field<&R::status>("status"));
}

// Writes one form of last-update.json into the open updates folder `folder`
// (in the crash-safe steps, through that folder; what is there and is no
// regular file is refused and left as it is).
[[nodiscard]] std::expected<void, UpdateError> write_update_result(const platform::Folder& folder,
                                                                   const InstalledResult& result);
[[nodiscard]] std::expected<void, UpdateError> write_update_result(const platform::Folder& folder,
                                                                   const FailedResult& result);

// Starts the installer for the plan at `plan_path` of the updates folder
// `updates`, which the caller opened and checked: the plan and the staged
// program are read through it, and one that another user owns or that the
// group or others can write is refused (kNotPrivateText), as is a program
// outside that folder (kNotAPlanText). The plan's target is checked to be
// this program (kBadProgramPathText for one that is not absolute,
// kOtherProgramText for another one), the staged program verified again
// through its open descriptor, and that descriptor started detached with
// "--apply-update", `plan_path` and this program's canonical path. Does not
// wait for it.
[[nodiscard]] std::expected<void, UpdateError> launch_update_installer(const platform::Folder& updates,
                                                                       const std::filesystem::path& plan_path,
                                                                       const UpdaterConfig& config);
// The same, the plan's folder opened and checked first as every step opens
// the updates folder (update_files.h).
[[nodiscard]] std::expected<void, UpdateError> launch_update_installer(const std::filesystem::path& plan_path,
                                                                       const UpdaterConfig& config);

// Starts `work` on an operating-system thread that nobody joins; the
// system's error when none can be started.
using WaiterStarter = std::function<std::expected<void, UpdateError>(std::function<void()> work)>;
[[nodiscard]] std::expected<void, UpdateError> start_waiter_thread(std::function<void()> work);

// What the waiter starts once synchronisation and backup are idle, given the
// updates folder it opened and checked and the plan's path.
using InstallerLauncher = std::function<std::expected<void, UpdateError>(const platform::Folder& updates,
                                                                         const std::filesystem::path& plan_path)>;

struct UpdateCommandOptions {
  UpdaterConfig config = UpdaterConfig::from_settings();
  WaiterStarter start_waiter = start_waiter_thread;
  // Empty: launch_update_installer with `config`.
  InstallerLauncher launch_installer;
};

// What the waiter thread owns.
struct WaiterContext {
  desktop::AppHandle* app = nullptr;  // lives as long as the application
  std::filesystem::path plan_path;
  std::filesystem::path updates_dir;
  UpdaterConfig config;
  InstallerLauncher launch_installer;
};

// Body of `download_update`, run on the blocking pool.
[[nodiscard]] std::expected<UpdateStatus, UpdateError> download_update_blocking(desktop::AppHandle& app);
[[nodiscard]] std::expected<UpdateStatus, UpdateError> download_update_blocking(desktop::AppHandle& app,
                                                                                const UpdateCommandOptions& options);

// Body of the waiter thread. The UpdateRuntime, SyncRuntime and AppState of
// the application's registry must be registered.
void update_apply_worker(WaiterContext context);

}  // namespace tervox::updater
