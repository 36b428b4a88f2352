#pragma once
// The process-wide secret state: the credential store of the application,
// in-memory caches of the session and the Master Key, the second-factor
// challenges that wait for a code, and the lock that lets one account
// operation run at a time.
//
// Locks. Each field below has its own mutex; a mutex whose holder failed is
// poisoned and every later locker reports its fixed text instead of going
// on. `login_lock` is held by an account operation from its first step to
// its last (service requests included) and, where several of these locks are
// held at once, is always taken first. `pending_login` and
// `pending_key_access` are held across the confirmation request that uses
// the held challenge. The two caches are held only to look at or replace the
// value, never across a credential-store call or a request, so a slow store
// never blocks a reader of a filled cache.
//
// The caches are filled by the getters below and by the operations that
// write or delete "session" and "master-key", which keep them in step with
// the store; nothing empties them on a timer. A getter that found its cache
// empty reads the store without a lock and may only put what it read back
// when no write or clearing came meanwhile: a sign-out wins over every refill
// that started before it, so no session or key outlives it in memory.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tervox/foundation/error_text.h"
#include "tervox/foundation/poison_mutex.h"
#include "tervox/platform/credential_store.h"
#include "tervox/secrets/secret_bytes.h"
#include "tervox/secrets/secret_store.h"

namespace tervox::secrets {

// A second-factor challenge of the service, pending until its code comes.
struct LoginChallenge {
  std::string challenge_id;
  // The offered methods, in the service's order.
  std::vector<std::string> methods;
  // Cookie name to value (ascending byte order of the names): the cookies the
  // challenge's request was sent with, updated by its reply.
  std::map<std::string, std::string> cookies;

  bool operator==(const LoginChallenge&) const = default;
};

// The value of one cache and the count of its writes and clearings, which
// tells a getter whether its refill is still current.
template <class T>
class SecretCache {
 public:
  const std::optional<T>& value() const { return value_; }
  bool has_value() const { return value_.has_value(); }
  // Replaces the value as a write of the store's entry does.
  void set(T value) {
    value_ = std::move(value);
    ++changes_;
  }
  // Empties the cache as a deletion of the store's entry (a sign-out) does.
  void clear() {
    value_.reset();
    ++changes_;
  }
  // A mark taken while the lock is held, for `refill`.
  std::uint64_t changes() const { return changes_; }
  // Puts back a value read from the store since `mark` was taken, unless
  // the cache was written or cleared meanwhile; answers whether it did.
  bool refill(T value, std::uint64_t mark) {
    if (changes_ != mark) return false;
    value_ = std::move(value);
    return true;
  }

 private:
  std::optional<T> value_;
  std::uint64_t changes_ = 0;
};

struct SecretState {
  // `store` serves the entries of its service name; in production the
  // Secret Service store for credential_service_name().
  explicit SecretState(std::shared_ptr<platform::CredentialStore> store);
  // The production state: the Secret Service store for
  // credential_service_name(). Tests build theirs on a MemoryCredentialStore.
  static std::unique_ptr<SecretState> with_system_store();
  SecretState(const SecretState&) = delete;
  SecretState& operator=(const SecretState&) = delete;

  const std::shared_ptr<platform::CredentialStore> store;
  // The service name of every entry (the store's).
  const std::string service;

  PoisonMutex<std::monostate> login_lock;
  PoisonMutex<SecretCache<SecretString>> session_cache;
  PoisonMutex<SecretCache<MasterKey>> master_key_cache;
  PoisonMutex<std::optional<LoginChallenge>> pending_login;
  PoisonMutex<std::optional<LoginChallenge>> pending_key_access;
};

// Fixed texts of the getters, shown to the user as they are.
inline constexpr std::string_view kSessionUnavailableText = "Сессия недоступна";
inline constexpr std::string_view kSignInFirstText = "Сначала выполните вход в TERVOX";
inline constexpr std::string_view kKeyUnavailableText = "Ключ недоступен";
inline constexpr std::string_view kUnknownSecretText = "Запрошен неизвестный секрет";

// The getters' error: one of the fixed texts above, or the credential
// store's failure, kept with its type.
using SecretStateError = ModuleError<SecretStoreError>;

// The session text: from the cache, else from the entry "session" (then
// cached). Fails with "Сессия недоступна" when the cache lock is poisoned,
// "Сначала выполните вход в TERVOX" when no session is stored or it is not
// UTF-8 (nothing is cached then), or the store's error. When the cache
// was written while the store was read, that value is answered; when it was
// emptied (a sign-out), "Сначала выполните вход в TERVOX".
[[nodiscard]] std::expected<SecretString, SecretStateError> current_session(SecretState& state);

// The Master Key: from the cache, else from the entry "master-key" (then
// cached). None when no usable key is stored (absent, or not exactly 32
// bytes; nothing is cached then). Fails with "Ключ недоступен" when the cache
// lock is poisoned, or the store's error. The owner entry is not looked
// at. As for the session, a write or clearing of the cache during the store
// read wins: its value (or none) is answered.
[[nodiscard]] std::expected<std::optional<MasterKey>, SecretStateError> current_master_key(SecretState& state);

// The secret text of `name`; only "session" (byte for byte) is served, any
// other name fails with "Запрошен неизвестный секрет".
[[nodiscard]] std::expected<SecretString, SecretStateError> secret_by_name(SecretState& state, std::string_view name);

}  // namespace tervox::secrets
