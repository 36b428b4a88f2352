#include "tervox/secrets/secret_state.h"

#include "tervox/foundation/unicode.h"

namespace tervox::secrets {

SecretState::SecretState(std::shared_ptr<platform::CredentialStore> store_)
    : store(std::move(store_)), service(store->service()) {}

std::unique_ptr<SecretState> SecretState::with_system_store() {
  return std::make_unique<SecretState>(platform::open_system_credential_store(credential_service_name()));
}

std::expected<SecretString, std::string> current_session(SecretState& state) {
  {
    auto cache = state.session_cache.lock();
    if (!cache) return std::unexpected(std::string(kSessionUnavailableText));
    if (**cache) return ***cache;
  }
  // No cache lock is held while the store is read.
  auto stored = secret_get(*state.store, kSessionEntry);
  if (!stored) return std::unexpected(stored.error().text());
  if (!*stored || !is_valid_utf8((*stored)->text())) return std::unexpected(std::string(kSignInFirstText));
  SecretString session(std::move(**stored));

  auto cache = state.session_cache.lock();
  if (!cache) return std::unexpected(std::string(kSessionUnavailableText));
  **cache = session;  // replaces whatever another thread cached meanwhile
  return session;
}

std::expected<std::optional<MasterKey>, std::string> current_master_key(SecretState& state) {
  {
    auto cache = state.master_key_cache.lock();
    if (!cache) return std::unexpected(std::string(kKeyUnavailableText));
    if (**cache) return ***cache;
  }
  auto stored = secret_get(*state.store, kMasterKeyEntry);
  if (!stored) return std::unexpected(stored.error().text());
  // A value of any other length is no usable key; it is not an error.
  if (!*stored || (*stored)->size() != kMasterKeySize) return std::nullopt;
  const MasterKey key(std::span<const unsigned char, kMasterKeySize>((*stored)->data(), kMasterKeySize));

  auto cache = state.master_key_cache.lock();
  if (!cache) return std::unexpected(std::string(kKeyUnavailableText));
  **cache = key;
  return key;
}

std::expected<SecretString, std::string> secret_by_name(SecretState& state, std::string_view name) {
  if (name == kSessionEntry) return current_session(state);
  return std::unexpected(std::string(kUnknownSecretText));
}

}  // namespace tervox::secrets
