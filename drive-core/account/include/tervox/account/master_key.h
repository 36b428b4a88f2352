#pragma once
// Bringing the account's Master Key to this device: Easy Recovery (the
// service hands the key to the signed-in session, at once or after a
// key-access confirmation with a second factor), or opening one of the
// account's envelopes with the encryption passphrase or the recovery key.
//
// Key-access confirmation, as `pending_key_access` of the secret state sees it:
//
//   empty --recover_master_key (Easy Recovery 403, step-up challenge)--> holding
//   holding --recover_master_key again--> holding (the newer challenge)
//   holding --confirm_master_key failing (wrong code, no session, Easy
//             Recovery refusing)--> holding
//   holding --confirm_master_key storing the key--> empty
//
// Every command holds `login_lock` for its whole run ("Вход недоступен" when
// poisoned) and answers a `KeyAccessResult` or one error text. A key that is
// obtained is stored in "master-key" with its owner in "master-key-owner" and
// cached; no command here removes a key. Keys, passphrases and recovery keys
// live only in buffers that wipe themselves and never reach an error text.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/account/errors.h"
#include "tervox/account/service.h"
#include "tervox/json/record.h"
#include "tervox/secrets/secret_bytes.h"
#include "tervox/secrets/secret_state.h"
#include "tervox/transport/clients.h"

namespace tervox::account {

inline constexpr std::string_view kConfirmationUnavailableText = "Подтверждение недоступно";
inline constexpr std::string_view kRequestConfirmationAgainText = "Запросите подтверждение повторно";
inline constexpr std::string_view kEasyRecoveryUnavailableText =
    "Easy Recovery недоступен для этого аккаунта. Восстановите существующий ключ в настройках безопасности TERVOX";
inline constexpr std::string_view kEasyRecoveryUnavailableAfterConfirmationText =
    "Для этого аккаунта Easy Recovery недоступен. Восстановите существующий ключ в настройках безопасности TERVOX; "
    "новый ключ не создаётся";
inline constexpr std::string_view kUnknownRecoveryMethodText = "Неизвестный способ восстановления";
inline constexpr std::string_view kEnvelopeNotOpenedText =
    "Не удалось открыть ключ. Проверьте код или отдельную фразу шифрования; старый формат требует миграции";
inline constexpr std::string_view kZeroKnowledgeMode = "zero_knowledge";

// The answer of the three commands; keys in this order. Shapes: key present
// (true, false, []); confirmation started (false, true, the challenge's
// methods); zero-knowledge account (false, true, ["local-recovery",
// "local-passphrase"]).
struct KeyAccessResult {
  bool ready = false;
  bool requires_confirmation = false;
  std::vector<std::string> methods;
  bool operator==(const KeyAccessResult&) const = default;
};
constexpr auto describe_record(json::Tag<KeyAccessResult>) {
  return json::record<KeyAccessResult>("KeyAccessResult", json::field<&KeyAccessResult::ready>("ready"),
                                       json::field<&KeyAccessResult::requires_confirmation>("requires_confirmation"),
                                       json::field<&KeyAccessResult::methods>("methods"));
}

// A key already on the device answers ready without any request. Otherwise the
// crypto bundle decides: zero-knowledge offers the local ways; any other mode
// tries Easy Recovery, which stores the key (owner first), or on 403 starts a
// key-access confirmation (step-up), or on 404 ends with the Easy Recovery
// text; other failures: "Получение ключа: {}".
[[nodiscard]] std::expected<KeyAccessResult, AccountError> recover_master_key(secrets::SecretState& state,
                                                                              const AccountService& service);

// Confirms the held key-access challenge with `method` and `code`, then
// fetches the key (`fetch_existing_master_key`). Without a challenge:
// "Запросите подтверждение повторно"; a refused code keeps the challenge.
[[nodiscard]] std::expected<KeyAccessResult, AccountError> confirm_master_key(secrets::SecretState& state,
                                                                              const AccountService& service,
                                                                              std::string_view method,
                                                                              std::string_view code);

// The second half of `confirm_master_key` (login_lock already held): Easy
// Recovery, the account, then the key stored (key first) and the challenge
// dropped.
[[nodiscard]] std::expected<KeyAccessResult, AccountError> fetch_existing_master_key(
    secrets::SecretState& state, std::string_view session, const transport::AuthClient& client);

// Opens the account's envelope on this device: method "passphrase" with the
// encryption passphrase, "recovery" with the recovery key text (exactly as
// given). Any other method: "Неизвестный способ восстановления"; an envelope
// that does not open: one text, whatever the reason.
[[nodiscard]] std::expected<KeyAccessResult, AccountError> unlock_local_master_key(secrets::SecretState& state,
                                                                                   const AccountService& service,
                                                                                   std::string_view method,
                                                                                   secrets::SecretString secret);

}  // namespace tervox::account
