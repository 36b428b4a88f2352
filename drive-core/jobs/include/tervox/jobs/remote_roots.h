#pragma once
// The account's server folders (remote roots): the page's list of them, the
// import of the roots this device is attached to, and attaching a root to a
// local folder.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/account/service.h"
#include "tervox/app_state/app_state.h"
#include "tervox/jobs/errors.h"
#include "tervox/jobs/records.h"
#include "tervox/runtime/sync_runtime.h"
#include "tervox/secrets/secret_state.h"
#include "tervox/store/connection.h"
#include "tervox/transport/service_records.h"

namespace tervox::jobs {

inline constexpr std::string_view kStopQueueBeforeMappingText = "Остановите очередь перед сопоставлением папок";
inline constexpr std::string_view kFolderUnavailableText = "Выбранная папка недоступна";
inline constexpr std::string_view kRootNotFoundText = "Серверная папка не найдена у текущего аккаунта";
inline constexpr std::string_view kJobIdConflictText =
    "Конфликт локального идентификатора задания; настройки не перезаписаны";
inline constexpr std::string_view kFolderMappedElsewhereText =
    "Эта локальная папка уже связана с другой серверной папкой. Ничего не изменено.";
inline constexpr std::string_view kRootMappedElsewhereText =
    "Серверная папка уже есть в списке с другим локальным путём. Автоматическая перезапись настройки запрещена.";
inline constexpr std::string_view kEncryptionDiffersText =
    "Режим шифрования отличается от сохранённой настройки. Выберите прежний режим.";
inline constexpr std::string_view kModeDiffersText =
    "Режим папки на сервере отличается от сохранённого. Проверьте настройки режима перед подтверждением.";
// How attaching registers this device with the service.
inline constexpr std::string_view kAttachDeviceName = "Tervox Sync Pilot";
// Job ids of roots mapped from the service: this prefix and the root id.
inline constexpr std::string_view kRemoteJobPrefix = "remote-";

// Exact text: "sync" sync_versions, "mirror" mirror, "backup" full_backup,
// anything else archive.
store::SyncMode mode_from_service_text(std::string_view text);

// The active roots, own then shared, each with its device count and whether
// (and when last) this device synced it. Takes no store lock.
[[nodiscard]] std::expected<std::vector<RemoteRootInfo>, JobsError> remote_roots(
    app_state::AppState& app, secrets::SecretState& secrets, const account::AccountService& service);

// Creates a ready, bound job for every root (active or not) whose first entry
// of this device is enabled and names a usable job folder here (an absolute
// path of a folder this user may read, see tervox/profile_settings/job_folder.h) that has no
// job yet; answers how many. The listing is fetched before the store lock is
// taken. A root whose "remote-" job already maps another folder, or that
// another job is bound to, is skipped: that job keeps its folder, index and
// baseline. A root whose folder overlaps another job's folder, or whose
// server folder name another job has (or another root to import), refuses
// the import with store::kNestedFolderText or store::kServerNameTakenText
// before anything is written.
[[nodiscard]] std::expected<std::uint64_t, JobsError> import_bound_remote_jobs(app_state::AppState& app,
                                                                               secrets::SecretState& secrets,
                                                                               const account::AccountService& service);

// The saved job that already holds the mapping of `local_path` (by path key)
// to `root`, none when no job holds either, or the refusal text when a job
// maps the folder or the root otherwise, or with another content or job mode.
[[nodiscard]] std::expected<std::optional<std::string>, JobsError> check_mapping_conflicts(
    store::StoreConnection& conn, std::string_view local_path, const transport::ServerRoot& root, bool plain);

// Attaches this device to the root with the folder on the service, then binds
// the job that holds the mapping, or a new "remote-" job, in status "idle";
// answers its id. The mapping is checked before the service call and again,
// under the store lock held to the end, after it; a new job must also pass
// `check_new_job_place` (no folder of another job inside or around it, no
// other job of the root's name).
[[nodiscard]] std::expected<std::string, JobsError> attach_remote_root(app_state::AppState& app,
                                                                       secrets::SecretState& secrets,
                                                                       runtime::SyncRuntime& runtime,
                                                                       const account::AccountService& service,
                                                                       const AttachRemoteRootRequest& request);

}  // namespace tervox::jobs
