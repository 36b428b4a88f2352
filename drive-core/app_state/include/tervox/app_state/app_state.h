#pragma once
// The application's shared state: the index-store connection behind its
// mutex, the data directory, this device's public id and the full-backup
// runtime. Command bodies take it by reference; background threads keep
// shared references to the parts they use.
//
//   auto app = TERVOX_TRY(open_app_state(data_dir, credentials));
//   auto store = TERVOX_TRY(lock_store(*app));
//   auto jobs = TERVOX_TRY(store::list_jobs(*store));  // in a function whose error takes a StoreError
//
// Threading: the connection is used only under `store`'s mutex. Worker
// threads that need the database open private connections to
// `database_path()`. Where the queue state of `SyncRuntime` is locked too, it
// is locked first.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tervox/app_state/full_backup_runtime.h"
#include "tervox/foundation/error_text.h"
#include "tervox/foundation/poison_mutex.h"
#include "tervox/platform/credential_store.h"
#include "tervox/runtime/store_lock.h"
#include "tervox/runtime/sync_runtime.h"
#include "tervox/secrets/secret_store.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"

namespace tervox::app_state {

// The text of a store lock whose holder failed.
using runtime::kStoreBusyText;

// What this installation tells the service and its own devices row about
// itself.
using store::kDeviceName;
using store::kDevicePlatform;
// created_at of the local device row: where the row came from, not a time.
inline constexpr std::string_view kLocalDeviceOrigin = "desktop";

inline constexpr std::string_view kDatabaseFileName = "drive.sqlite";
// Where encrypted uploads are staged, in the data directory.
inline constexpr std::string_view kStagingDirName = "staging";

struct AppState {
  AppState(std::shared_ptr<runtime::SharedStore> store, std::filesystem::path data_dir, std::string device_public_id,
           std::shared_ptr<FullBackupRuntime> full_backup)
      : store(std::move(store)),
        data_dir(std::move(data_dir)),
        device_public_id(std::move(device_public_id)),
        full_backup(std::move(full_backup)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Holds the open connection for the life of the state; the optional is
  // never empty.
  const std::shared_ptr<runtime::SharedStore> store;
  const std::filesystem::path data_dir;
  const std::string device_public_id;
  const std::shared_ptr<FullBackupRuntime> full_backup;

  std::filesystem::path database_path() const { return data_dir / kDatabaseFileName; }
};

// The store lock of tervox/runtime/store_lock.h over this state's store.
using runtime::StoreLock;
// Waits for the store; a poisoned lock fails with `poisoned_text`.
[[nodiscard]] inline std::expected<StoreLock, Refusal> lock_store(AppState& app,
                                                                  std::string_view poisoned_text = kStoreBusyText) {
  return runtime::lock_store(*app.store, poisoned_text);
}
// As lock_store without waiting: none while another thread holds the store.
[[nodiscard]] inline std::optional<std::expected<StoreLock, Refusal>> try_lock_store(
    AppState& app, std::string_view poisoned_text = kStoreBusyText) {
  return runtime::try_lock_store(*app.store, poisoned_text);
}

// The error of opening the state: the store's or the credential store's, or
// a refusal of a stored device id.
using AppStateError = ModuleError<store::StoreError, secrets::SecretStoreError>;

// The state as the start-up builds it over an existing `data_dir`:
//   1. opens "drive.sqlite" there (created when missing) with the 10-second
//      busy timeout and WAL, migrates it, turns operations left running
//      into retryable ones and jobs left running into stopped ones, and
//      sweeps the staging files of uploads that are over from "staging";
//   2. reads the device public id from the credential entry
//      "device-public-id", or makes a new one and stores it there first; a
//      stored value that is not UTF-8 fails;
//   3. writes the local device row ("local-device", the public id, "linux",
//      "Tervox Sync"; created_at "desktop" when the row is new, kept when
//      not);
//   4. builds the full-backup runtime from its initial status.
// The first failure is the result, with the store's or the credential
// store's text; nothing done before it is undone.
[[nodiscard]] std::expected<std::unique_ptr<AppState>, AppStateError> open_app_state(
    const std::filesystem::path& data_dir, platform::CredentialStore& credentials);

// The start-up's sweep of the staging folder: deletes the containers and
// sidecars (and their temporary files) of operations that are completed or
// cancelled, or whose row is gone with its job. Answers how many files went;
// a store failure is returned, a folder that cannot be listed sweeps nothing.
[[nodiscard]] std::expected<int, store::StoreError> sweep_staging(store::StoreConnection& conn,
                                                                  const std::filesystem::path& staging_dir);

// The queue runtime's view of the application: this state's store and `runtime`.
runtime::AppHandle runtime_handle(const AppState& app, std::shared_ptr<runtime::SyncRuntime> runtime);

}  // namespace tervox::app_state
