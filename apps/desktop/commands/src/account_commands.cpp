// Sign-in, the session, the Master Key and the end-to-end recovery code.

#include "command_table.h"
#include "tervox/account/master_key.h"
#include "tervox/account/recovery_code.h"
#include "tervox/account/sign_in.h"

namespace tervox::commands::internal {
namespace {

using secrets::SecretState;

// Wipes the payload's copy of a secret argument when the wrapper ends,
// whether the body ran or an argument was refused.
class WipeOnExit {
 public:
  // `key` is kept as a view, not copied, so it must outlive the guard; the wrappers here pass
  // literals.
  WipeOnExit(Call& call, std::string_view key) : call_(call), key_(key) {}
  // Runs after the wrapper's return value is formed and its later-declared locals are gone, so the
  // body can still use the request while it works.
  ~WipeOnExit() { wipe_member_texts(call_, key_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  Call& call_;
  std::string_view key_;
};

// The guard names "request" because the password is a member inside it; wiping goes down into the
// object and overwrites its other texts too. It stands before the first TERVOX_TRY so that an
// early return still wipes.
Answer login(Call& call) {
  WipeOnExit wipe(call, "request");
  auto secrets = TERVOX_TRY(take_state<SecretState>(call, "secrets"));
  auto request = TERVOX_TRY(take_request<account::LoginRequest>(call));
  return reply(account::login(*secrets, *service_of(call.app), std::move(request)));
}

// The order of the takes decides the rejection: a call with neither argument is refused with
// "invalid args `method` for command `confirm_login`: command confirm_login missing required key
// method", and `code` is not looked at.
Answer confirm_login(Call& call) {
  auto secrets = TERVOX_TRY(take_state<SecretState>(call, "secrets"));
  auto method = TERVOX_TRY(take_text(call, "method"));
  auto code = TERVOX_TRY(take_text(call, "code"));
  return reply(account::confirm_login(*secrets, *service_of(call.app), method, code));
}

// Unlike its neighbours it hands the body no account service: signing out works from the secret
// state alone.
Answer logout(Call& call) {
  auto secrets = TERVOX_TRY(take_state<SecretState>(call, "secrets"));
  return reply(account::logout(*secrets));
}

Answer session_status(Call& call) {
  auto secrets = TERVOX_TRY(take_state<SecretState>(call, "secrets"));
  // The shared pointer from service_of is a temporary that lives to the end of this statement,
  // which keeps the service alive while the body runs.
  return reply(account::session_status(*secrets, *service_of(call.app)));
}

Answer recover_master_key(Call& call) {
  auto secrets = TERVOX_TRY(take_state<SecretState>(call, "secrets"));
  return reply(account::recover_master_key(*secrets, *service_of(call.app)));
}

Answer confirm_master_key(Call& call) {
  auto secrets = TERVOX_TRY(take_state<SecretState>(call, "secrets"));
  auto method = TERVOX_TRY(take_text(call, "method"));
  auto code = TERVOX_TRY(take_text(call, "code"));
  return reply(account::confirm_master_key(*secrets, *service_of(call.app), method, code));
}

Answer unlock_local_master_key(Call& call) {
  // Made before `method` is taken, so a call refused for its method still has its secret wiped.
  WipeOnExit wipe(call, "secret");
  auto secrets = TERVOX_TRY(take_state<SecretState>(call, "secrets"));
  auto method = TERVOX_TRY(take_text(call, "method"));
  auto secret = TERVOX_TRY(take_secret(call, "secret"));
  return reply(account::unlock_local_master_key(*secrets, *service_of(call.app), method, std::move(secret)));
}

Answer prepare_e2e_recovery(Call& call) {
  WipeOnExit wipe(call, "passphrase");
  auto secrets = TERVOX_TRY(take_state<SecretState>(call, "secrets"));
  auto passphrase = TERVOX_TRY(take_secret(call, "passphrase"));
  return reply(account::prepare_e2e_recovery(*secrets, *service_of(call.app), std::move(passphrase)));
}

Answer verify_e2e_recovery(Call& call) {
  // The key must be spelled as in take_secret below: wiping skips an absent key silently, so a
  // mismatch would leave the text in the payload without an error.
  WipeOnExit wipe(call, "recoveryCode");
  auto secrets = TERVOX_TRY(take_state<SecretState>(call, "secrets"));
  auto code = TERVOX_TRY(take_secret(call, "recoveryCode"));
  return reply(account::verify_e2e_recovery(*secrets, *service_of(call.app), std::move(code)));
}

// Runs::Call entries fill in the wrapper and leave `prepare` null. Their order here is free, since
// the dispatcher sorts the joined table.
constexpr Command kCommands[] = {
    {"login", Runs::Call, &login},
    {"confirm_login", Runs::Call, &confirm_login},
    {"logout", Runs::Call, &logout},
    {"session_status", Runs::Call, &session_status},
    {"recover_master_key", Runs::Call, &recover_master_key},
    {"confirm_master_key", Runs::Call, &confirm_master_key},
    {"unlock_local_master_key", Runs::Call, &unlock_local_master_key},
    {"prepare_e2e_recovery", Runs::Call, &prepare_e2e_recovery},
    {"verify_e2e_recovery", Runs::Call, &verify_e2e_recovery},
};

}  // namespace

std::span<const Command> account_commands() { return kCommands; }

}  // namespace tervox::commands::internal
