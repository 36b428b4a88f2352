// The sign-in, account and key endpoints of the service double; the routes
// and their replies are listed in account_security.h.

#include <openssl/evp.h>

#include <algorithm>

#include "impl.h"
#include "tervox/foundation/ids.h"

namespace tervox::fake_service {
namespace {

// Signs accounts in, rotates and ends their sessions, and hands out key material, all from the
// service's in-memory state. A login either opens a session at once or leaves a challenge that the
// verify handler later finds by its id and redeems for a session. The same challenge mechanism
// serves step-up, where a right code marks the caller's existing session as confirmed for key
// access, and easy recovery reads that mark. A session lives in two maps under one id: the session
// table, and the grants holding its access cookie and confirmation mark.
constexpr std::string_view kSessionCookie = "tervox_session";
constexpr std::string_view kAccessCookie = "tervox_access";
constexpr std::string_view kDeviceCookie = "tervox_device";
constexpr std::string_view kChallengeCookie = "tervox_challenge";
constexpr std::string_view kTrustedDeviceCookie = "tervox_trusted_device";

void refuse(httplib::Response& res, int status, std::string_view code) {
  reply_json(res, status, Json{{"error", code}});
}

// Gathers the values of all Cookie headers before parsing, since a request may carry several. When
// the parsed pairs repeat a name, the last one wins.
std::optional<std::string> cookie(const httplib::Request& req, std::string_view name) {
  std::vector<std::string> values;
  const auto range = req.headers.equal_range("Cookie");
  for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
  std::optional<std::string> found;
  for (auto& [n, v] : parse_cookies(values)) {
    if (n == name) found = std::move(v);
  }
  return found;
}

// Each call adds its own Set-Cookie header, so one reply can carry several cookies. An empty value
// adds Max-Age=0, which makes the client delete the cookie.
void set_cookie(httplib::Response& res, std::string_view name, std::string_view value) {
  std::string header = std::string(name) + "=" + std::string(value) + "; Path=/; HttpOnly; Secure; SameSite=Lax";
  if (value.empty()) header += "; Max-Age=0";
  res.set_header("Set-Cookie", header);
}

// The body as a JSON object; a null value when it is none.
Json body_object(const httplib::Request& req) {
  // With exceptions switched off, malformed text gives a discarded value, which is not an object
  // and so becomes null here.
  Json value = Json::parse(req.body, nullptr, false);
  return value.is_object() ? value : Json();
}

// Accepts the null value from body_object, so a handler needs no separate check for a bad body:
// its required members simply come back as none. A member of another type, such as a number,
// counts as absent too.
std::optional<std::string> text_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string base64_standard(const std::vector<unsigned char>& bytes) {
  // Four characters for every started group of three bytes: 32 bytes give 4 * (34 / 3) = 44.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator, and
  // returns the length without it.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Returns a copy, with defaults for an account that was never configured, so changing the result
// does not change the state.
AccountSecurity security_of(const State& state, const std::string& account_id) {
  const auto it = state.auth.security.find(account_id);
  return it != state.auth.security.end() ? it->second : AccountSecurity{};
}

// A new signed-in session for `account_id`, its cookies set on `res`.
void issue_session(State& state, const std::string& account_id, httplib::Response& res, bool key_access_confirmed) {
  // The session id keys both maps. Writing the grant as well lets refresh compare the access
  // cookie and easy_recovery see the confirmation.
  const std::string session = new_random_id();
  const std::string access = new_random_id();
  state.sessions[session] = SessionRecord{account_id, false};
  state.auth.grants[session] = SessionGrant{access, key_access_confirmed};
  set_cookie(res, kSessionCookie, session);
  set_cookie(res, kAccessCookie, access);
}

// Writes the body only. The cookies come from issue_session, which callers run alongside it.
void answer_session(State& state, const std::string& account_id, httplib::Response& res) {
  reply_json(
      res, 200,
      Json{{"requires_2fa", false}, {"access_expires_in", security_of(state, account_id).access_lifetime_seconds}});
}

// `session` is the session to be confirmed when `key_access` is true, and empty for a login, where
// none exists yet. The client gets the id in the body and a separate random value in a cookie, and
// must return both.
void answer_challenge(State& state, std::string account_id, bool key_access, std::string session,
                      std::vector<std::string> methods, httplib::Response& res) {
  const std::string id = new_random_id();
  const std::string challenge_cookie = new_random_id();
  set_cookie(res, kChallengeCookie, challenge_cookie);
  // The reply copies `methods`, so it has to be built before the record below moves them away.
  reply_json(res, 200, Json{{"requires_2fa", true}, {"challenge_id", id}, {"methods", methods}});
  state.auth.challenges[id] =
      ChallengeRecord{std::move(account_id), key_access, challenge_cookie, std::move(session), std::move(methods)};
}

void login(const RouteCall& call, httplib::Response& res, State& state) {
  const Json body = body_object(call.http);
  const auto email = text_member(body, "email");
  const auto password = text_member(body, "password");
  if (!email || !password) return refuse(res, 400, "invalid_request");
  const auto account = std::ranges::find_if(state.accounts, [&](const auto& entry) {
    return entry.second.email == *email && entry.second.password == *password;
  });
  // An unknown email and a wrong password end in the same answer, because both are matched in one
  // search.
  if (account == state.accounts.end()) return refuse(res, 401, "invalid_credentials");
  const std::string& account_id = account->first;
  const AccountSecurity security = security_of(state, account_id);
  // With second-factor methods configured, no session or device cookie is issued here;
  // verify_second_factor does that once the code is right.
  if (!security.login_methods.empty()) {
    return answer_challenge(state, account_id, false, {}, security.login_methods, res);
  }
  issue_session(state, account_id, res, false);
  set_cookie(res, kDeviceCookie, new_random_id());
  answer_session(state, account_id, res);
}

void verify_second_factor(const RouteCall& call, httplib::Response& res, State& state) {
  const Json body = body_object(call.http);
  const auto id = text_member(body, "challenge_id");
  const auto code = text_member(body, "code");
  const auto method = text_member(body, "method");
  if (!id || !code || !method) return refuse(res, 400, "invalid_request");
  const auto found = state.auth.challenges.find(*id);
  if (found == state.auth.challenges.end()) return refuse(res, 401, "unknown_challenge");
  // Copied because the record is erased below while its account id is still needed to issue the
  // session.
  const ChallengeRecord challenge = found->second;
  // A missing cookie compares unequal to the stored text, so it is refused like a wrong one.
  if (cookie(call.http, kChallengeCookie) != challenge.cookie) return refuse(res, 401, "challenge_cookie");
  if (std::ranges::find(challenge.methods, *method) == challenge.methods.end()) {
    return refuse(res, 400, "unknown_method");
  }
  // The code is looked up now, not when the challenge was made, so a code changed in between
  // applies. It is the same for whichever offered method was chosen.
  const bool right = *code == security_of(state, challenge.account_id).code;

  if (challenge.key_access) {
    // Confirms access for the session that asked, which must come along.
    const auto session = cookie(call.http, kSessionCookie);
    if (!session || *session != challenge.session ||
        state.account_of({{"tervox_session", *session}}) != challenge.account_id) {
      return refuse(res, 401, "unauthorized");
    }
    // A wrong code here still answers 200, with "ok" false, and keeps the challenge so that the
    // client can try again. A right one uses the challenge up.
    if (right) {
      state.auth.grants[*session].key_access_confirmed = true;
      state.auth.challenges.erase(*id);
    }
    return reply_json(res, 200, Json{{"ok", right}});
  }

  // Unlike the key access branch, a wrong sign-in code is a 401. The challenge stays open here as
  // well.
  if (!right) return refuse(res, 401, "invalid_code");
  state.auth.challenges.erase(*id);
  issue_session(state, challenge.account_id, res, false);
  set_cookie(res, kDeviceCookie, new_random_id());
  set_cookie(res, kChallengeCookie, "");
  // Only the JSON value true counts; the text "true" or the number 1 sets no cookie.
  if (const auto trust = body.find("trust_device"); trust != body.end() && *trust == true) {
    set_cookie(res, kTrustedDeviceCookie, new_random_id());
  }
  answer_session(state, challenge.account_id, res);
}

// Ties the challenge to the session that asks, so that verify_second_factor can refuse a code sent
// along with another session.
void step_up(const RouteCall& call, httplib::Response& res, State& state) {
  const std::string session = cookie(call.http, kSessionCookie).value_or("");
  answer_challenge(state, *call.account_id, true, session, security_of(state, *call.account_id).key_access_methods,
                   res);
}

void refresh(const RouteCall& call, httplib::Response& res, State& state) {
  const std::string old_session = cookie(call.http, kSessionCookie).value_or("");
  const auto access = cookie(call.http, kAccessCookie);
  const auto grant = state.auth.grants.find(old_session);
  // Sessions that tests made directly have no recorded access cookie; any one
  // is taken for them.
  const bool access_ok =
      access && !access->empty() && (grant == state.auth.grants.end() || grant->second.access == *access);
  if (!access_ok) return refuse(res, 401, "invalid_access");
  // Carried over to the new session, so a refresh does not force another step-up. It is read
  // before issue_session adds to the same map.
  const bool confirmed = grant != state.auth.grants.end() && grant->second.key_access_confirmed;
  // The old record is flagged rather than erased, and its replacement gets a new session id and a
  // new access value.
  state.sessions[old_session].revoked = true;
  issue_session(state, *call.account_id, res, confirmed);
  answer_session(state, *call.account_id, res);
}

void logout(const RouteCall& call, httplib::Response& res, State& state) {
  state.sessions[cookie(call.http, kSessionCookie).value_or("")].revoked = true;
  reply_json(res, 200, Json{{"ok", true}});
}

void me(const RouteCall& call, httplib::Response& res, State& state) {
  const AccountRecord& account = state.accounts.at(*call.account_id);
  reply_json(res, 200, Json{{"id", account.id}, {"email", account.email}});
}

// The three bundle members are passed on as configured; an account without a bundle gets a 404.
void crypto_bundle(const RouteCall& call, httplib::Response& res, State& state) {
  const AccountSecurity security = security_of(state, *call.account_id);
  if (!security.bundle) return refuse(res, 404, "no_bundle");
  reply_json(res, 200,
             Json{{"recovery_mode", security.bundle->recovery_mode},
                  {"password_bundle", security.bundle->password_bundle},
                  {"recovery_bundle", security.bundle->recovery_bundle}});
}

void easy_recovery(const RouteCall& call, httplib::Response& res, State& state) {
  const AccountSecurity security = security_of(state, *call.account_id);
  // Being switched off and having no key configured give the same 404, so a client cannot tell
  // them apart.
  if (security.easy_recovery == EasyRecovery::Unavailable || security.master_key.empty()) {
    return refuse(res, 404, "easy_recovery_unavailable");
  }
  if (security.easy_recovery == EasyRecovery::AfterConfirmation) {
    // A session without a grant counts as unconfirmed. After the 403, a client goes through
    // step-up and verify, then asks again with the same session.
    const auto grant = state.auth.grants.find(cookie(call.http, kSessionCookie).value_or(""));
    if (grant == state.auth.grants.end() || !grant->second.key_access_confirmed) {
      return refuse(res, 403, "key_access_confirmation_required");
    }
  }
  reply_json(res, 200, Json{{"master_key", base64_standard(security.master_key)}});
}

}  // namespace

void add_account_api(FakeService::Impl& impl) {
  const auto add = [&impl](const char* method, const char* pattern, Access access, StateHandler handler) {
    impl.add_builtin(method, pattern, access, std::move(handler));
  };
  add("POST", "/api/v1/auth/login", Access::Open, login);
  // Open because a login challenge is answered before any session exists; for key access
  // challenges the handler checks the session itself.
  add("POST", "/api/v1/auth/2fa/verify", Access::Open, verify_second_factor);
  add("POST", "/api/v1/auth/step-up", Access::Account, step_up);
  add("POST", "/api/v1/auth/refresh", Access::Account, refresh);
  add("POST", "/api/v1/auth/logout", Access::Account, logout);
  add("GET", "/api/v1/me", Access::Account, me);
  add("GET", "/api/v1/crypto/bundle", Access::Account, crypto_bundle);
  add("POST", "/api/v1/crypto/easy-recovery", Access::Account, easy_recovery);
}

// Replaces the account's whole configuration under the service's lock. Handlers look it up per
// request, so it affects later ones, while a pending challenge keeps the list of methods it was
// created with.
void FakeService::set_account_security(const std::string& account_id, AccountSecurity security) {
  std::lock_guard lock(impl_->mu);
  impl_->state.auth.security[account_id] = std::move(security);
}

}  // namespace tervox::fake_service
