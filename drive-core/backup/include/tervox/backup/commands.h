#pragma once
// The command bodies of the full backup over the application state: start,
// stop and status. The shell registers them (and owns the folder picker of
// `choose_backup_folder`, which is not here); they run on the thread that
// delivers the call and return at once, the backup itself runs on a worker
// thread that nobody joins.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "tervox/app_state/app_state.h"
#include "tervox/backup/errors.h"
#include "tervox/backup/records.h"
#include "tervox/backup/runner.h"
#include "tervox/json/record.h"
#include "tervox/secrets/secret_state.h"

namespace tervox::backup {

inline constexpr std::string_view kNoPartChosenText = "Выберите «Копировать фото» или «Копировать данные";
inline constexpr std::string_view kTargetUnavailableText = "Выбранный диск или папка недоступны";
inline constexpr std::string_view kClockText = "Не удалось прочитать системное время";
inline constexpr std::string_view kBackupQueueUnavailableText = "Очередь резервной копии недоступна";
inline constexpr std::string_view kAlreadyRunningText = "Полное резервное копирование уже выполняется";
inline constexpr std::string_view kStatusUnavailableText = "Статус резервной копии недоступен";
inline constexpr std::string_view kWorkerNotStartedText = "Не удалось запустить резервное копирование";
inline constexpr std::string_view kBackupRootFolder = "TERVOX Full Backup";

struct FullBackupRequest {
  std::string target_path;
  bool include_photos = false;
  bool include_data = false;
  bool encrypted_containers = false;
};

constexpr auto describe_record(json::Tag<FullBackupRequest>) {
  using R = FullBackupRequest;
  return json::record<R>("FullBackupRequest", json::field<&R::target_path>("target_path").alias("targetPath"),
                         json::field<&R::include_photos>("include_photos").alias("includePhotos"),
                         json::field<&R::include_data>("include_data").alias("includeData"),
                         json::field<&R::encrypted_containers>("encrypted_containers").or_default());
}

struct BackupStarted {
  std::string target_path;
};

constexpr auto describe_record(json::Tag<BackupStarted>) {
  using R = BackupStarted;
  return json::record<R>("BackupStarted", json::field<&R::target_path>("target_path"));
}

// Starts `work` on a new operating-system thread that nobody joins; false
// when the system refuses to start one.
using ThreadStarter = std::function<bool(std::function<void()> work)>;
bool start_detached_thread(std::function<void()> work);

// Checks the request, picks the backup folder (the target itself when it holds
// a plan file, else a new "TERVOX Full Backup/backup-<seconds>-<id>" below it),
// marks the backup running and starts the worker. When no thread can be
// started the status ends "error" with kWorkerNotStartedText and that text is
// the answer.
[[nodiscard]] std::expected<BackupStarted, BackupError> start_full_backup(
    app_state::AppState& app, secrets::SecretState& secrets, const FullBackupRequest& request,
    const ThreadStarter& start_thread = start_detached_thread);

// Asks a running backup to stop; the worker writes "paused" when it ends.
[[nodiscard]] std::expected<void, BackupError> stop_full_backup(app_state::AppState& app);

// A copy of the status record.
[[nodiscard]] std::expected<app_state::FullBackupStatus, BackupError> full_backup_status(app_state::AppState& app);

// The body of the worker thread: the run, then its final status.
void full_backup_worker(std::shared_ptr<app_state::FullBackupRuntime> runtime, std::string session,
                        std::filesystem::path folder, BackupChoices choices);

}  // namespace tervox::backup
