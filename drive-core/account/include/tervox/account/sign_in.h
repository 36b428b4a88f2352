#pragma once
// The sign-in commands and the life of the session.
//
//                 login (challenge)              confirm_login
//   signed out ---------------------> pending ------------------> signed in
//       |  ^                           |  ^ failed confirm_login     |  ^
//       |  |                           +--+ (challenge kept)         |  | renewals
//       |  +-------------------------------------------------------+ +--+ (refresh pass,
//       |     logout; the service rejecting the session (401/403)         session_status)
//       |     at /me or at a renewal
//       +-- login (direct session) ----------------------------------> signed in
//
// Every command holds `login_lock` of the secret state from its first step to
// its last, so account operations never overlap; the refresh pass only tries
// it and skips its turn when it is taken. Commands answer one error text,
// ready for the page: the fixed texts below, an `AuthError` text or a store
// error text. Nothing a command reports or keeps outside the credential store
// holds a password, a cookie or key material.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tervox/account/errors.h"
#include "tervox/account/service.h"
#include "tervox/json/record.h"
#include "tervox/secrets/secret_bytes.h"
#include "tervox/secrets/secret_json.h"
#include "tervox/secrets/secret_state.h"
#include "tervox/transport/clients.h"

namespace tervox::account {

using secrets::SecretState;

inline constexpr std::string_view kSignInUnavailableText = "Вход недоступен";
inline constexpr std::string_view kStartOverText = "Начните вход заново";

// The page's sign-in request ("request" of `login`).
struct LoginRequest {
  std::string email;
  secrets::SecretString password;
};
constexpr auto describe_record(json::Tag<LoginRequest>) {
  return json::record<LoginRequest>("LoginRequest", json::field<&LoginRequest::email>("email"),
                                    json::field<&LoginRequest::password>("password"));
}

// The answer of `login` and `confirm_login`; keys in this order.
struct LoginResult {
  bool signed_in = false;
  std::optional<std::string> email;  // filled on both outcomes of a login
  bool requires_2fa = false;
  std::vector<std::string> methods;  // offered second factors; empty when signed in
  bool operator==(const LoginResult&) const = default;
};
constexpr auto describe_record(json::Tag<LoginResult>) {
  return json::record<LoginResult>(
      "LoginResult", json::field<&LoginResult::signed_in>("signed_in"), json::field<&LoginResult::email>("email"),
      json::field<&LoginResult::requires_2fa>("requires_2fa"), json::field<&LoginResult::methods>("methods"));
}

// The answer of `session_status`; keys in this order.
struct SessionStatus {
  bool signed_in = false;
  std::optional<std::string> email;  // none when unknown
  bool operator==(const SessionStatus&) const = default;
};
constexpr auto describe_record(json::Tag<SessionStatus>) {
  return json::record<SessionStatus>("SessionStatus", json::field<&SessionStatus::signed_in>("signed_in"),
                                     json::field<&SessionStatus::email>("email"));
}

// Signs in with e-mail and password: a direct session is stored at once
// (`store_login_result`); a second-factor challenge replaces any pending one
// and is answered with its methods, storing nothing.
[[nodiscard]] std::expected<LoginResult, AccountError> login(SecretState& state, const AccountService& service,
                                                             LoginRequest request);

// Confirms the pending sign-in challenge with `method` and `code`. Without one:
// "Начните вход заново". A refused code keeps the challenge for another try.
[[nodiscard]] std::expected<LoginResult, AccountError> confirm_login(SecretState& state, const AccountService& service,
                                                                     std::string_view method, std::string_view code);

// Completes a sign-in: reads the account (nothing is stored when that fails),
// drops a stored Master Key that belongs to another account, stores and caches
// the session, forgets the pending challenge, then tries Easy Recovery once
// and stores the key it gives (owner first). A store failure ends it with the
// store's text; what was written before stays.
[[nodiscard]] std::expected<LoginResult, AccountError> store_login_result(SecretState& state,
                                                                          const transport::AuthClient& client,
                                                                          std::string session);

// Signs out on this device only: forgets the pending challenge and every
// renewal, deletes "session" and "master-key" and empties both caches.
// "master-key-owner", the recovery entries and the device id stay.
[[nodiscard]] std::expected<void, AccountError> logout(SecretState& state);

// Whether a session is stored and still good: renews it when due, then reads
// the account. The service rejecting the session (401 or 403, at the renewal
// or at /me) signs out as the service ended it: "session" and "master-key"
// are deleted (both tried; a store failure of either is the answer) and both
// caches emptied. Other failures of /me answer signed in
// without an e-mail (the service may be unreachable); other failures of the
// renewal answer their text and keep the session.
[[nodiscard]] std::expected<SessionStatus, AccountError> session_status(SecretState& state,
                                                                        const AccountService& service);

// What one pass of the session refresher did.
enum class RefreshOutcome {
  Busy,       // another account operation held login_lock (or it is poisoned)
  NoSession,  // no readable session, or no account client
  NotDue,     // nothing to renew yet (or an older session form)
  Renewed,    // a new session stored, recorded as renewal and cached
  SignedOut,  // the service rejected the session (401/403): signed out
  Failed,     // the renewal, its store write or the deletes of a rejected
              // session failed; the session stays
};

// One pass of the session refresher; silent, it never waits for login_lock.
RefreshOutcome refresh_pass(SecretState& state, const AccountService& service);

// The session-refresh thread: one `refresh_pass` every 30 s of `clock`
// (the first 30 s after start) while the secret state still exists. It
// sleeps on the clock in steps of at most 100 ms, so `stop` ends it within
// one step; with a FakeClock the passes follow each other without real waits.
class SessionRefresher {
 public:
  static constexpr std::chrono::seconds kInterval{30};

  // `service.clock` is the clock of the waits and must stay valid until the
  // thread is stopped.
  SessionRefresher(std::weak_ptr<SecretState> state, AccountService service);
  ~SessionRefresher();
  SessionRefresher(const SessionRefresher&) = delete;
  SessionRefresher& operator=(const SessionRefresher&) = delete;

  // Ends the thread and joins it; idempotent.
  void stop();
  // Passes run so far.
  std::uint64_t passes() const;
  // Waits (real time, at most `timeout`) until `n` passes have run.
  bool wait_for_passes(std::uint64_t n, std::chrono::milliseconds timeout) const;

 private:
  void run();
  bool sleep_interval();

  const std::weak_ptr<SecretState> state_;
  const AccountService service_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable passed_;
  std::uint64_t passes_ = 0;  // guarded by mu_
  std::thread thread_;
};

}  // namespace tervox::account
