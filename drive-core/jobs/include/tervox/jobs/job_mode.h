#pragma once
// The commands that tie a job to the service: its mode (changed on the
// service first when the job is bound) and its own server folder. Both hold
// the store lock across their service calls.

#include <expected>
#include <string>
#include <string_view>

#include "tervox/account/service.h"
#include "tervox/app_state/app_state.h"
#include "tervox/jobs/errors.h"
#include "tervox/runtime/sync_runtime.h"
#include "tervox/secrets/secret_state.h"
#include "tervox/transport/clients.h"

namespace tervox::jobs {

using runtime::kQueueUnavailableText;
inline constexpr std::string_view kStopBeforeModeChangeText = "Остановите синхронизацию перед сменой режима";
inline constexpr std::string_view kUnknownModeText = "Неизвестный режим";
inline constexpr std::string_view kFolderNotFoundText = "Папка не найдена";
inline constexpr std::string_view kJobNotFoundText = "Задание не найдено";
inline constexpr std::string_view kFolderConnectedMessage = "Папка подключена к устройству Tervox Sync";

// Changes the job's mode under the folder-settings guard. A bound job's
// server folder changes first: when the service already has the new mode
// and a valid binding nothing is sent; otherwise the binding is checked with
// the current mode, the mode is changed (a shared folder refuses: its owner
// decides) and the binding is checked with the new one. Then the store gets
// the mode, first_baseline_complete 0 and the status "ready" (a job that
// needs binding keeps that status).
[[nodiscard]] std::expected<void, JobsError> set_job_mode(app_state::AppState& app, secrets::SecretState& secrets,
                                                          runtime::SyncRuntime& runtime,
                                                          const account::AccountService& service,
                                                          std::string_view job_id, std::string_view mode);

// Gives a job its own server folder: registers this device, creates the root
// with the job's name and mode, attaches the device with the job's folder,
// stores the root id and the service's device id, and reports the connection
// as activity (whose failure is dropped). A job that already has a server
// folder answers success without any request, so a retried or repeated call
// never leaves an orphaned root behind. A job name that may not become a
// server folder's name (a job stored by an earlier version that did not
// check it) is refused by transport::check_server_folder_name before any
// request.
[[nodiscard]] std::expected<void, JobsError> provision_sync_job(app_state::AppState& app, secrets::SecretState& secrets,
                                                                const account::AccountService& service,
                                                                std::string_view job_id);

// One "folder_connected" activity of this device on the root; the outcome is
// not reported (the activity log is informational).
void report_folder_connected(const transport::DriveClient& client, std::string_view device_id,
                             std::string_view root_id);

}  // namespace tervox::jobs
