/*
 * Builds the requests to the account service and turns the replies into sessions, challenges,
 * records or a Master Key. Calls that may sign in share one path: the request is sent with
 * retries, the session cookies are taken from the reply, and the decoded body decides between a
 * Session and a LoginChallenge. refresh_session runs the two halves of that parsing itself, so
 * that it can keep new cookies when the body is broken. Nothing is kept here between calls; a
 * challenge carries the cookies its confirmation must send back.
 */
#include "tervox/account/requests.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "tervox/account_session/session.h"
#include "tervox/foundation/base64.h"
#include "tervox/foundation/expected.h"
#include "tervox/retry/transport_error.h"

namespace tervox::account {
namespace {

using Json = nlohmann::json;
using transport::AuthClient;
using http::HttpRequest;

// The reply of /api/v1/crypto/easy-recovery.
struct EasyRecoveryReply {
  // An ordinary string for the reader to fill; easy_recovery wipes it once the text is copied out.
  std::string master_key;  // standard base64
};
constexpr auto describe_record(json::Tag<EasyRecoveryReply>) {
  return json::record<EasyRecoveryReply>("Response", json::field<&EasyRecoveryReply::master_key>("master_key"));
}

// An HTTP failure keeps its error object, so callers can still test the status for 401, 403 or
// 404. Other failures are reduced to their text.
account_session::AuthError from_transport(retry::TransportError error) {
  if (const auto* http = error.get<retry::TransportError::Http>()) {
    return account_session::AuthError(account_session::AuthError::Http{http->error});
  }
  return account_session::AuthError(account_session::AuthError::InvalidResponse{error.text()});
}

account_session::AuthError invalid(std::string_view message) {
  return account_session::AuthError(account_session::AuthError::InvalidResponse{std::string(message)});
}

// An empty cookie text leaves the header out, as in start_login, where there is no session yet.
HttpRequest account_request(const AuthClient& client, std::string_view method, std::string_view path,
                            std::string_view cookie) {
  HttpRequest request = client.http().request(std::string(method), client.base_url() + std::string(path));
  if (!cookie.empty()) request.header("Cookie", std::string(cookie));
  return request;
}

// A JSON body; nlohmann's objects keep their keys in ascending order, an
// ordered_json body its own. A body holding text that is not UTF-8 (a typed
// code or password) makes the send fail as a builder error before anything
// is sent; the failure's text names no byte of it.
template <class J>
HttpRequest with_body(HttpRequest request, const J& body) {
  try {
    request.json_body(body.dump());
  } catch (const nlohmann::json::exception&) {
    request.fail_build(
        http::HttpError(http::HttpErrorKind::Builder, "request body: text that is not valid UTF-8"));
  }
  return request;
}

// Decodes a whole reply body as one JSON value with the strict reader: only
// white space around it, no byte-order mark, no key given twice. The failure
// names the fault and its position, never a value: reply bytes may be secret.
std::expected<Json, std::string> decode_reply(std::string_view body) {
  auto value = json::read_record<Json>(body);
  if (!value) return std::unexpected(value.error().text());
  return std::move(*value);
}

// A record reader's failure text with any quoted value it found left out.
template <class Error>
std::string redacted_read_error(const Error& error) {
  std::string text = error.text();
  const auto open = text.find('"');
  const auto close = text.rfind('"');
  // Cuts from the first quote to the last, with the character before it. In the text bad value
  // "abc" at 5 the quotes stand at 10 and 14, so six characters from 9 are erased and bad value at
  // 5 remains. The test for open > 0 keeps open - 1 from wrapping.
  if (open != std::string::npos && open > 0 && close > open) text.erase(open - 1, close - open + 2);
  return text;
}

template <class Record>
std::expected<Record, account_session::AuthError> request_record(HttpRequest request) {
  // The record reader runs inside the retrying call, so an unreadable body comes back as a
  // transport error like the others.
  auto record = retry::request_json_with_retry(std::move(request),
                                               [](std::string_view body) { return json::read_record<Record>(body); });
  if (!record) return std::unexpected(from_transport(std::move(record.error())));
  return std::move(*record);
}

bool offers(const LoginChallenge& challenge, std::string_view method) {
  return std::ranges::find(challenge.methods, method) != challenge.methods.end();
}

// Sends a request that may sign in and reads its reply with `cookies`.
std::expected<LoginReply, account_session::AuthError> send_login_request(HttpRequest request, CookieMap cookies,
                                                                         std::uint64_t now) {
  // The caller reads `now` before this send, so time spent on sending and retrying shortens the
  // computed lifetime and does not stretch it.
  auto reply = retry::send_with_retry(std::move(request));
  if (!reply) return std::unexpected(from_transport(std::move(reply.error())));
  return parse_login_reply(std::move(*reply), std::move(cookies), now);
}

bool is_session_cookie(std::string_view name) {
  return std::ranges::find(kSessionCookieNames, name) != std::end(kSessionCookieNames);
}

// Accepts tab and the codes 32 to 126. One other byte, such as 127 or part of a UTF-8 sequence,
// refuses the whole text; an empty text passes.
bool is_cookie_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 32 && u <= 126);
  });
}

}  // namespace

// A clock standing before the epoch gives 0, since a negative count cast to unsigned would become
// a huge time.
std::uint64_t unix_seconds(const platform::Clock& clock) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return since > 0 ? static_cast<std::uint64_t>(since) : 0;
}

// Applies the values in order, so a later one for the same name wins. Cookies that no value names
// keep what the caller passed in. A value that cannot be used is skipped without stopping the
// rest.
void capture_session_cookies(const std::vector<std::string_view>& set_cookie_values, CookieMap& cookies) {
  for (std::string_view value : set_cookie_values) {
    if (!is_cookie_text(value)) continue;
    // For "tervox_session=a=b; Path=/" the pair ends at the first semicolon and splits at the
    // first equals sign, giving the cookie a=b. Without a semicolon the whole value is the pair.
    // The attributes are not read: the lifetime comes from the reply body.
    const std::string_view pair = value.substr(0, value.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = pair.substr(0, eq);
    const std::string_view cookie = pair.substr(eq + 1);
    if (!is_session_cookie(name)) continue;
    // An empty value removes the cookie, including one carried over from the request, so it does
    // not enter the stored session.
    if (cookie.empty()) {
      cookies.erase(std::string(name));
    } else {
      cookies[std::string(name)] = std::string(cookie);
    }
  }
}

// Packs the cookies and an absolute expiry into the text that is stored as the session. The
// default lifetime applies when the reply is no object or gives no usable number.
std::string make_session_text(const CookieMap& cookies, const Json& reply, std::uint64_t now) {
  std::uint64_t lifetime = kDefaultAccessLifetimeSeconds;
  if (reply.is_object()) {
    const auto it = reply.find("access_expires_in");
    // Unsigned integers only: a negative or fractional number (900.0
    // included) is no lifetime.
    if (it != reply.end() && it->is_number_unsigned()) lifetime = it->get<std::uint64_t>();
  }
  // Tested by subtraction because the sum itself could wrap. With now 1000 and a lifetime of 900
  // the expiry is 1900; a lifetime near the maximum stops at UINT64_MAX and does not turn into a
  // time long past.
  const std::uint64_t expires = lifetime > UINT64_MAX - now ? UINT64_MAX : now + lifetime;
  return account_session::write_cookie_bundle(account_session::CookieBundle{cookies, expires});
}

namespace {

// Captures the reply's session cookies into `cookies`, then reads and decodes
// its body; a body that cannot be read or decoded leaves the cookies taken.
std::expected<Json, account_session::AuthError> read_login_reply(http::HttpResponse reply, CookieMap& cookies) {
  // Taken before the reply is moved away and before a step that can fail; refresh_session relies
  // on having them after an error.
  capture_session_cookies(reply.header_values("Set-Cookie"), cookies);
  auto body = retry::read_body_cancellable(std::move(reply));
  if (!body) return std::unexpected(invalid(body.error().text()));
  auto value = decode_reply(*body);
  // Wiped ahead of the check, so the raw text is cleared whether it decoded or not.
  secrets::wipe(std::span<char>(*body));
  if (!value) return std::unexpected(invalid(value.error()));
  return std::move(*value);
}

// The session or challenge of a decoded reply that may sign in.
std::expected<LoginReply, account_session::AuthError> login_reply_of(const Json& v, CookieMap cookies,
                                                                     std::uint64_t now) {
  const auto requires_2fa = v.is_object() ? v.find("requires_2fa") : v.end();
  // Only a boolean true makes this a challenge; 1 or "true" falls through to the cookie test
  // below, as does a reply that is not an object.
  if (v.is_object() && requires_2fa != v.end() && requires_2fa->is_boolean() && requires_2fa->get<bool>()) {
    const auto id = v.find("challenge_id");
    if (id == v.end() || !id->is_string()) return std::unexpected(invalid(kNoChallengeIdText));
    LoginChallenge challenge;
    challenge.challenge_id = id->get<std::string>();
    // Entries that are not strings are skipped. Without a list the methods stay empty, and offers
    // then refuses whatever method is tried.
    if (const auto methods = v.find("methods"); methods != v.end() && methods->is_array()) {
      for (const Json& m : *methods) {
        if (m.is_string()) challenge.methods.push_back(m.get<std::string>());
      }
    }
    challenge.cookies = std::move(cookies);
    return challenge;
  }
  // A session is judged by its cookie and not by the body. The map also holds cookies the caller
  // carried in, so for a confirmation the cookie may come from the challenge.
  const auto session = cookies.find("tervox_session");
  if (session == cookies.end() || session->second.empty()) {
    return std::unexpected(account_session::AuthError(account_session::AuthError::MissingSessionCookie{}));
  }
  return Session{make_session_text(cookies, v, now)};
}

}  // namespace

std::expected<LoginReply, account_session::AuthError> parse_login_reply(http::HttpResponse reply, CookieMap cookies,
                                                                        std::uint64_t now) {
  const Json value = TERVOX_TRY(read_login_reply(std::move(reply), cookies));
  return login_reply_of(value, std::move(cookies), now);
}

std::expected<LoginReply, account_session::AuthError> start_login(const AuthClient& client, std::string_view email,
                                                                  std::string_view password,
                                                                  const platform::Clock& clock) {
  nlohmann::ordered_json body;
  body["email"] = email;
  body["password"] = password;
  HttpRequest request = with_body(account_request(client, "POST", "/api/v1/auth/login", {}), body);
  // Starts with an empty cookie map, so the session can only come from this reply.
  return send_login_request(std::move(request), {}, unix_seconds(clock));
}

std::expected<std::string, account_session::AuthError> login_without_challenge(const AuthClient& client,
                                                                               std::string_view email,
                                                                               std::string_view password,
                                                                               const platform::Clock& clock) {
  auto reply = TERVOX_TRY(start_login(client, email, password, clock));
  // A challenge is not passed on: the caller gets the text that a code is required, and the
  // challenge is lost with the reply.
  if (auto* session = std::get_if<Session>(&reply)) return std::move(session->text);
  return std::unexpected(invalid(kLoginCodeRequiredText));
}

std::expected<std::string, account_session::AuthError> verify_two_factor(const AuthClient& client,
                                                                         const LoginChallenge& challenge,
                                                                         std::string_view method, std::string_view code,
                                                                         const platform::Clock& clock) {
  // Refused before a request is built, so an unoffered method does not reach the service.
  if (!offers(challenge, method)) return std::unexpected(invalid(kUnofferedMethodText));
  const Json body = {
      {"challenge_id", challenge.challenge_id}, {"code", code}, {"method", method}, {"trust_device", true}};
  HttpRequest request = with_body(
      account_request(client, "POST", "/api/v1/auth/2fa/verify", account_session::join_cookies(challenge.cookies)),
      body);
  // The challenge's cookies are copied and the challenge stays unchanged, which lets the same one
  // serve another try after a refused code. Cookies from the reply are laid over the copy.
  auto reply = TERVOX_TRY(send_login_request(std::move(request), challenge.cookies, unix_seconds(clock)));
  if (auto* session = std::get_if<Session>(&reply)) return std::move(session->text);
  // A reply that asks for yet another factor ends up here, because one confirmation must finish
  // the sign-in.
  return std::unexpected(invalid(kLoginNotFinishedText));
}

// An empty optional means that no request was sent because nothing is due or the session cannot be
// renewed. A text is the complete new session, which the caller has to store in place of the old
// one.
std::expected<std::optional<std::string>, account_session::AuthError> refresh_session(const AuthClient& client,
                                                                                      std::string_view session,
                                                                                      const platform::Clock& clock) {
  const auto bundle = account_session::read_cookie_bundle(account_session::resolve_session(session));
  // A session that is not a cookie bundle, or holds no tervox_access cookie, is left alone and is
  // not an error.
  if (!bundle || !bundle->cookies.contains("tervox_access")) return std::nullopt;
  const std::uint64_t now = unix_seconds(clock);
  // With a margin of 60, as an illustration, and now 1000, a bundle expiring at 1060 is renewed
  // and one expiring at 1061 is not. The clamp keeps the sum from wrapping to a small number,
  // which would make sessions look not yet due.
  const std::uint64_t due_by = now > UINT64_MAX - kRenewalMarginSeconds ? UINT64_MAX : now + kRenewalMarginSeconds;
  if (bundle->expires > due_by) return std::nullopt;

  HttpRequest request =
      with_body(account_request(client, "POST", "/api/v1/auth/refresh", account_session::join_cookies(bundle->cookies)),
                Json::object());
  auto sent = retry::send_with_retry(std::move(request));
  // The HTTP status survives the conversion, so a caller can tell a rejected session from a
  // service that did not answer.
  if (!sent) return std::unexpected(from_transport(std::move(sent.error())));
  // A working copy: cookies the reply does not set carry over, and the original stays for the
  // comparison below.
  CookieMap cookies = bundle->cookies;
  auto value = read_login_reply(std::move(*sent), cookies);
  if (!value) {
    // The service renewed and set new cookies, but the body was cut or
    // garbled: it has revoked the old session, so the new cookies are kept.
    // Their lifetime is unknown, so the session is due for renewal at once.
    const auto session = cookies.find("tervox_session");
    // Unchanged cookies mean the reply brought no new session, so the read error is answered and
    // the old session remains the valid text to keep.
    if (cookies != bundle->cookies && session != cookies.end() && !session->second.empty()) {
      return std::optional<std::string>(
          account_session::write_cookie_bundle(account_session::CookieBundle{std::move(cookies), now}));
    }
    return std::unexpected(std::move(value.error()));
  }
  auto reply = TERVOX_TRY(login_reply_of(*value, std::move(cookies), now));
  if (auto* renewed = std::get_if<Session>(&reply)) return std::optional<std::string>(std::move(renewed->text));
  // A renewal has nobody to ask for a code, so a challenge in its reply is answered as a failure.
  return std::unexpected(invalid(kSessionNeedsSignInText));
}

std::expected<LoginChallenge, account_session::AuthError> step_up(const AuthClient& client, std::string_view session,
                                                                  const platform::Clock& clock) {
  const std::string resolved = account_session::resolve_session(session);
  CookieMap cookies;
  // The stored text may be a cookie bundle or a bare session value; a bare one is sent as the
  // tervox_session cookie.
  if (auto bundle = account_session::read_cookie_bundle(resolved)) {
    cookies = std::move(bundle->cookies);
  } else {
    cookies["tervox_session"] = resolved;
  }
  HttpRequest request = with_body(
      account_request(client, "POST", "/api/v1/auth/step-up", account_session::join_cookies(cookies)), Json::object());
  // The session's cookies go along with those of the reply into the challenge, so that
  // verify_key_access can send them back.
  auto reply = TERVOX_TRY(send_login_request(std::move(request), cookies, unix_seconds(clock)));
  // Because the session cookie was carried in, a reply without a challenge normally reads as a
  // Session; that gives nothing to confirm and is refused.
  if (auto* challenge = std::get_if<LoginChallenge>(&reply)) return std::move(*challenge);
  return std::unexpected(invalid(kNoKeyAccessChallengeText));
}

std::expected<void, account_session::AuthError> verify_key_access(const AuthClient& client,
                                                                  const LoginChallenge& challenge,
                                                                  std::string_view method, std::string_view code) {
  if (!offers(challenge, method)) return std::unexpected(invalid(kUnofferedMethodText));
  // Unlike verify_two_factor this sends no trust_device and takes no cookies from the reply: the
  // session stays the one already stored.
  const Json body = {{"challenge_id", challenge.challenge_id}, {"code", code}, {"method", method}};
  HttpRequest request = with_body(
      account_request(client, "POST", "/api/v1/auth/2fa/verify", account_session::join_cookies(challenge.cookies)),
      body);
  auto reply = retry::request_json_with_retry(std::move(request), &decode_reply);
  if (!reply) return std::unexpected(from_transport(std::move(reply.error())));
  const Json& v = *reply;
  // Only a boolean true under "ok" counts. The contains test must come before v["ok"], since
  // operator[] on a const object requires the key to exist.
  const bool ok = v.is_object() && v.contains("ok") && v["ok"].is_boolean() && v["ok"].get<bool>();
  if (!ok) return std::unexpected(invalid(kKeyAccessRefusedText));
  return {};
}

std::expected<CryptoBundle, account_session::AuthError> fetch_crypto_bundle(const AuthClient& client,
                                                                            std::string_view session) {
  return request_record<CryptoBundle>(
      account_request(client, "GET", "/api/v1/crypto/bundle", account_session::cookie_header(session)));
}

std::expected<Account, account_session::AuthError> fetch_account(const AuthClient& client, std::string_view session) {
  return request_record<Account>(account_request(client, "GET", "/api/v1/me", account_session::cookie_header(session)));
}

std::expected<secrets::MasterKey, account_session::AuthError> easy_recovery(const AuthClient& client,
                                                                            std::string_view session) {
  // Built once outside the lambda, which captures it by reference, so the attempts all start from
  // the same request.
  const HttpRequest request = with_body(
      account_request(client, "POST", "/api/v1/crypto/easy-recovery", account_session::cookie_header(session)),
      Json::object());
  // The retrying JSON request, written out so that the body holding the key
  // text is wiped on every attempt, read or not.
  auto key_text = retry::retry_transient([&]() -> std::expected<secrets::SecretString, retry::TransportError> {
    auto body = retry::fetch_body_once(request);
    if (!body) return std::unexpected(std::move(body.error()));
    auto reply = json::read_record<EasyRecoveryReply>(*body);
    secrets::wipe(std::span<char>(*body));
    // The reader's message may quote the value it found, which here could be the key text, so the
    // quoted part is cut out.
    if (!reply)
      return std::unexpected(retry::TransportError(retry::TransportError::Invalid{redacted_read_error(reply.error())}));
    // The text is copied into the SecretString first and the plain string wiped after; the other
    // order would copy wiped bytes.
    secrets::SecretString text(reply->master_key);
    secrets::wipe(std::span<char>(reply->master_key));
    return text;
  });
  if (!key_text) return std::unexpected(from_transport(std::move(key_text.error())));
  secrets::MasterKey key;
  // Decodes straight into the key's own memory, with no buffer in between to clear. It stands
  // outside the retry, so text that does not decode fails at once with InvalidMasterKey.
  if (!base64_decode_into(key_text->view(), key.span(), Base64Form::Standard)) {
    return std::unexpected(account_session::AuthError(account_session::AuthError::InvalidMasterKey{}));
  }
  return key;
}

}  // namespace tervox::account
