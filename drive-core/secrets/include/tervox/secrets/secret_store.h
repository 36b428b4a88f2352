#pragma once
// The application's secrets in the credential store: one entry per secret,
// all under the application identifier as service name. Values are bytes;
// texts are stored as their UTF-8 bytes, the Master Key as its 32 raw bytes.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tervox/platform/credential_store.h"
#include "tervox/secrets/secret_bytes.h"

namespace tervox::secrets {

// Entries of the application.
inline constexpr std::string_view kSessionEntry = "session";                    // the session text
inline constexpr std::string_view kMasterKeyEntry = "master-key";               // 32 raw bytes
inline constexpr std::string_view kMasterKeyOwnerEntry = "master-key-owner";    // account id
inline constexpr std::string_view kE2ePendingEntry = "e2e-pending";             // a prepared recovery
inline constexpr std::string_view kE2eVerifiedEntry = "e2e-recovery-verified";  // account id
inline constexpr std::string_view kDevicePublicIdEntry = "device-public-id";    // 32 hex characters

// The service name of every entry: "com.tervox.drive.pilot".
std::string credential_service_name();

// A failed store operation; the store's description is inside. The
// operation changed nothing.
struct SecretStoreError {
  platform::CredentialError credential;

  // "Ошибка системного хранилища секретов: {}" with the store's description.
  std::string text() const;
};

// The stored bytes, or none when the entry does not exist.
[[nodiscard]] std::expected<std::optional<SecretBytes>, SecretStoreError> secret_get(platform::CredentialStore& store,
                                                                                     std::string_view entry);
// Creates or replaces the entry.
[[nodiscard]] std::expected<void, SecretStoreError> secret_set(platform::CredentialStore& store, std::string_view entry,
                                                               std::span<const unsigned char> value);
[[nodiscard]] std::expected<void, SecretStoreError> secret_set(platform::CredentialStore& store, std::string_view entry,
                                                               std::string_view text);
// Removes the entry; succeeds also when it does not exist.
[[nodiscard]] std::expected<void, SecretStoreError> secret_delete(platform::CredentialStore& store,
                                                                  std::string_view entry);

}  // namespace tervox::secrets
