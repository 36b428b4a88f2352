/*
 * Brings the account's Master Key onto this device, either from the service or by opening an
 * envelope with a passphrase or recovery key. recover_master_key asks the service; when a second
 * factor is demanded it leaves a challenge in pending_key_access, which confirm_master_key checks
 * before going on to fetch_existing_master_key. unlock_local_master_key is the path that opens an
 * envelope instead. A newly obtained key passes through store_master_key before kReady is
 * answered.
 */
#include "tervox/account/master_key.h"

#include "account_internal.h"
#include "tervox/account/requests.h"
#include "tervox/foundation/expected.h"
#include "tervox/keys/key_bundles.h"

namespace tervox::account {
namespace {

using detail::KeyOrder;
using detail::lock_login;

const KeyAccessResult kReady{true, false, {}};

// These names differ from the words unlock_local_master_key compares with, which are "passphrase"
// and "recovery".
KeyAccessResult zero_knowledge_result() { return KeyAccessResult{false, true, {"local-recovery", "local-passphrase"}}; }

}  // namespace

std::expected<KeyAccessResult, AccountError> recover_master_key(secrets::SecretState& state,
                                                                const AccountService& service) {
  auto held = TERVOX_TRY(lock_login(state));
  // A key already at hand ends the command before a client is made.
  if (TERVOX_TRY(secrets::current_master_key(state))) return kReady;
  const secrets::SecretString session = TERVOX_TRY(secrets::current_session(state));
  const auto client = TERVOX_TRY(service.new_client());
  const CryptoBundle bundle = TERVOX_TRY(fetch_crypto_bundle(client, session.view()));
  // Tested ahead of easy_recovery, which is not called for an account in this mode.
  if (bundle.recovery_mode == kZeroKnowledgeMode) return zero_knowledge_result();

  auto key = easy_recovery(client, session.view());
  if (key) {
    // The owner's id is read before anything is stored, so a failed read leaves the store and the
    // cache unchanged.
    const Account account = TERVOX_TRY(fetch_account(client, session.view()));
    TERVOX_TRY(detail::store_master_key(state, *key, account.id, KeyOrder::OwnerFirst));
    return kReady;
  }
  const auto status = key.error().status();
  // Here 403 is a demand for a second factor and does not sign the user out, unlike a 403 at a
  // renewal.
  if (status == 403) {
    LoginChallenge challenge = TERVOX_TRY(step_up(client, session.view(), *service.clock));
    // The methods are copied out now because the challenge itself is moved into the pending slot
    // below, where it replaces an earlier one.
    KeyAccessResult result{false, true, challenge.methods};
    auto pending = state.pending_key_access.lock();
    if (!pending) return std::unexpected(std::string(kConfirmationUnavailableText));
    **pending = std::move(challenge);
    return result;
  }
  if (status == 404) return std::unexpected(std::string(kEasyRecoveryUnavailableText));
  return std::unexpected("Получение ключа: " + key.error().text());
}

std::expected<KeyAccessResult, AccountError> confirm_master_key(secrets::SecretState& state,
                                                                const AccountService& service, std::string_view method,
                                                                std::string_view code) {
  auto held = TERVOX_TRY(lock_login(state));
  const auto client = TERVOX_TRY(service.new_client());
  {
    // The scope must end before fetch_existing_master_key, which locks pending_key_access again on
    // the same thread.
    auto pending = state.pending_key_access.lock();
    if (!pending) return std::unexpected(std::string(kConfirmationUnavailableText));
    if (!**pending) return std::unexpected(std::string(kRequestConfirmationAgainText));
    // Held across the request; a refused code keeps the challenge.
    TERVOX_TRY(verify_key_access(client, ***pending, method, code));
  }
  const secrets::SecretString session = TERVOX_TRY(secrets::current_session(state));
  return fetch_existing_master_key(state, session.view(), client);
}

// Takes no login_lock itself and relies on the caller's. The pending challenge is cleared last,
// after the key is stored, so a failure on the way leaves it in place.
std::expected<KeyAccessResult, AccountError> fetch_existing_master_key(secrets::SecretState& state,
                                                                       std::string_view session,
                                                                       const transport::AuthClient& client) {
  auto key = easy_recovery(client, session);
  if (!key) {
    if (key.error().status() == 404) return std::unexpected(std::string(kEasyRecoveryUnavailableAfterConfirmationText));
    return std::unexpected("Не удалось получить существующий ключ: " + key.error().text());
  }
  const Account account = TERVOX_TRY(fetch_account(client, session));
  TERVOX_TRY(detail::store_master_key(state, *key, account.id, KeyOrder::KeyFirst));
  auto pending = state.pending_key_access.lock();
  if (!pending) return std::unexpected(std::string(kConfirmationUnavailableText));
  (*pending)->reset();
  return kReady;
}

// The envelope is opened on this device: the typed secret is in none of the requests made here.
// The account id passed to the opening call is also the one stored as the key's owner.
std::expected<KeyAccessResult, AccountError> unlock_local_master_key(secrets::SecretState& state,
                                                                     const AccountService& service,
                                                                     std::string_view method,
                                                                     secrets::SecretString secret) {
  auto held = TERVOX_TRY(lock_login(state));
  const secrets::SecretString session = TERVOX_TRY(secrets::current_session(state));
  const auto client = TERVOX_TRY(service.new_client());
  const Account account = TERVOX_TRY(fetch_account(client, session.view()));
  const CryptoBundle bundle = TERVOX_TRY(fetch_crypto_bundle(client, session.view()));

  // Starts as a failure so that the variable has a value; both known methods overwrite it, and an
  // unknown one returns before it is read.
  std::expected<secrets::MasterKey, keys::KeyBundleError> key = std::unexpected(keys::KeyBundleError::invalid());
  if (method == "passphrase") {
    key = keys::open_with_password(bundle.password_bundle, account.id, secret.view());
  } else if (method == "recovery") {
    key = keys::open_with_recovery_key(bundle.recovery_bundle, account.id, secret.view());
  } else {
    return std::unexpected(std::string(kUnknownRecoveryMethodText));
  }
  // The reason is not shown: a wrong secret and a damaged envelope look alike.
  if (!key) return std::unexpected(std::string(kEnvelopeNotOpenedText));
  TERVOX_TRY(detail::store_master_key(state, *key, account.id, KeyOrder::KeyFirst));
  return kReady;
}

}  // namespace tervox::account
