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

std::string auth_text(const AuthError& error) { return error.text(); }
std::string store_text(const secrets::SecretStoreError& error) { return error.text(); }
std::string bundle_text(const keys::KeyBundleError& error) { return error.text(); }

// Unicode scalar values of a UTF-8 text: every byte that does not continue a
// sequence starts one.
std::size_t count_chars(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The account of the stored session.
std::expected<Account, std::string> signed_in_account(secrets::SecretState& state, const AccountService& service) {
  const secrets::SecretString session = TERVOX_TRY(secrets::current_session(state));
  const auto client = TERVOX_TRY_MAP(service.new_client(), auth_text);
  return TERVOX_TRY_MAP(fetch_account(client, session.view()), auth_text);
}

}  // namespace

std::expected<RecoveryCodeResult, std::string> prepare_e2e_recovery(secrets::SecretState& state,
                                                                    const AccountService& service,
                                                                    secrets::SecretString passphrase) {
  auto held = TERVOX_TRY(lock_login(state));
  if (count_chars(passphrase.view()) < kMinPassphraseChars) {
    return std::unexpected(std::string(kPassphraseTooShortText));
  }
  const Account account = TERVOX_TRY(signed_in_account(state, service));
  const std::string& owner = account.id;

  const auto stored_owner =
      TERVOX_TRY_MAP(secrets::secret_get(*state.store, secrets::kMasterKeyOwnerEntry), store_text);
  if (!stored_owner || stored_owner->text() != owner) return std::unexpected(std::string(kRecoverKeyFirstText));
  const auto master_key = TERVOX_TRY(secrets::current_master_key(state));
  if (!master_key) return std::unexpected(std::string(kKeyRecoveryRequiredText));

  const keys::KeyBundles bundles =
      TERVOX_TRY_MAP(keys::create_key_bundles(owner, passphrase.view(), *master_key), bundle_text);
  {
    const secrets::MasterKey opened = TERVOX_TRY_MAP(
        keys::open_with_recovery_key(bundles.recovery_bundle, owner, bundles.recovery_key.view()), bundle_text);
    if (!(opened == *master_key)) return std::unexpected(std::string(kRecoveryCheckFailedText));
  }

  TERVOX_TRY_MAP(secrets::secret_delete(*state.store, secrets::kE2eVerifiedEntry), store_text);
  const std::string pending =
      TERVOX_TRY_MAP(json::write_record(PendingE2e{owner, bundles.password_bundle, bundles.recovery_bundle}),
                     [](const json::WriteError& e) { return e.text(); });
  TERVOX_TRY_MAP(secrets::secret_set(*state.store, secrets::kE2ePendingEntry, pending), store_text);
  return RecoveryCodeResult{bundles.recovery_key, owner};
}

std::expected<void, std::string> verify_e2e_recovery(secrets::SecretState& state, const AccountService& service,
                                                     secrets::SecretString recovery_code) {
  auto held = TERVOX_TRY(lock_login(state));
  const Account account = TERVOX_TRY(signed_in_account(state, service));

  const auto stored = TERVOX_TRY_MAP(secrets::secret_get(*state.store, secrets::kE2ePendingEntry), store_text);
  if (!stored) return std::unexpected(std::string(kPrepareAgainText));
  const auto pending = json::read_record<PendingE2e>(stored->text());
  if (!pending) return std::unexpected(std::string(kDamagedPreparationText));
  if (pending->owner != account.id) return std::unexpected(std::string(kOtherAccountPreparationText));

  const auto opened = keys::open_with_recovery_key(pending->recovery_bundle, account.id, recovery_code.view());
  if (!opened) return std::unexpected(std::string(kWrongRecoveryCodeText));
  const auto in_use = TERVOX_TRY(secrets::current_master_key(state));
  if (!in_use || !(*in_use == *opened)) return std::unexpected(std::string(kKeyChangedText));

  TERVOX_TRY_MAP(secrets::secret_set(*state.store, secrets::kE2eVerifiedEntry, account.id), store_text);
  return {};
}

}  // namespace tervox::account
