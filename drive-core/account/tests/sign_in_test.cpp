// The sign-in commands, session status, renewal and sign-out against the
// service double over HTTPS, with the in-memory credential store.

#include "tervox/account/sign_in.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "account_fixture.h"
#include "tervox/account/requests.h"

namespace tervox::account::testing {
namespace {

using namespace std::chrono_literals;

// The bound of the waits below: each waits for the event itself, and only a
// hang reaches the bound, however slow and loaded the machine.
constexpr auto kHangDetector = std::chrono::minutes(3);

const std::vector<unsigned char> kKey(32, 0x42);

class SignInTest : public AccountTest {
 protected:
  void secure(AccountSecurity security) { service->set_account_security(account_id, std::move(security)); }
  // Easy Recovery hands out kKey without a confirmation.
  static AccountSecurity direct_recovery() {
    AccountSecurity security;
    security.easy_recovery = EasyRecovery::Direct;
    security.master_key = kKey;
    return security;
  }
  void with_second_factor() {
    AccountSecurity security;
    security.login_methods = {"totp", "email"};
    secure(security);
  }

  std::expected<LoginResult, AccountError> sign_in(std::string password = kPassword) {
    return login(*state, endpoint, LoginRequest{kEmail, secrets::SecretString(password)});
  }
  // Signs in with the password alone and checks that it worked.
  void signed_in() {
    auto result = sign_in();
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->signed_in);
  }
  std::string stored_session() { return entry(secrets::kSessionEntry).value_or(""); }
  // The cookies of a stored session text, as the Cookie header carries them.
  static std::string cookies_of(const std::string& session) {
    return account_session::join_cookies(account_session::read_cookie_bundle(session)->cookies);
  }
};

TEST_F(SignInTest, PasswordAloneSignsInAndStoresTheSession) {
  auto result = sign_in();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (LoginResult{true, kEmail, false, {}}));
  EXPECT_EQ(json::write_record(*result).value(),
            R"({"signed_in":true,"email":"owner@example.test","requires_2fa":false,"methods":[]})");

  const auto session = account_session::read_cookie_bundle(stored_session());
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->cookies.contains("tervox_session"));
  EXPECT_TRUE(session->cookies.contains("tervox_access"));
  EXPECT_TRUE(session_cached());
  // Without Easy Recovery the key is fetched later; nothing else is stored,
  // and the password is nowhere.
  EXPECT_FALSE(entry(secrets::kMasterKeyEntry));
  for (const auto& value : stored_values()) EXPECT_EQ(value.find(kPassword), std::string::npos);
  // The stored session is a working session of the service.
  const auto me = service->requests_to("GET", "/api/v1/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].header("Cookie"), cookies_of(stored_session()));
}

// A refused sign-in or code reads as what it means, without the service's
// address or the HTTP client's own words.
TEST_F(SignInTest, AWrongPasswordStoresNothingAndIsNotInTheText) {
  auto result = sign_in("not the password");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Ошибка входа: неверный адрес электронной почты, пароль или код");
  EXPECT_EQ(result.error().text().find("not the password"), std::string::npos);
  EXPECT_TRUE(stored_values().empty());
}

TEST_F(SignInTest, SecondFactorChallengeThenConfirmation) {
  with_second_factor();
  auto started = sign_in();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, (LoginResult{false, kEmail, true, {"totp", "email"}}));
  EXPECT_TRUE(stored_values().empty());
  ASSERT_TRUE(state->pending_login.lock_ignoring_poison()->has_value());
  const std::string id = (*state->pending_login.lock_ignoring_poison())->challenge_id;

  // A wrong code keeps the challenge, so a second try can succeed.
  auto wrong = confirm_login(*state, endpoint, "totp", "000000");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "Ошибка входа: неверный адрес электронной почты, пароль или код");
  EXPECT_TRUE(stored_values().empty());
  auto unoffered = confirm_login(*state, endpoint, "sms", "123456");
  ASSERT_FALSE(unoffered);
  EXPECT_EQ(unoffered.error().text(), "Некорректный ответ входа: Недоступный способ подтверждения");

  auto confirmed = confirm_login(*state, endpoint, "email", "123456");
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(*confirmed, (LoginResult{true, kEmail, false, {}}));
  EXPECT_FALSE(state->pending_login.lock_ignoring_poison()->has_value());

  // Both tries sent the one challenge with its cookie; the confirmation asked
  // to trust the device.
  const auto verifies = service->requests_to("POST", "/api/v1/auth/2fa/verify");
  ASSERT_EQ(verifies.size(), 2u);
  const auto challenge_cookie = verifies[0].header("Cookie");
  ASSERT_TRUE(challenge_cookie);
  EXPECT_TRUE(challenge_cookie->starts_with("tervox_challenge=")) << *challenge_cookie;
  EXPECT_EQ(verifies[1].header("Cookie"), challenge_cookie);
  EXPECT_EQ(verifies[1].body,
            R"({"challenge_id":")" + id + R"(","code":"123456","method":"email","trust_device":true})");

  const auto session = account_session::read_cookie_bundle(stored_session());
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->cookies.contains("tervox_session"));
  EXPECT_TRUE(session->cookies.contains("tervox_trusted_device"));
  EXPECT_FALSE(session->cookies.contains("tervox_challenge"));  // cleared by the reply

  // The challenge is used up.
  auto again = confirm_login(*state, endpoint, "email", "123456");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Начните вход заново");
}

TEST_F(SignInTest, ANewLoginReplacesThePendingChallenge) {
  with_second_factor();
  ASSERT_TRUE(sign_in());
  const auto first = state->pending_login.lock_ignoring_poison()->value();
  ASSERT_TRUE(sign_in());
  const auto second = state->pending_login.lock_ignoring_poison()->value();
  EXPECT_NE(first.challenge_id, second.challenge_id);
  ASSERT_TRUE(confirm_login(*state, endpoint, "totp", "123456"));
  const auto verify = service->requests_to("POST", "/api/v1/auth/2fa/verify");
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_NE(verify[0].body.find(second.challenge_id), std::string::npos);
}

TEST_F(SignInTest, ConfirmationWithoutAChallenge) {
  auto result = confirm_login(*state, endpoint, "totp", "123456");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Начните вход заново");
  EXPECT_TRUE(service->requests().empty());
}

// The account is read before anything is stored: a sign-in whose /me fails
// stores no session and leaves another account's key where it was.
TEST_F(SignInTest, NothingIsStoredWhenTheAccountCannotBeRead) {
  put(secrets::kMasterKeyOwnerEntry, "someone-else");
  put(secrets::kMasterKeyEntry, std::string(32, 'k'));
  service->inject("GET", "/api/v1/me", Fault::reply(401));
  auto result = sign_in();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("Ошибка входа: ")) << result.error();
  EXPECT_FALSE(entry(secrets::kSessionEntry));
  EXPECT_FALSE(session_cached());
  EXPECT_EQ(entry(secrets::kMasterKeyOwnerEntry), "someone-else");
  EXPECT_EQ(entry(secrets::kMasterKeyEntry), std::string(32, 'k'));
}

// At sign-in the owner is written before the key: a failed key write leaves
// the session and the owner stored, no key, and the store's text.
TEST_F(SignInTest, AFailedKeyWriteAtSignInLeavesTheOwnerWithoutAKey) {
  secure(direct_recovery());
  store->fail_next_on(platform::CredentialOp::Write, std::string(secrets::kMasterKeyEntry),
                      platform::CredentialError::platform_failure("locked"));
  auto result = sign_in();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Ошибка системного хранилища секретов: Platform secure storage failure: locked");
  EXPECT_TRUE(entry(secrets::kSessionEntry));
  EXPECT_EQ(entry(secrets::kMasterKeyOwnerEntry), account_id);
  EXPECT_FALSE(entry(secrets::kMasterKeyEntry));
  EXPECT_FALSE(key_cached());
}

// Mended: a password or code that is not UTF-8 threw out of the command with
// its locks held, and every later account command answered "Вход недоступен".
TEST_F(SignInTest, TextsThatAreNotUtf8FailAndLeaveTheLocksUsable) {
  const std::string refused_text = "Ошибка входа: запрос не может быть отправлен";
  auto bad_password = sign_in("correct horse\xff");
  ASSERT_FALSE(bad_password);
  EXPECT_EQ(bad_password.error().text(), refused_text);
  EXPECT_EQ(count("POST", "/api/v1/auth/login"), 0u);

  with_second_factor();
  ASSERT_TRUE(sign_in());
  auto bad_code = confirm_login(*state, endpoint, "totp", "12\xc3");
  ASSERT_FALSE(bad_code);
  EXPECT_EQ(bad_code.error().text(), refused_text);
  EXPECT_EQ(count("POST", "/api/v1/auth/2fa/verify"), 0u);

  EXPECT_FALSE(state->login_lock.is_poisoned());
  EXPECT_FALSE(state->pending_login.is_poisoned());
  auto confirmed = confirm_login(*state, endpoint, "totp", "123456");
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_TRUE(confirmed->signed_in);
}

TEST_F(SignInTest, PoisonedLocksAnswerTheirTexts) {
  state->login_lock.poison_for_test();
  for (const auto& text : {sign_in().error().text(), confirm_login(*state, endpoint, "a", "b").error().text(),
                           logout(*state).error().text(), session_status(*state, endpoint).error().text()}) {
    EXPECT_EQ(text, "Вход недоступен");
  }
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(SignInTest, EasyRecoveryAtSignInStoresTheKeyAndItsOwner) {
  AccountSecurity security = direct_recovery();
  secure(security);
  signed_in();
  EXPECT_EQ(entry(secrets::kMasterKeyOwnerEntry), account_id);
  EXPECT_EQ(entry(secrets::kMasterKeyEntry), std::string(kKey.begin(), kKey.end()));
  EXPECT_TRUE(key_cached());

  // Easy Recovery that needs a confirmation fails silently: still signed in.
  security.easy_recovery = EasyRecovery::AfterConfirmation;
  secure(security);
  ASSERT_TRUE(logout(*state));
  signed_in();
  EXPECT_FALSE(entry(secrets::kMasterKeyEntry));
}

TEST_F(SignInTest, AnotherAccountsKeyIsDroppedAtSignInTheSameAccountsKept) {
  put(secrets::kMasterKeyOwnerEntry, account_id);
  put(secrets::kMasterKeyEntry, std::string(32, 'k'));
  signed_in();
  EXPECT_EQ(entry(secrets::kMasterKeyEntry), std::string(32, 'k'));

  put(secrets::kMasterKeyOwnerEntry, "someone-else");
  ASSERT_TRUE(secrets::current_master_key(*state).value());  // cached
  signed_in();
  EXPECT_FALSE(entry(secrets::kMasterKeyEntry));
  EXPECT_FALSE(entry(secrets::kMasterKeyOwnerEntry));
  EXPECT_FALSE(key_cached());
}

TEST_F(SignInTest, LogoutRemovesTheSessionAndKeyButKeepsTheOwner) {
  AccountSecurity security = direct_recovery();
  secure(security);
  signed_in();
  put(secrets::kE2ePendingEntry, "{}");
  put(secrets::kDevicePublicIdEntry, "0123456789abcdef0123456789abcdef");
  const std::string old_session = stored_session();
  account_session::record_session_renewal("older", old_session);
  service->clear_requests();

  ASSERT_TRUE(logout(*state));
  EXPECT_FALSE(entry(secrets::kSessionEntry));
  EXPECT_FALSE(entry(secrets::kMasterKeyEntry));
  EXPECT_FALSE(session_cached());
  EXPECT_FALSE(key_cached());
  EXPECT_EQ(entry(secrets::kMasterKeyOwnerEntry), account_id);
  EXPECT_TRUE(entry(secrets::kE2ePendingEntry));
  EXPECT_TRUE(entry(secrets::kDevicePublicIdEntry));
  EXPECT_EQ(account_session::resolve_session("older"), "older");
  EXPECT_TRUE(service->requests().empty());  // local only

  auto status = session_status(*state, endpoint);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (SessionStatus{false, std::nullopt}));
  EXPECT_EQ(secrets::current_session(*state).error().text(), "Сначала выполните вход в TERVOX");
}

TEST_F(SignInTest, StatusOfAGoodSessionAndOfAnUnreachableService) {
  signed_in();
  auto status = session_status(*state, endpoint);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (SessionStatus{true, kEmail}));
  EXPECT_EQ(json::write_record(*status).value(), R"({"signed_in":true,"email":"owner@example.test"})");

  // The service failing otherwise keeps the session.
  service->inject("GET", "/api/v1/me", Fault::reply(500).forever());
  status = session_status(*state, endpoint);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (SessionStatus{true, std::nullopt}));
  EXPECT_TRUE(entry(secrets::kSessionEntry));
  EXPECT_EQ(count("GET", "/api/v1/me"), 2u + 7u);  // sign-in, first status, then every attempt
}

TEST_F(SignInTest, TheServiceRejectingTheSessionSignsOut) {
  // At /me and, mended, at a renewal: a dead session is never kept.
  struct Case {
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"/api/v1/me", 401}, {"/api/v1/me", 403}, {"/api/v1/auth/refresh", 401}, {"/api/v1/auth/refresh", 403}};
  AccountSecurity security = direct_recovery();
  security.access_lifetime_seconds = 60;  // every status renews first
  secure(security);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.status));
    signed_in();
    ASSERT_TRUE(key_cached());
    const std::string method = std::string_view(c.path) == "/api/v1/me" ? "GET" : "POST";
    service->inject(method, c.path, Fault::reply(c.status));
    auto status = session_status(*state, endpoint);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (SessionStatus{false, std::nullopt}));
    EXPECT_FALSE(entry(secrets::kSessionEntry));
    EXPECT_FALSE(entry(secrets::kMasterKeyEntry));
    EXPECT_EQ(entry(secrets::kMasterKeyOwnerEntry), account_id);
    EXPECT_FALSE(session_cached());
    EXPECT_FALSE(key_cached());
  }
}

// Mended: both deletes of a rejected session were dropped, so a locked or
// failing keyring kept the session and the Master Key while the status
// answered signed out.
TEST_F(SignInTest, ARejectedSessionTheStoreCannotDeleteIsReported) {
  struct Case {
    const char* path;
    std::vector<std::string_view> failing;  // entries whose delete fails
  };
  const Case cases[] = {
      {"/api/v1/me", {secrets::kSessionEntry}},
      {"/api/v1/me", {secrets::kMasterKeyEntry}},
      {"/api/v1/me", {secrets::kSessionEntry, secrets::kMasterKeyEntry}},
      {"/api/v1/auth/refresh", {secrets::kSessionEntry}},
      {"/api/v1/auth/refresh", {secrets::kMasterKeyEntry}},
  };
  const auto locked = platform::CredentialError::no_storage_access("collection is locked");
  const std::string locked_text = secrets::SecretStoreError{locked}.text();
  AccountSecurity security = direct_recovery();
  security.access_lifetime_seconds = 60;  // every status renews first
  secure(security);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + ", failing " + std::to_string(c.failing.size()) + " from " +
                 std::string(c.failing[0]));
    signed_in();
    ASSERT_TRUE(key_cached());
    const std::string method = std::string_view(c.path) == "/api/v1/me" ? "GET" : "POST";
    service->inject(method, c.path, Fault::reply(401));
    for (std::string_view name : c.failing) {
      store->fail_next_on(platform::CredentialOp::Remove, std::string(name), locked);
    }
    const std::size_t removes = store->count(platform::CredentialOp::Remove);

    auto status = session_status(*state, endpoint);
    ASSERT_FALSE(status) << "answered signed out with the session still stored";
    EXPECT_EQ(status.error().text(), locked_text);
    EXPECT_EQ(store->count(platform::CredentialOp::Remove), removes + 2) << "both deletes tried";
    const auto failed = [&](std::string_view name) { return std::ranges::count(c.failing, name) > 0; };
    EXPECT_EQ(entry(secrets::kSessionEntry).has_value(), failed(secrets::kSessionEntry));
    EXPECT_EQ(entry(secrets::kMasterKeyEntry).has_value(), failed(secrets::kMasterKeyEntry));
    EXPECT_EQ(entry(secrets::kMasterKeyOwnerEntry), account_id);
    EXPECT_FALSE(session_cached());
    EXPECT_FALSE(key_cached());
  }
}

TEST_F(SignInTest, ARenewalThatFailsOtherwiseKeepsTheSession) {
  AccountSecurity security;
  security.access_lifetime_seconds = 60;
  secure(security);
  signed_in();
  const std::string session = stored_session();
  service->inject("POST", "/api/v1/auth/refresh", Fault::reply(400, R"({"error":"bad"})"));
  auto status = session_status(*state, endpoint);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text().starts_with("Ошибка входа: ")) << status.error();
  EXPECT_EQ(stored_session(), session);
  EXPECT_EQ(count("GET", "/api/v1/me"), 1u);  // only the sign-in's
}

// Mended: a renewal whose reply set the new cookies but whose body came cut
// or garbled kept the old session, which the service had already revoked, so
// the next renewal signed the user out and dropped the Master Key.
TEST_F(SignInTest, ARenewalWithAnUnreadableBodyKeepsTheCookiesItSet) {
  const struct {
    const char* name;
    Fault fault;
  } cases[] = {
      {"not JSON", Fault::real().shaped(fake_service::BodyShape::NotJson)},
      {"a key twice", Fault::real().shaped(fake_service::BodyShape::DuplicateKey)},
      {"cut", Fault::real().cut_after_bytes(4)},
  };
  AccountSecurity security = direct_recovery();
  security.access_lifetime_seconds = 60;  // every status renews first
  secure(security);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signed_in();
    const std::string old_session = stored_session();
    service->inject("POST", "/api/v1/auth/refresh", c.fault);

    auto status = session_status(*state, endpoint);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (SessionStatus{true, kEmail}));
    const std::string renewed = stored_session();
    ASSERT_NE(renewed, old_session);
    EXPECT_EQ(account_session::resolve_session(old_session), renewed);
    EXPECT_EQ(service->requests_to("GET", "/api/v1/me").back().header("Cookie"), cookies_of(renewed));

    // The kept session is due at once and renews normally.
    status = session_status(*state, endpoint);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (SessionStatus{true, kEmail}));
    EXPECT_NE(stored_session(), renewed);
    EXPECT_TRUE(key_cached());
  }
}

TEST_F(SignInTest, StatusRenewsADueSessionAndRecordsTheRenewal) {
  AccountSecurity security;
  security.access_lifetime_seconds = 60;
  secure(security);
  signed_in();
  const std::string old_session = stored_session();

  auto status = session_status(*state, endpoint);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (SessionStatus{true, kEmail}));
  const std::string renewed = stored_session();
  EXPECT_NE(renewed, old_session);
  EXPECT_EQ(account_session::resolve_session(old_session), renewed);
  EXPECT_EQ(secrets::current_session(*state).value(), renewed);
  const auto refreshes = service->requests_to("POST", "/api/v1/auth/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].header("Cookie"), cookies_of(old_session));
  EXPECT_EQ(refreshes[0].body, "{}");
  EXPECT_EQ(service->requests_to("GET", "/api/v1/me").back().header("Cookie"), cookies_of(renewed));
}

TEST_F(SignInTest, RefreshPassSkipsWhileAnAccountOperationRuns) {
  AccountSecurity security;
  security.access_lifetime_seconds = 60;
  secure(security);
  signed_in();
  {
    auto held = state->login_lock.lock();
    EXPECT_EQ(refresh_pass(*state, endpoint), RefreshOutcome::Busy);
  }
  EXPECT_EQ(count("POST", "/api/v1/auth/refresh"), 0u);
  state->login_lock.poison_for_test();
  EXPECT_EQ(refresh_pass(*state, endpoint), RefreshOutcome::Busy);
}

TEST_F(SignInTest, RefreshPassOutcomes) {
  EXPECT_EQ(refresh_pass(*state, endpoint), RefreshOutcome::NoSession);
  signed_in();
  EXPECT_EQ(refresh_pass(*state, endpoint), RefreshOutcome::NotDue);

  AccountSecurity security = direct_recovery();
  security.access_lifetime_seconds = 60;
  secure(security);
  signed_in();
  service->inject("POST", "/api/v1/auth/refresh", Fault::reply(400));
  EXPECT_EQ(refresh_pass(*state, endpoint), RefreshOutcome::Failed);
  EXPECT_TRUE(entry(secrets::kSessionEntry));
  store->fail_next(platform::CredentialOp::Write, platform::CredentialError::platform_failure("locked"));
  const std::string before = stored_session();
  EXPECT_EQ(refresh_pass(*state, endpoint), RefreshOutcome::Failed);
  EXPECT_EQ(stored_session(), before);
  EXPECT_EQ(account_session::resolve_session(before), before);

  // Mended: a rejected session whose delete the store refuses is not
  // reported signed out; the entry stays for the next pass.
  service->inject("POST", "/api/v1/auth/refresh", Fault::reply(401));
  store->fail_next_on(platform::CredentialOp::Remove, std::string(secrets::kSessionEntry),
                      platform::CredentialError::no_storage_access("collection is locked"));
  EXPECT_EQ(refresh_pass(*state, endpoint), RefreshOutcome::Failed);
  EXPECT_TRUE(entry(secrets::kSessionEntry));
  EXPECT_FALSE(entry(secrets::kMasterKeyEntry));

  // Mended: the pass signs out a session the service rejects.
  service->inject("POST", "/api/v1/auth/refresh", Fault::reply(401));
  EXPECT_EQ(refresh_pass(*state, endpoint), RefreshOutcome::SignedOut);
  EXPECT_FALSE(entry(secrets::kSessionEntry));
  EXPECT_FALSE(entry(secrets::kMasterKeyEntry));
  EXPECT_FALSE(session_cached());
  EXPECT_FALSE(key_cached());
}

TEST_F(SignInTest, RefresherRotatesCookiesAndOlderTextsSendTheNewOnes) {
  AccountSecurity security;
  security.access_lifetime_seconds = 60;  // due at every pass
  secure(security);
  signed_in();
  const std::string first = stored_session();
  {
    SessionRefresher refresher(state, endpoint);
    ASSERT_TRUE(refresher.wait_for_passes(1, kHangDetector));
    refresher.stop();
  }
  // Each refresh carried the cookies of the renewal before it.
  const auto refreshes = service->requests_to("POST", "/api/v1/auth/refresh");
  ASSERT_GE(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].header("Cookie"), cookies_of(first));
  const std::string newest = stored_session();
  EXPECT_NE(newest, first);
  EXPECT_EQ(secrets::current_session(*state).value(), newest);
  EXPECT_GE(clock.total_slept(), SessionRefresher::kInterval);

  // A thread still holding the first text sends the newest cookies, which
  // the service accepts (the rotated-out ones it refuses).
  auto client = endpoint.new_client();
  ASSERT_TRUE(client);
  auto account = fetch_account(*client, first);
  ASSERT_TRUE(account) << account.error().text();
  EXPECT_EQ(service->requests_to("GET", "/api/v1/me").back().header("Cookie"), cookies_of(newest));
  // The first cookies under a text that no renewal names.
  const auto stale = fetch_account(*client, first + " ");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().status(), 401);
}

}  // namespace
}  // namespace tervox::account::testing
