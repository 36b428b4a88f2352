#pragma once
// The commands that create and manage jobs in the index store: adding a
// folder, its priority, removing a job, and its open transfers. Each waits
// for the store lock; a poisoned one answers "Локальная база занята".

#include <expected>
#include <string>
#include <string_view>

#include "tervox/app_state/app_state.h"
#include "tervox/jobs/errors.h"
#include "tervox/jobs/records.h"
#include "tervox/runtime/sync_runtime.h"
#include "tervox/store/connection.h"

namespace tervox::jobs {

inline constexpr std::string_view kUnknownSyncModeText = "Неизвестный режим синхронизации";
inline constexpr std::string_view kUnknownEncryptionText = "Неизвестный режим шифрования";
inline constexpr std::string_view kNoFolderNameText = "Не удалось определить имя выбранной папки";
inline constexpr std::string_view kJobIdTakenText = "Задание с таким идентификатором уже существует";
inline constexpr std::string_view kUnknownDeviceText = "Устройство задания не найдено в локальной базе";

// The last component of a folder path, both '/' and '\' separating and
// trailing separators ignored; fails with kNoFolderNameText for the root, an
// empty path, "." or "..", and a name that is not UTF-8.
[[nodiscard]] std::expected<std::string, JobsError> folder_display_name(std::string_view path);

// Whether a new job may hold `local_path` under the server folder name
// `root_name`: refused with store::kNestedFolderText when the folder is, lies
// inside or holds another job's folder, and with store::kServerNameTakenText
// when another job has that server folder name (see tervox/store/jobs.h).
[[nodiscard]] std::expected<void, JobsError> check_new_job_place(store::StoreConnection& conn,
                                                                 std::string_view local_path,
                                                                 std::string_view root_name);

// Registers the folder as a new idle job named after its last component.
// A folder that is not usable for a job (profile_settings::is_usable_job_folder)
// is refused first, naming the path, before the store is looked at. A job of
// the same device and exact folder text answers its own id with
// `created` false and nothing is written. An id that already names another
// job (another folder or device), a device without a devices row, a name
// that may not become a server folder's name
// (transport::check_server_folder_name) and a folder that
// `check_new_job_place` refuses are refused, and nothing is written.
[[nodiscard]] std::expected<AddJobResult, JobsError> add_job(app_state::AppState& app, const AddJobRequest& request);

// "low", "medium" or "high", else the store's invalid-query text; an unknown
// id changes nothing.
[[nodiscard]] std::expected<void, JobsError> set_job_priority(app_state::AppState& app, std::string_view job_id,
                                                              std::string_view priority);

// Removes the job and everything the store keeps for it, under the
// folder-settings guard (refused while a queue runs). Local and server files
// are not touched.
[[nodiscard]] std::expected<void, JobsError> delete_sync_job(app_state::AppState& app, runtime::SyncRuntime& runtime,
                                                             std::string_view job_id);

// The job's operations still pending or retryable; 0 for an unknown id.
[[nodiscard]] std::expected<JobStatus, JobsError> job_status(app_state::AppState& app, std::string_view job_id);

}  // namespace tervox::jobs
