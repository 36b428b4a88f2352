/*
 * Takes the account lock and keeps the credential store and the in-memory caches in step when a
 * session or Master Key changes. A command gets its guard from lock_login first and holds it while
 * it calls the other steps, which lock only the caches they touch. Entries in the store are
 * written or deleted before the caches change.
 */
#include "account_internal.h"

#include "tervox/account/sign_in.h"
#include "tervox/foundation/expected.h"
#include "tervox/secrets/secret_store.h"

namespace tervox::account::detail {

std::expected<LoginGuard, AccountError> lock_login(secrets::SecretState& state) {
  auto guard = state.login_lock.lock();
  if (!guard) return std::unexpected(std::string(kSignInUnavailableText));
  return std::move(*guard);
}

bool is_session_rejected(const account_session::AuthError& error) {
  const auto status = error.status();
  return status == 401 || status == 403;
}

std::expected<void, AccountError> forget_rejected_session(secrets::SecretState& state) {
  // Both deletes are tried whatever the first answers: a Master Key left
  // behind a session that could not be deleted is the worse leftover.
  auto session = secrets::secret_delete(*state.store, secrets::kSessionEntry);
  auto key = secrets::secret_delete(*state.store, secrets::kMasterKeyEntry);
  // Emptied even when a delete failed; a store error is still answered ahead of a cache error.
  auto caches = empty_caches(state);
  if (!session) return std::unexpected(std::move(session).error());
  if (!key) return std::unexpected(std::move(key).error());
  return caches;
}

std::expected<void, AccountError> empty_caches(secrets::SecretState& state) {
  {
    // The inner scope releases this lock before the next is taken, so the two cache locks are not
    // held together.
    auto cache = state.session_cache.lock();
    if (!cache) return std::unexpected(std::string(secrets::kSessionUnavailableText));
    (*cache)->clear();
  }
  auto cache = state.master_key_cache.lock();
  if (!cache) return std::unexpected(std::string(secrets::kKeyUnavailableText));
  (*cache)->clear();
  return {};
}

std::expected<void, AccountError> store_master_key(secrets::SecretState& state, const secrets::MasterKey& key,
                                                   std::string_view owner, KeyOrder order) {
  const auto write_owner = [&] { return secrets::secret_set(*state.store, secrets::kMasterKeyOwnerEntry, owner); };
  const auto write_key = [&] { return secrets::secret_set(*state.store, secrets::kMasterKeyEntry, key.span()); };
  if (order == KeyOrder::OwnerFirst) {
    TERVOX_TRY(write_owner());
    TERVOX_TRY(write_key());
  } else {
    TERVOX_TRY(write_key());
    TERVOX_TRY(write_owner());
  }
  // Reached only after both writes succeeded; a failed write returns earlier and leaves the cached
  // key as it was.
  auto cache = state.master_key_cache.lock();
  if (!cache) return std::unexpected(std::string(secrets::kKeyUnavailableText));
  (*cache)->set(key);
  return {};
}

}  // namespace tervox::account::detail
