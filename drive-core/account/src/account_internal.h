#pragma once
// Steps shared by the account commands.

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "tervox/account/errors.h"
#include "tervox/account_session/auth_error.h"
#include "tervox/foundation/poison_mutex.h"
#include "tervox/secrets/secret_bytes.h"
#include "tervox/secrets/secret_state.h"

namespace tervox::account::detail {

using LoginGuard = PoisonGuard<std::monostate>;

// Takes login_lock for a whole command, or "Вход недоступен" when poisoned.
[[nodiscard]] std::expected<LoginGuard, AccountError> lock_login(secrets::SecretState& state);

// The service refused the session itself (HTTP 401 or 403).
bool is_session_rejected(const account_session::AuthError& error);

// Forgets a session the service rejected: deletes "session" and "master-key"
// (the second also when the first fails) and empties both caches. Fails with
// the store's text of the first delete that failed (the entry stays, so the
// rejection is met and the delete tried again at the next check), else with a
// poisoned cache's text. Renewals and the key owner stay.
[[nodiscard]] std::expected<void, AccountError> forget_rejected_session(secrets::SecretState& state);

// Empties the session cache, then the Master Key cache; fails with the text of
// the first one found poisoned.
[[nodiscard]] std::expected<void, AccountError> empty_caches(secrets::SecretState& state);

// Which entry of a Master Key is written first.
enum class KeyOrder { OwnerFirst, KeyFirst };

// Stores `key` of `owner` in "master-key" and "master-key-owner" in `order`,
// then caches it. Fails with the store's text (what was written stays) or
// "Ключ недоступен" when the cache is poisoned (the entries stay written).
[[nodiscard]] std::expected<void, AccountError> store_master_key(secrets::SecretState& state,
                                                                 const secrets::MasterKey& key, std::string_view owner,
                                                                 KeyOrder order);

}  // namespace tervox::account::detail
