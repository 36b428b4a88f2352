#pragma once
// The full-backup run: checks the account, reads the folder's plan or builds
// a new one from the service's listings, then copies every planned photo and
// drive file, one after another, each through the verified download.
//
// Folder layout inside the backup folder:
//   .tervox-backup-plan.json                     the plan (records.h)
//   Фото/<path>                                  photos
//   Данные/Шифрованные контейнеры/<path>.tervox  "encrypted" items as stored, with encrypted_containers
//   Данные/Расшифрованные/<path>                 "encrypted" items decrypted, without it
//   Данные/Без шифрования/<path>                 "plain" items
// with each copy's part, checkpoint and receipt beside it. Every server path
// passes `sanitize_backup_path`, so nothing is written outside the folder.
//
// Status (`FullBackupStatus`, under its mutex; an update is skipped when the
// mutex is poisoned):
//
//   preparing --plan ready--> copying (photos, then data) --> completed | paused | error
//        \______ any network wait: waiting_connection, then the status before it ______/
//
// A stop (the runtime's cancel flag) is seen before every file, inside every
// network wait and inside every copy; the run then ends "paused".
//
// Threading: `run_full_backup` runs on the worker thread (or a self-test
// thread) and installs its retry observer there for the whole run.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/app_state/full_backup_runtime.h"
#include "tervox/backup/errors.h"
#include "tervox/http/http.h"
#include "tervox/platform/file.h"
#include "tervox/retry/retry.h"
#include "tervox/two_way/local_files.h"

namespace tervox::backup {

inline constexpr std::string_view kBadServerPathText = "Сервер передал недопустимый путь для резервной копии";
inline constexpr std::string_view kOtherAccountText = "Эта резервная копия относится к другому аккаунту";
inline constexpr std::string_view kOtherChoicesText = "Для продолжения выберите те же разделы и формат копии";
inline constexpr std::string_view kCopyStoppedText = "Копирование остановлено пользователем";
inline constexpr std::string_view kPhotoFolder = "Фото";
inline constexpr std::string_view kContainerFolder = "Данные/Шифрованные контейнеры";
inline constexpr std::string_view kDecryptedFolder = "Данные/Расшифрованные";
inline constexpr std::string_view kPlainFolder = "Данные/Без шифрования";

struct BackupChoices {
  bool include_photos = false;
  bool include_data = false;
  bool encrypted_containers = false;
};

// Success, or the run's one error. `roots` limits the data items (only the
// self-test modes give any).
[[nodiscard]] std::expected<void, BackupError> run_full_backup(std::shared_ptr<app_state::FullBackupRuntime> runtime,
                                                               std::string_view session,
                                                               const std::filesystem::path& folder,
                                                               BackupChoices choices,
                                                               const std::vector<std::string>& roots = {});

// The final status of a run: "completed", "paused" (a stop) or "error" with
// the error's text; counters and target_path stay as the run left them.
void finish_backup_status(app_state::FullBackupRuntime& runtime, const std::expected<void, BackupError>& result);

// The retry observer of a run: answers false once the cancel flag is set,
// shows a wait as "waiting_connection" and puts the earlier status back
// when the wait is over.
retry::RetryObserver backup_transfer_observer(std::shared_ptr<app_state::FullBackupRuntime> runtime);

// The local destination of a server-given relative path below `base` of the
// backup folder: '\' counts as '/'; an empty or blank path, a drive or share
// prefix, a leading '/', a first component "." and ".." anywhere are refused
// with kBadServerPathText; the joined path must then pass the sync path rules
// (`validate_sync_path`), whose errors are kept.
[[nodiscard]] std::expected<std::filesystem::path, BackupError> sanitize_backup_path(
    const std::filesystem::path& folder, std::string_view base, std::string_view relative);

// Where one copy is written: its folder, walked from the backup folder one
// component at a time without following links (missing folders are made on
// the way) and held open, and the copy's name in that open folder, which the
// copy works relative to. A folder swapped for a link after this check
// cannot lead the copy elsewhere. Refusals as for `sanitize_backup_path`.
struct BackupDestination {
  std::shared_ptr<const platform::File> folder;  // the copy's folder, open while this value lives
  std::string name;                              // the copy's file name in that folder
  std::filesystem::path shown;                   // the same file below the folder the user chose
};
// What a run keeps between its copies: the path checker of the run (each
// folder is looked at once) and the last folder opened, so that the files of
// one folder do not walk to it again (the open folder is the one checked
// before). One cache serves one backup folder.
struct DestinationCache {
  std::optional<two_way::SyncPathChecker> checker;
  std::filesystem::path canonical_folder;
  std::filesystem::path parent;  // the checked path of the folder held in `folder`
  std::shared_ptr<const platform::File> folder;
};
[[nodiscard]] std::expected<BackupDestination, BackupError> open_backup_destination(const std::filesystem::path& folder,
                                                                                    std::string_view base,
                                                                                    std::string_view relative,
                                                                                    DestinationCache* cache = nullptr);

std::string container_file_name(std::string_view path);

// Copies one file through the verified download, stopped by the runtime's
// cancel flag; counts the finished file and its size in the status.
// A failure's text names the file below the folder the user chose, never
// the path through the open folder.
[[nodiscard]] std::expected<std::uint64_t, BackupError> copy_backup_file(
    const http::HttpRequest& request, const BackupDestination& destination, std::uint64_t expected_size,
    const std::optional<std::string>& expected_hash, app_state::FullBackupRuntime& runtime);

}  // namespace tervox::backup
