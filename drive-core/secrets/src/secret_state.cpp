#include "tervox/secrets/secret_state.h"

#include "tervox/foundation/expected.h"
#include "tervox/foundation/unicode.h"

namespace tervox::secrets {

SecretState::SecretState(std::shared_ptr<platform::CredentialStore> store_)
    : store(std::move(store_)), service(store->service()) {}

std::unique_ptr<SecretState> SecretState::with_system_store() {
  return std::make_unique<SecretState>(platform::open_system_credential_store(credential_service_name()));
}

std::expected<SecretString, SecretStateError> current_session(SecretState& state) {
  std::uint64_t mark = 0;
  {
    auto cache = state.session_cache.lock();
    if (!cache) return std::unexpected(std::string(kSessionUnavailableText));
    if ((*cache)->has_value()) return *(*cache)->value();
    mark = (*cache)->changes();
  }
  // No cache lock is held while the store is read.
  auto stored = TERVOX_TRY(secret_get(*state.store, kSessionEntry));
  if (!stored || !is_valid_utf8(stored->text())) return std::unexpected(std::string(kSignInFirstText));
  SecretString session(std::move(*stored));

  auto cache = state.session_cache.lock();
  if (!cache) return std::unexpected(std::string(kSessionUnavailableText));
  // Another reader's refill of the same entry is replaced; a write or a
  // sign-out since the mark is kept and answered.
  if ((*cache)->refill(session, mark)) return session;
  if ((*cache)->has_value()) return *(*cache)->value();
  return std::unexpected(std::string(kSignInFirstText));
}

std::expected<std::optional<MasterKey>, SecretStateError> current_master_key(SecretState& state) {
  std::uint64_t mark = 0;
  {
    auto cache = state.master_key_cache.lock();
    if (!cache) return std::unexpected(std::string(kKeyUnavailableText));
    if ((*cache)->has_value()) return *(*cache)->value();
    mark = (*cache)->changes();
  }
  const auto stored = TERVOX_TRY(secret_get(*state.store, kMasterKeyEntry));
  // A value of any other length is no usable key; it is not an error.
  if (!stored || stored->size() != kMasterKeySize) return std::nullopt;
  const MasterKey key(std::span<const unsigned char, kMasterKeySize>(stored->data(), kMasterKeySize));

  auto cache = state.master_key_cache.lock();
  if (!cache) return std::unexpected(std::string(kKeyUnavailableText));
  if ((*cache)->refill(key, mark)) return key;
  return (*cache)->value();
}

std::expected<SecretString, SecretStateError> secret_by_name(SecretState& state, std::string_view name) {
  if (name == kSessionEntry) return current_session(state);
  return std::unexpected(std::string(kUnknownSecretText));
}

}  // namespace tervox::secrets
