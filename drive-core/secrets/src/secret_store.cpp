/*
 * Carries secret entries to and from a platform credential store, handing each call on and turning
 * the store's error into one whose text opens with a fixed prefix. Nothing is kept here, so each
 * read, write or removal goes to the store.
 */
#include "tervox/secrets/secret_store.h"

#include "tervox/foundation/expected.h"
#include "tervox/platform/data_dir.h"

namespace tervox::secrets {

std::string credential_service_name() { return std::string(platform::kApplicationId); }

std::string SecretStoreError::text() const { return "Ошибка системного хранилища секретов: " + credential.text(); }

namespace {

SecretStoreError wrap(platform::CredentialError error) { return SecretStoreError{std::move(error)}; }

}  // namespace

std::expected<std::optional<SecretBytes>, SecretStoreError> secret_get(platform::CredentialStore& store,
                                                                       std::string_view entry) {
  auto value = TERVOX_TRY_MAP(store.read(entry), wrap);
  // A missing entry is a success without a value, distinct from an entry that holds zero bytes.
  if (!value) return std::nullopt;
  return SecretBytes(std::move(*value));
}

std::expected<void, SecretStoreError> secret_set(platform::CredentialStore& store, std::string_view entry,
                                                 std::span<const unsigned char> value) {
  TERVOX_TRY_MAP(store.write(entry, value), wrap);
  return {};
}

std::expected<void, SecretStoreError> secret_set(platform::CredentialStore& store, std::string_view entry,
                                                 std::string_view text) {
  // The length comes from the view, so the text needs no terminator and may contain zero bytes.
  return secret_set(store, entry, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

std::expected<void, SecretStoreError> secret_delete(platform::CredentialStore& store, std::string_view entry) {
  TERVOX_TRY_MAP(store.remove(entry), wrap);
  return {};
}

}  // namespace tervox::secrets
