/*
 * Makes a recovery code for the Master Key and later checks that the user can type it, in two
 * commands that meet through entries of the credential store. prepare_e2e_recovery wraps the key
 * in two envelopes, saves them as the pending entry and answers the recovery key.
 * verify_e2e_recovery opens the saved envelope with the typed code and writes the verified mark
 * when the result equals the key in use.
 */
#include "tervox/account/recovery_code.h"

#include <algorithm>

#include "account_internal.h"
#include "tervox/account/requests.h"
#include "tervox/foundation/expected.h"
#include "tervox/keys/key_bundles.h"
#include "tervox/secrets/secret_store.h"

namespace tervox::account {
namespace {

using detail::lock_login;

// Unicode scalar values of a UTF-8 text: every byte that does not continue a
// sequence starts one.
std::size_t count_chars(std::string_view text) {
  // For "Ключ" the eight bytes are four lead bytes and four continuation bytes of the form
  // 10xxxxxx, so the count is 4.
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The account of the stored session.
std::expected<Account, AccountError> signed_in_account(secrets::SecretState& state, const AccountService& service) {
  const secrets::SecretString session = TERVOX_TRY(secrets::current_session(state));
  const auto client = TERVOX_TRY(service.new_client());
  return TERVOX_TRY(fetch_account(client, session.view()));
}

}  // namespace

std::expected<RecoveryCodeResult, AccountError> prepare_e2e_recovery(secrets::SecretState& state,
                                                                     const AccountService& service,
                                                                     secrets::SecretString passphrase) {
  auto held = TERVOX_TRY(lock_login(state));
  // Counted in characters, so a Cyrillic letter of two bytes counts once.
  if (count_chars(passphrase.view()) < kMinPassphraseChars) {
    return std::unexpected(std::string(kPassphraseTooShortText));
  }
  const Account account = TERVOX_TRY(signed_in_account(state, service));
  const std::string& owner = account.id;

  const auto stored_owner = TERVOX_TRY(secrets::secret_get(*state.store, secrets::kMasterKeyOwnerEntry));
  // A missing owner is treated like a foreign one: a key is not wrapped for an account it is not
  // known to belong to.
  if (!stored_owner || stored_owner->text() != owner) return std::unexpected(std::string(kRecoverKeyFirstText));
  const auto master_key = TERVOX_TRY(secrets::current_master_key(state));
  if (!master_key) return std::unexpected(std::string(kKeyRecoveryRequiredText));

  const keys::KeyBundles bundles = TERVOX_TRY(keys::create_key_bundles(owner, passphrase.view(), *master_key));
  {
    // The new envelope is opened again before anything is saved; a mismatch ends the command with
    // the store unchanged.
    const secrets::MasterKey opened =
        TERVOX_TRY(keys::open_with_recovery_key(bundles.recovery_bundle, owner, bundles.recovery_key.view()));
    if (!(opened == *master_key)) return std::unexpected(std::string(kRecoveryCheckFailedText));
  }

  // The old mark goes first, so that a failed write below cannot leave it vouching for a code
  // nobody has checked.
  TERVOX_TRY(secrets::secret_delete(*state.store, secrets::kE2eVerifiedEntry));
  // Only the owner and the envelopes are saved; the recovery key leaves through the answer alone.
  const std::string pending =
      TERVOX_TRY(json::write_record(PendingE2e{owner, bundles.password_bundle, bundles.recovery_bundle}));
  TERVOX_TRY(secrets::secret_set(*state.store, secrets::kE2ePendingEntry, pending));
  return RecoveryCodeResult{bundles.recovery_key, owner};
}

std::expected<void, AccountError> verify_e2e_recovery(secrets::SecretState& state, const AccountService& service,
                                                      secrets::SecretString recovery_code) {
  auto held = TERVOX_TRY(lock_login(state));
  const Account account = TERVOX_TRY(signed_in_account(state, service));

  const auto stored = TERVOX_TRY(secrets::secret_get(*state.store, secrets::kE2ePendingEntry));
  if (!stored) return std::unexpected(std::string(kPrepareAgainText));
  const auto pending = json::read_record<PendingE2e>(stored->text());
  if (!pending) return std::unexpected(std::string(kDamagedPreparationText));
  if (pending->owner != account.id) return std::unexpected(std::string(kOtherAccountPreparationText));

  const auto opened = keys::open_with_recovery_key(pending->recovery_bundle, account.id, recovery_code.view());
  if (!opened) return std::unexpected(std::string(kWrongRecoveryCodeText));
  // The code can open the envelope and still fail here, when the key in use was replaced or
  // removed after the preparation.
  const auto in_use = TERVOX_TRY(secrets::current_master_key(state));
  if (!in_use || !(*in_use == *opened)) return std::unexpected(std::string(kKeyChangedText));

  // The mark holds the account id, and the pending entry stays in the store.
  TERVOX_TRY(secrets::secret_set(*state.store, secrets::kE2eVerifiedEntry, account.id));
  return {};
}

}  // namespace tervox::account
