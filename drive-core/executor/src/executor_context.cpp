/*
 * Builds the executor's error values and answers the questions that decide how a failed upload is
 * handed back. Each factory pairs a kind with the one detail that kind needs, and text() later
 * reads the detail by kind, so the two must stay matched. Staging failures are translated into the
 * same kinds by from_staging. A caller asks is_stop first, then is_local_file, and treats what
 * remains as retryable.
 */
#include "tervox/executor/executor_context.h"

#include <fmt/format.h>

#include "tervox/tervox_file/texts.h"

namespace tervox::executor {

namespace fs = std::filesystem;

ExecutorError ExecutorError::local_changed(fs::path source) {
  return ExecutorError(ExecutorErrorKind::LocalChanged, std::move(source));
}
// These three carry no detail, as their text depends on the kind alone.
ExecutorError ExecutorError::missing_master_key() { return ExecutorError(ExecutorErrorKind::MissingMasterKey, {}); }
ExecutorError ExecutorError::chunk_mismatch() { return ExecutorError(ExecutorErrorKind::ChunkMismatch, {}); }
ExecutorError ExecutorError::unconfirmed() { return ExecutorError(ExecutorErrorKind::Unconfirmed, {}); }
ExecutorError ExecutorError::store(store::StoreError error) {
  return ExecutorError(ExecutorErrorKind::Store, std::move(error));
}
ExecutorError ExecutorError::filesystem(IoError error) {
  return ExecutorError(ExecutorErrorKind::Filesystem, std::move(error));
}
ExecutorError ExecutorError::transfer(transport::StorageError error) {
  return ExecutorError(ExecutorErrorKind::Transfer, std::move(error));
}
ExecutorError ExecutorError::encryption(tervox_file::ContainerError error) {
  return ExecutorError(ExecutorErrorKind::Encryption, std::move(error));
}

// Each case dereferences the detail belonging to its kind without a check, so a staging error must
// carry it.
ExecutorError ExecutorError::from_staging(tervox_file::StagingError error) {
  using tervox_file::StagingErrorKind;
  switch (error.kind()) {
    case StagingErrorKind::LocalChanged:
      return local_changed(*error.source_path());
    case StagingErrorKind::MissingMasterKey:
      return missing_master_key();
    case StagingErrorKind::Encryption:
      return encryption(*error.container_error());
    case StagingErrorKind::Filesystem:
      return filesystem(*error.io_error());
    case StagingErrorKind::Store: {
      // The executor's recorder wraps the store's own error (stage_upload).
      const IoError& failure = *error.io_error();
      // Unwrapping keeps the store's own error; otherwise only its text survives, as an invalid
      // query.
      if (const auto* inner = failure.inner_as<store::StoreError>()) return store(*inner);
      return store(store::StoreError::invalid_query(failure.text()));
    }
  }
  // Reached only by a kind outside the cases above; it then counts as a local-file failure.
  return filesystem(IoError(IoErrorKind::Other, error.text()));
}

// A stop may come as an interrupted I/O error or inside a transfer error.
bool ExecutorError::is_stop() const {
  if (const auto* io = io_error()) return io->kind() == IoErrorKind::Interrupted;
  if (const auto* storage = storage_error()) return storage->is_stop();
  return false;
}

bool ExecutorError::is_local_file() const {
  // An interrupted read has kind Filesystem too; without this test it would count as a failed
  // attempt.
  if (is_stop()) return false;
  switch (kind_) {
    case ExecutorErrorKind::LocalChanged:
    case ExecutorErrorKind::Filesystem:
      return true;
    case ExecutorErrorKind::Transfer:
      // A staged file that ends early during a chunked send arrives as Transfer holding LocalFile,
      // so it is held, not retried at once.
      return storage_error()->get<transport::StorageError::LocalFile>() != nullptr;
    default:
      return false;
  }
}

// std::get throws if the detail does not match the kind.
std::string ExecutorError::text() const {
  switch (kind_) {
    case ExecutorErrorKind::LocalChanged:
      return tervox_file::local_changed_text(std::get<fs::path>(detail_));
    case ExecutorErrorKind::MissingMasterKey:
      return std::string(tervox_file::kMissingMasterKeyText);
    case ExecutorErrorKind::ChunkMismatch:
      return "Размер или границы chunks не совпадают с планом";
    case ExecutorErrorKind::Unconfirmed:
      return "Сервер не подтвердил file_id, revision и SHA-256. Загрузка не отмечена готовой";
    case ExecutorErrorKind::Store:
      return std::string(tervox_file::kStoreErrorPrefix) + std::get<store::StoreError>(detail_).text();
    case ExecutorErrorKind::Filesystem:
      return std::string(tervox_file::kFilesystemErrorPrefix) + std::get<IoError>(detail_).text();
    case ExecutorErrorKind::Transfer:
      return fmt::format("Ошибка передачи: {}", std::get<transport::StorageError>(detail_).text());
    case ExecutorErrorKind::Encryption:
      return std::string(tervox_file::kEncryptionErrorPrefix) + std::get<tervox_file::ContainerError>(detail_).text();
  }
  return {};
}

}  // namespace tervox::executor
