#pragma once
// What every upload call of a worker shares: the context it hands in, and the
// one error type of the upload executor, its chunk pool and the staging of
// its files. The error's display text is what the operation's stored error and
// the page show.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "tervox/platform/io_error.h"
#include "tervox/store/store_error.h"
#include "tervox/tervox_file/container.h"
#include "tervox/tervox_file/upload_staging.h"
#include "tervox/transport/clients.h"
#include "tervox/transport/errors.h"

namespace tervox::executor {

// Handed in by the caller and only read. The client and the key must outlive
// every call that gets the context.
struct ExecutorContext {
  // "staging" in the application's data folder.
  std::filesystem::path staging_dir;
  // The calling worker's storage client.
  const transport::StorageClient& client;
  // The account's master key, when the job runner obtained one; only
  // encrypted jobs need it.
  std::optional<tervox_file::MasterKeyView> master_key;
};

enum class ExecutorErrorKind {
  LocalChanged,  // the source path: "Локальный файл изменился или недоступен: {}"
  MissingMasterKey,  // "Для зашифрованной папки отсутствует Master Key"
  ChunkMismatch,     // "Размер или границы chunks не совпадают с планом"
  Unconfirmed,  // "Сервер не подтвердил file_id, revision и SHA-256. Загрузка не отмечена готовой"
  Store,        // a store error: "Ошибка локальной базы: {}"
  Filesystem,   // an I/O error: "Ошибка файловой системы: {}"
  Transfer,     // a storage error: "Ошибка передачи: {}"
  Encryption,   // a container error: "Ошибка шифрования: {}"
};

class ExecutorError {
 public:
  static ExecutorError local_changed(std::filesystem::path source);
  static ExecutorError missing_master_key();
  static ExecutorError chunk_mismatch();
  static ExecutorError unconfirmed();
  static ExecutorError store(store::StoreError error);
  static ExecutorError filesystem(IoError error);
  static ExecutorError transfer(transport::StorageError error);
  static ExecutorError encryption(tervox_file::ContainerError error);
  // The same failure of the staging step. A store failure keeps the store's
  // own error, so that callers can still test its kind and result code.
  static ExecutorError from_staging(tervox_file::StagingError error);

  ExecutorErrorKind kind() const { return kind_; }
  // The carried value, where the kind has one.
  const std::filesystem::path* source_path() const { return std::get_if<std::filesystem::path>(&detail_); }
  const store::StoreError* store_error() const { return std::get_if<store::StoreError>(&detail_); }
  const IoError* io_error() const { return std::get_if<IoError>(&detail_); }
  const transport::StorageError* storage_error() const { return std::get_if<transport::StorageError>(&detail_); }
  const tervox_file::ContainerError* container_error() const {
    return std::get_if<tervox_file::ContainerError>(&detail_);
  }

  std::string text() const;

  // The user's stop (a stopped transfer, hashing or staging): never a failed
  // attempt of the operation, which goes back to the queue uncounted.
  bool is_stop() const;
  // The local file could not be read as the scan saw it (changed, gone,
  // unreadable, a read or staging failure on this computer), not a failure
  // of the service or of the store; never a stop.
  bool is_local_file() const;

 private:
  using Detail = std::variant<std::monostate, std::filesystem::path, store::StoreError, IoError,
                              transport::StorageError, tervox_file::ContainerError>;
  ExecutorError(ExecutorErrorKind kind, Detail detail) : kind_(kind), detail_(std::move(detail)) {}

  ExecutorErrorKind kind_;
  Detail detail_;
};

}  // namespace tervox::executor
