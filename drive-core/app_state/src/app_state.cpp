/*
 * Builds the application state at start-up: it opens the database, sweeps the staging folder,
 * settles the device public id and then refreshes the local device row. A failure of the open, the
 * credential store or the row write ends the start with that step's error, while the sweep's
 * result is ignored. The steps share one bare connection, which moves into the shared store at the
 * end.
 */
#include "tervox/app_state/app_state.h"

#include "tervox/foundation/expected.h"
#include "tervox/foundation/ids.h"
#include "tervox/foundation/unicode.h"
#include "tervox/secrets/secret_store.h"
#include "tervox/store/jobs.h"

namespace tervox::app_state {

namespace {

// The stored device public id, or a new one written to the credential store.
std::expected<std::string, AppStateError> device_public_id(platform::CredentialStore& credentials) {
  // A failed read ends the start here; only an entry that is really absent leads to a new id
  // below.
  auto stored = TERVOX_TRY(secrets::secret_get(credentials, secrets::kDevicePublicIdEntry));
  if (stored) {
    std::string text(stored->text());
    if (!is_valid_utf8(text)) return std::unexpected(std::string("invalid utf-8 sequence in the device public id"));
    return text;
  }
  std::string fresh = new_random_id();
  // The id is handed out only once it is stored, otherwise the next start would find no entry and
  // make another one.
  TERVOX_TRY(secrets::secret_set(credentials, secrets::kDevicePublicIdEntry, std::string_view(fresh)));
  return fresh;
}

}  // namespace

std::expected<std::unique_ptr<AppState>, AppStateError> open_app_state(const std::filesystem::path& data_dir,
                                                                       platform::CredentialStore& credentials) {
  auto conn = TERVOX_TRY(store::open_store(data_dir / kDatabaseFileName));
  // Staging files of uploads that are over only take room; a sweep that
  // fails leaves them for the next start.
  (void)sweep_staging(conn, data_dir / kStagingDirName);
  std::string public_id = TERVOX_TRY(device_public_id(credentials));
  TERVOX_TRY(store::upsert_device(
      conn, store::DeviceRecord{std::string(store::kLocalDeviceId), public_id, std::string(kDevicePlatform),
                                std::string(kDeviceName), std::string(kLocalDeviceOrigin)}));
  // conn is moved from here on, so steps that need the bare connection belong above.
  auto shared = std::make_shared<runtime::SharedStore>(std::optional<store::StoreConnection>(std::move(conn)));
  return std::make_unique<AppState>(std::move(shared), data_dir, std::move(public_id),
                                    std::make_shared<FullBackupRuntime>());
}

runtime::AppHandle runtime_handle(const AppState& app, std::shared_ptr<runtime::SyncRuntime> runtime) {
  return runtime::AppHandle{app.store, std::move(runtime)};
}

}  // namespace tervox::app_state
