#pragma once
// The end-to-end recovery code: a fresh pair of envelopes for the Master Key
// on this device, kept on this device only, and a check of the code that the
// user types back.
//
//   no preparation --prepare--> prepared ("e2e-pending" written,
//                                          "e2e-recovery-verified" deleted)
//   prepared --verify with the right code--> verified ("e2e-recovery-verified"
//                                                      = the account id)
//   prepared or verified --prepare--> prepared (the old code stops verifying)
//
// Both commands hold `login_lock` for their whole run ("Вход недоступен" when
// poisoned). The passphrase, the recovery key text and every key they open
// live in buffers that wipe themselves; none of them reaches an error text.

#include <expected>
#include <string>
#include <string_view>

#include "tervox/account/errors.h"
#include "tervox/account/service.h"
#include "tervox/json/record.h"
#include "tervox/secrets/secret_bytes.h"
#include "tervox/secrets/secret_json.h"
#include "tervox/secrets/secret_state.h"

namespace tervox::account {

inline constexpr std::string_view kPassphraseTooShortText =
    "Введите отдельную фразу шифрования длиной не менее 16 символов";
inline constexpr std::string_view kRecoverKeyFirstText = "Сначала восстановите существующий ключ этого аккаунта";
inline constexpr std::string_view kKeyRecoveryRequiredText = "KEY_RECOVERY_REQUIRED";
inline constexpr std::string_view kRecoveryCheckFailedText = "Проверка восстановления не прошла";
inline constexpr std::string_view kPrepareAgainText = "Подготовьте восстановление заново";
inline constexpr std::string_view kDamagedPreparationText = "Повреждённая подготовка";
inline constexpr std::string_view kOtherAccountPreparationText = "Подготовка принадлежит другому аккаунту";
inline constexpr std::string_view kWrongRecoveryCodeText = "Неверный код восстановления";
inline constexpr std::string_view kKeyChangedText = "Существующий ключ изменился; повторите подготовку";

// Fewest characters (Unicode scalar values) of an encryption passphrase.
inline constexpr std::size_t kMinPassphraseChars = 16;

// The content of "e2e-pending": compact JSON, keys in this order.
struct PendingE2e {
  std::string owner;
  std::string password_bundle;  // sealed with the passphrase; stored, not read back
  std::string recovery_bundle;  // sealed with the recovery key
};
constexpr auto describe_record(json::Tag<PendingE2e>) {
  return json::record<PendingE2e>("PendingE2e", json::field<&PendingE2e::owner>("owner"),
                                  json::field<&PendingE2e::password_bundle>("password_bundle"),
                                  json::field<&PendingE2e::recovery_bundle>("recovery_bundle"));
}

// The answer of `prepare_e2e_recovery`, written as {"recovery_code","owner"}.
struct RecoveryCodeResult {
  secrets::SecretString recovery_code;  // 43 characters of URL-safe base64
  std::string owner;
};
constexpr auto describe_record(json::Tag<RecoveryCodeResult>) {
  return json::record<RecoveryCodeResult>("RecoveryCodeResult",
                                          json::field<&RecoveryCodeResult::recovery_code>("recovery_code"),
                                          json::field<&RecoveryCodeResult::owner>("owner"));
}

// Prepares a recovery code for the Master Key on this device, which must
// belong to the signed-in account (per "master-key-owner"). The new recovery
// envelope is opened with the new code before anything is stored.
[[nodiscard]] std::expected<RecoveryCodeResult, AccountError> prepare_e2e_recovery(secrets::SecretState& state,
                                                                                   const AccountService& service,
                                                                                   secrets::SecretString passphrase);

// Checks `recovery_code` (exactly as typed) against the prepared envelope
// and the Master Key in use; on success records the account as verified.
// The same code verifies again until the next preparation.
[[nodiscard]] std::expected<void, AccountError> verify_e2e_recovery(secrets::SecretState& state,
                                                                    const AccountService& service,
                                                                    secrets::SecretString recovery_code);

}  // namespace tervox::account
