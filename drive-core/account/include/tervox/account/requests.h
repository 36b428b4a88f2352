#pragma once
// The requests of the account side of the service, sent through the account
// client. Each is given the cookies or the session text it needs; none stores
// anything or records a renewal (the sign-in commands do).
//
// | request             | method and path                 | Cookie header                  | body |
// |---------------------|---------------------------------|--------------------------------|-------------------------------------|
// | start_login         | POST /api/v1/auth/login         | none                           | {"email","password"} | |
// verify_two_factor   | POST /api/v1/auth/2fa/verify    | the challenge's cookies        |
// {"challenge_id","code","method","trust_device":true} | | refresh_session     | POST /api/v1/auth/refresh       | the
// resolved bundle's cookies  | {}                                  | | step_up             | POST /api/v1/auth/step-up
// | the resolved session's cookies | {}                                  | | verify_key_access   | POST
// /api/v1/auth/2fa/verify    | the challenge's cookies        | {"challenge_id","code","method"}    | |
// fetch_crypto_bundle | GET  /api/v1/crypto/bundle      | cookie_header(session)         | none | | easy_recovery |
// POST /api/v1/crypto/easy-recovery | cookie_header(session)       | {}                                  | |
// fetch_account       | GET  /api/v1/me                 | cookie_header(session)         | none |
//
// Every request retries transient failures under the one retry policy; a
// reply status outside 2xx ends as `AuthError::Http` carrying that status.
// Requests whose reply may sign in (login, confirmation, refresh, step-up)
// capture the session cookies of the reply's Set-Cookie headers first.
//
// Requests are blocking and run on the caller's thread; a stop of the
// thread's retry observer ends back-off waits and body reads. Several may run
// at once on different threads.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tervox/account_session/auth_error.h"
#include "tervox/json/record.h"
#include "tervox/platform/clock.h"
#include "tervox/secrets/secret_bytes.h"
#include "tervox/secrets/secret_state.h"
#include "tervox/transport/clients.h"

namespace tervox::account {

using CookieMap = std::map<std::string, std::string>;
using secrets::LoginChallenge;

// Step texts of the requests (inside "Некорректный ответ входа: {}").
inline constexpr std::string_view kNoChallengeIdText = "Нет идентификатора подтверждения";
inline constexpr std::string_view kUnofferedMethodText = "Недоступный способ подтверждения";
inline constexpr std::string_view kLoginNotFinishedText = "Вход не завершён";
inline constexpr std::string_view kSessionNeedsSignInText = "Сеанс требует повторного входа";
inline constexpr std::string_view kNoKeyAccessChallengeText = "Сервер не запросил подтверждение доступа к ключу";
inline constexpr std::string_view kKeyAccessRefusedText = "Доступ к ключу не подтверждён";
inline constexpr std::string_view kLoginCodeRequiredText = "Требуется код подтверждения входа";

// The five cookies a session consists of; every other cookie is ignored.
inline constexpr std::string_view kSessionCookieNames[] = {"tervox_access", "tervox_device", "tervox_session",
                                                           "tervox_challenge", "tervox_trusted_device"};

// Expiry assumed when a reply gives no usable "access_expires_in".
inline constexpr std::uint64_t kDefaultAccessLifetimeSeconds = 900;
// A session is renewed once its access cookie expires within this margin.
inline constexpr std::uint64_t kRenewalMarginSeconds = 120;

// A reply that signed in: the new session text (a CookieBundle JSON text).
struct Session {
  std::string text;
  bool operator==(const Session&) const = default;
};
using LoginReply = std::variant<Session, LoginChallenge>;

// The reply of /api/v1/me.
struct Account {
  std::string id;  // the owner of a Master Key
  std::string email;
  bool operator==(const Account&) const = default;
};
constexpr auto describe_record(json::Tag<Account>) {
  return json::record<Account>("Account", json::field<&Account::id>("id"), json::field<&Account::email>("email"));
}

// The reply of /api/v1/crypto/bundle.
struct CryptoBundle {
  std::string recovery_mode;  // exactly "zero_knowledge": only local unlock is offered
  std::string password_bundle;
  std::string recovery_bundle;
};
constexpr auto describe_record(json::Tag<CryptoBundle>) {
  return json::record<CryptoBundle>("CryptoBundle", json::field<&CryptoBundle::recovery_mode>("recovery_mode"),
                                    json::field<&CryptoBundle::password_bundle>("password_bundle"),
                                    json::field<&CryptoBundle::recovery_bundle>("recovery_bundle"));
}

// Seconds since the Unix epoch on `clock`'s wall time; 0 before the epoch.
std::uint64_t unix_seconds(const platform::Clock& clock);

// Applies Set-Cookie header values, in arrival order, to `cookies`: a value
// with a byte other than tab or visible ASCII is skipped; the part before the
// first ";" is split at its first "="; only the five session cookie names
// (exactly) count; an empty value removes the cookie, any other sets it.
void capture_session_cookies(const std::vector<std::string_view>& set_cookie_values, CookieMap& cookies);

// The session text of a signed-in reply: the compact bundle of `cookies`
// expiring `now` plus the reply's "access_expires_in" when that is a
// non-negative integer, else plus 900.
std::string make_session_text(const CookieMap& cookies, const nlohmann::json& reply, std::uint64_t now);

// Turns a 2xx reply that may sign in into a session or a challenge: captures
// its cookies into `cookies` (the ones the request was sent with), reads and
// decodes the body; "requires_2fa" true makes a challenge, anything else a
// session, which needs a non-empty tervox_session (else MissingSessionCookie).
[[nodiscard]] std::expected<LoginReply, account_session::AuthError> parse_login_reply(http::HttpResponse reply,
                                                                                      CookieMap cookies,
                                                                                      std::uint64_t now);

[[nodiscard]] std::expected<LoginReply, account_session::AuthError> start_login(
    const transport::AuthClient& client, std::string_view email, std::string_view password,
    const platform::Clock& clock = platform::system_clock());
// As start_login, but a challenge fails with "Требуется код подтверждения входа".
[[nodiscard]] std::expected<std::string, account_session::AuthError> login_without_challenge(
    const transport::AuthClient& client, std::string_view email, std::string_view password,
    const platform::Clock& clock = platform::system_clock());

// The method must be one the challenge offers (exactly), else nothing is sent.
// Gives the new session text; a second challenge fails with "Вход не завершён".
[[nodiscard]] std::expected<std::string, account_session::AuthError> verify_two_factor(
    const transport::AuthClient& client, const LoginChallenge& challenge, std::string_view method,
    std::string_view code, const platform::Clock& clock = platform::system_clock());

// Renews the session when due: none (nothing sent) when its resolved text is
// no bundle, has no tervox_access, or expires more than 120 s from now. A
// challenge instead of a session fails with "Сеанс требует повторного входа".
[[nodiscard]] std::expected<std::optional<std::string>, account_session::AuthError> refresh_session(
    const transport::AuthClient& client, std::string_view session,
    const platform::Clock& clock = platform::system_clock());

// Asks for a key-access confirmation; a session reply (dropped) fails with
// "Сервер не запросил подтверждение доступа к ключу".
[[nodiscard]] std::expected<LoginChallenge, account_session::AuthError> step_up(
    const transport::AuthClient& client, std::string_view session,
    const platform::Clock& clock = platform::system_clock());

// Succeeds only when the reply's "ok" is the literal true, else "Доступ к
// ключу не подтверждён". The method is checked as for verify_two_factor.
[[nodiscard]] std::expected<void, account_session::AuthError> verify_key_access(const transport::AuthClient& client,
                                                                                const LoginChallenge& challenge,
                                                                                std::string_view method,
                                                                                std::string_view code);

[[nodiscard]] std::expected<CryptoBundle, account_session::AuthError> fetch_crypto_bundle(
    const transport::AuthClient& client, std::string_view session);
// The Master Key handed out to the session: canonical standard base64 of
// exactly 32 bytes, else InvalidMasterKey. The reply body and the key text
// are wiped once read.
[[nodiscard]] std::expected<secrets::MasterKey, account_session::AuthError> easy_recovery(
    const transport::AuthClient& client, std::string_view session);
[[nodiscard]] std::expected<Account, account_session::AuthError> fetch_account(const transport::AuthClient& client,
                                                                               std::string_view session);

}  // namespace tervox::account
