// The account requests: cookie capture and session making, and each request
// against the service double over HTTPS, including replies the double's own
// routes never give (added routes).

#include "tervox/account/requests.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "account_fixture.h"
#include "tervox/foundation/base64.h"

namespace tervox::account::testing {
namespace {

using fake_service::RouteCall;

// Each case applies raw Set-Cookie values, in order, to a starting cookie map and compares the
// whole map, so cookies that should stay untouched are checked too.
TEST(CookieCapture, KeepsOnlySessionCookiesAndAppliesThemInOrder) {
  struct Case {
    const char* name;
    CookieMap before;
    std::vector<std::string_view> headers;
    CookieMap after;
  };
  // The name ends at the first '=' and the value at the first ';', so "tervox_session=a=b; Path=/"
  // stores "a=b". An empty value deletes the stored cookie, whereas a value with a refused byte is
  // ignored and the old one stays. Names must match exactly: a leading space makes another name,
  // while spaces inside a value are kept.
  const Case cases[] = {
      {"value up to the first semicolon", {}, {"tervox_session=a=b; Path=/; HttpOnly"}, {{"tervox_session", "a=b"}}},
      {"no attributes", {}, {"tervox_access=x"}, {{"tervox_access", "x"}}},
      {"empty value removes",
       {{"tervox_session", "old"}, {"tervox_device", "d"}},
       {"tervox_session=; Max-Age=0"},
       {{"tervox_device", "d"}}},
      {"later header wins", {}, {"tervox_access=1", "tervox_access=2"}, {{"tervox_access", "2"}}},
      {"other names and letter case ignored",
       {},
       {"Tervox_session=x", "tracking=1", "tervox_sessions=y", "tervox_trusted_device=t"},
       {{"tervox_trusted_device", "t"}}},
      {"a byte above 126 skips the whole value",
       {{"tervox_session", "keep"}},
       {"tervox_session=caf\xc3\xa9"},
       {{"tervox_session", "keep"}}},
      {"a tab is allowed", {}, {"tervox_challenge=c\t1"}, {{"tervox_challenge", "c\t1"}}},
      {"no equals sign", {}, {"tervox_session"}, {}},
      {"nothing is trimmed", {}, {" tervox_session=x", "tervox_device= d "}, {{"tervox_device", " d "}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing edits the map in place, so each case works on its own copy.
    CookieMap cookies = c.before;
    capture_session_cookies(c.headers, cookies);
    EXPECT_EQ(cookies, c.after);
  }
}

// The expiry is the given time plus access_expires_in, if that is a non-negative integer. With a
// time of 1000, 60 gives 1060 and 0 gives 1000, that is, expired at once. A negative, fractional
// or quoted number, a missing field or a reply that is no object falls back to 900 seconds, giving
// 1900.
TEST(SessionMaking, ExpiryFromTheReplyOrNineHundredSeconds) {
  const CookieMap cookies{{"tervox_session", "s"}, {"tervox_access", "a"}};
  struct Case {
    const char* reply;
    std::uint64_t expires;
  };
  const Case cases[] = {
      {R"({"access_expires_in":60})", 1060},
      {R"({"access_expires_in":0})", 1000},
      {R"({})", 1900},
      {R"({"access_expires_in":-5})", 1900},
      {R"({"access_expires_in":900.0})", 1900},
      {R"({"access_expires_in":"60"})", 1900},
      {R"([60])", 1900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const std::string text = make_session_text(cookies, nlohmann::json::parse(c.reply), 1000);
    // The full text is compared, which also fixes the order: cookies are written sorted by name,
    // though the map above lists tervox_session first.
    EXPECT_EQ(text,
              R"({"cookies":{"tervox_access":"a","tervox_session":"s"},"expires":)" + std::to_string(c.expires) + "}");
  }
}

// These tests call the request functions directly with a client of their own, without the login
// command, so a session is either made by the double or written by hand.
class RequestsTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    auto built = endpoint.new_client();
    ASSERT_TRUE(built) << built.error().text();
    client.emplace(std::move(*built));
  }

  // Replaces the real login route by one answering `body` with `set_cookies`.
  void script_login(std::string body, std::vector<std::string> set_cookies = {}) {
    // The handler runs after this function has returned, so it captures copies. Adding the route
    // again replaces the previous answer, which the case loop in the login test relies on.
    service->add_route("POST", "/api/v1/auth/login", [body, set_cookies](const RouteCall&, httplib::Response& res) {
      // set_header adds a header line on each call and does not overwrite, so a reply can carry
      // several cookies.
      for (const auto& c : set_cookies) res.set_header("Set-Cookie", c);
      res.set_content(body, "application/json");
    });
  }

  // Builds a session in its stored form from made-up cookies. Leaving out tervox_access gives a
  // bundle that cannot be renewed, whatever its expiry.
  std::string session_text(std::uint64_t expires, bool with_access = true) {
    CookieMap cookies{{"tervox_session", "s"}};
    if (with_access) cookies["tervox_access"] = "a";
    return account_session::write_cookie_bundle(account_session::CookieBundle{cookies, expires});
  }

  // Optional because building a client can fail; SetUp fills it once the endpoint has delivered
  // one.
  std::optional<transport::AuthClient> client;
};

TEST_F(RequestsTest, LoginRepliesBecomeSessionsOrChallenges) {
  // The real route: a session with the three cookies the double sets.
  auto direct = start_login(*client, kEmail, kPassword, clock);
  ASSERT_TRUE(direct) << direct.error().text();
  // std::get throws if the reply was a challenge, so this also checks that a session came back.
  const auto bundle = account_session::read_cookie_bundle(std::get<Session>(*direct).text);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->cookies.size(), 3u);
  // The expiry is counted from the clock passed to start_login, which allows an exact comparison.
  EXPECT_EQ(bundle->expires, unix_seconds(clock) + 900);
  const auto sent = service->requests_to("POST", "/api/v1/auth/login");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"email":"owner@example.test","password":"correct horse battery"})");
  EXPECT_FALSE(sent[0].header("Cookie"));
  EXPECT_EQ(sent[0].header("User-Agent"), "TERVOX-Drive/1.0");

  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> set_cookies;
    // When set, the reply must be a challenge with exactly these methods, possibly none; when
    // nullopt, the login must fail with the text in error.
    std::optional<std::vector<std::string>> methods;  // a challenge with these methods
    const char* error = nullptr;                      // else this error text
  };
  // The body is parsed first, then a boolean true in requires_2fa makes a challenge, which needs
  // an id; otherwise a non-empty session cookie is required. The malformed bodies come with a good
  // session cookie, so only the body can cause the refusal. In the duplicate case, column 35 is
  // the closing quote of the second key. The NUL case passes the length 5, since a plain literal
  // would end at the NUL and leave a valid "{}".
  const Case cases[] = {
      {"challenge keeps only string methods",
       R"({"requires_2fa":true,"challenge_id":"c1","methods":["totp",7]})",
       {"tervox_challenge=ch"},
       std::vector<std::string>{"totp"}},
      {"challenge without methods", R"({"requires_2fa":true,"challenge_id":"c1"})", {}, std::vector<std::string>{}},
      {"challenge without an id",
       R"({"requires_2fa":true,"methods":["totp"]})",
       {},
       std::nullopt,
       "Некорректный ответ входа: Нет идентификатора подтверждения"},
      {"no session cookie",
       R"({"access_expires_in":60})",
       {"tervox_access=a"},
       std::nullopt,
       "Сервер не вернул cookie сессии"},
      {"\"true\" as a string is no challenge",
       R"({"requires_2fa":"true","challenge_id":"c1"})",
       {},
       std::nullopt,
       "Сервер не вернул cookie сессии"},
      {"empty session cookie", R"({})", {"tervox_session="}, std::nullopt, "Сервер не вернул cookie сессии"},
      {"not JSON",
       "<html>",
       {"tervox_session=s"},
       std::nullopt,
       "Некорректный ответ входа: expected value at line 1 column 1"},
      // Mended: read with the last value, past a byte-order mark, and up to a NUL.
      {"a key given twice",
       R"({"requires_2fa":true,"requires_2fa":false,"challenge_id":"c1"})",
       {"tervox_session=s"},
       std::nullopt,
       "Некорректный ответ входа: duplicate field `requires_2fa` at line 1 column 35"},
      {"byte-order mark",
       "\xEF\xBB\xBF{}",
       {"tervox_session=s"},
       std::nullopt,
       "Некорректный ответ входа: expected value at line 1 column 1"},
      {"NUL after the value",
       std::string("{}\0{}", 5),
       {"tervox_session=s"},
       std::nullopt,
       "Некорректный ответ входа: trailing characters at line 1 column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_login(c.body, c.set_cookies);
    auto reply = start_login(*client, kEmail, kPassword, clock);
    if (c.methods) {
      ASSERT_TRUE(reply) << reply.error().text();
      const auto& challenge = std::get<LoginChallenge>(*reply);
      EXPECT_EQ(challenge.challenge_id, "c1");
      EXPECT_EQ(challenge.methods, *c.methods);
      // The challenge carries the cookie just when the reply set one; a challenge without any
      // cookie is still accepted.
      EXPECT_EQ(challenge.cookies.contains("tervox_challenge"), !c.set_cookies.empty());
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().text(), c.error);
    }
  }

  // A challenge where the caller cannot answer one.
  script_login(R"({"requires_2fa":true,"challenge_id":"c1","methods":["totp"]})");
  // The same reply that start_login returns as a challenge is an error here, because this caller
  // has no way to ask for a code.
  auto unattended = login_without_challenge(*client, kEmail, kPassword, clock);
  ASSERT_FALSE(unattended);
  EXPECT_EQ(unattended.error().text(), "Некорректный ответ входа: Требуется код подтверждения входа");
}

TEST_F(RequestsTest, AWrongPasswordIsAnHttpErrorWithItsStatus) {
  auto reply = start_login(*client, kEmail, "wrong");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().status(), 401);
  EXPECT_TRUE(reply.error().text().starts_with("Ошибка входа: ")) << reply.error().text();
  // The password sent was "wrong", so finding that word would mean the error text repeats it.
  EXPECT_EQ(reply.error().text().find("wrong"), std::string::npos);
}

// The method is compared with the offered list before anything is sent. Case counts, so "TOTP"
// does not match "totp", and both verifying functions refuse in the same way with no request made.
TEST_F(RequestsTest, SecondFactorMethodMustBeOfferedExactly) {
  const LoginChallenge challenge{"c1", {"totp"}, {{"tervox_challenge", "x"}}};
  for (const char* method : {"TOTP", "sms", ""}) {
    auto verified = verify_two_factor(*client, challenge, method, "123456", clock);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().text(), "Некорректный ответ входа: Недоступный способ подтверждения");
    auto key_access = verify_key_access(*client, challenge, method, "123456");
    ASSERT_FALSE(key_access);
    EXPECT_EQ(key_access.error().text(), "Некорректный ответ входа: Недоступный способ подтверждения");
  }
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(RequestsTest, RefreshIsSentOnlyWhenDueAndForABundleWithAccess) {
  const std::uint64_t now = unix_seconds(clock);
  struct Case {
    std::string session;
    bool sent;
  };
  // A renewal is due when the expiry is at most 120 seconds away: now + 121 waits and now + 120 is
  // sent. The first two cases are held back for another reason: a bare session value has no expiry
  // to judge, and the second bundle has expired but lacks the access cookie.
  const Case cases[] = {
      {"legacy-session-value", false},  {session_text(now, /*with_access=*/false), false},
      {session_text(now + 121), false}, {session_text(now + 120), true},
      {session_text(0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    // The log is emptied for each case, so a refresh sent by an earlier one is not counted again.
    service->clear_requests();
    // The double rejects these made-up cookies; only whether a request went
    // out counts here.
    auto renewed = refresh_session(*client, c.session, clock);
    EXPECT_EQ(count("POST", "/api/v1/auth/refresh"), c.sent ? 1u : 0u);
    if (!c.sent) {
      ASSERT_TRUE(renewed);
      // Success with an empty value means that no renewal was needed, which callers can tell apart
      // from a failed one.
      EXPECT_FALSE(*renewed);
    } else {
      ASSERT_FALSE(renewed);
      EXPECT_EQ(renewed.error().status(), 401);
      // Cookies go out in name order, joined with "; ".
      EXPECT_EQ(service->requests().back().header("Cookie"), "tervox_access=a; tervox_session=s");
    }
  }
}

TEST_F(RequestsTest, RefreshAnsweredWithAChallengeNeedsANewSignIn) {
  service->add_route("POST", "/api/v1/auth/refresh", [](const RouteCall&, httplib::Response& res) {
    res.set_content(R"({"requires_2fa":true,"challenge_id":"c"})", "application/json");
  });
  // Expiry 0 is long past, so the refresh is sent and the scripted challenge comes back. A renewal
  // cannot answer it, so it becomes an error that asks for a new sign-in.
  auto renewed = refresh_session(*client, session_text(0), clock);
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().text(), "Некорректный ответ входа: Сеанс требует повторного входа");
}

// Step-up has to end in a challenge. A plain success is refused even when it brings a session
// cookie, so that the other session is not taken for a confirmation.
TEST_F(RequestsTest, StepUpAnsweredWithASessionIsRefused) {
  const auto session = service->sign_in(account_id);
  service->add_route("POST", "/api/v1/auth/step-up", [](const RouteCall&, httplib::Response& res) {
    res.set_header("Set-Cookie", "tervox_session=other");
    res.set_content("{}", "application/json");
  });
  auto challenge = step_up(*client, session.session_text(), clock);
  ASSERT_FALSE(challenge);
  EXPECT_EQ(challenge.error().text(), "Некорректный ответ входа: Сервер не запросил подтверждение доступа к ключу");
}

TEST_F(RequestsTest, StepUpOfAnOlderSessionFormSendsItAsTheSessionCookie) {
  const auto session = service->sign_in(account_id);
  // The older form is the bare cookie value with no JSON around it and no expiry.
  const std::string legacy = session.cookies.at("tervox_session");
  auto challenge = step_up(*client, legacy, clock);
  ASSERT_TRUE(challenge) << challenge.error().text();
  EXPECT_EQ(service->requests().back().header("Cookie"), "tervox_session=" + legacy);
  // The challenge holds the original session cookie beside the new challenge cookie, so the
  // session goes along with the later confirmation.
  EXPECT_EQ(challenge->cookies.at("tervox_session"), legacy);
  EXPECT_TRUE(challenge->cookies.contains("tervox_challenge"));
  EXPECT_EQ(challenge->methods, std::vector<std::string>{"totp"});
}

TEST_F(RequestsTest, KeyAccessNeedsTheLiteralTrue) {
  const LoginChallenge challenge{"c1", {"totp"}, {}};
  // Only an object whose ok is the boolean true grants access. The string "true", the number 1 and
  // an array holding true are refused like false or a missing field, so a loosely typed reply
  // cannot unlock the key.
  for (const char* body : {R"({"ok":"true"})", R"({"ok":1})", R"({})", R"([true])", R"({"ok":false})"}) {
    SCOPED_TRACE(body);
    service->add_route("POST", "/api/v1/auth/2fa/verify",
                       [body](const RouteCall&, httplib::Response& res) { res.set_content(body, "application/json"); });
    auto verified = verify_key_access(*client, challenge, "totp", "1");
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().text(), "Некорректный ответ входа: Доступ к ключу не подтверждён");
  }
  service->add_route("POST", "/api/v1/auth/2fa/verify", [](const RouteCall&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
  });
  EXPECT_TRUE(verify_key_access(*client, challenge, "totp", "1"));
  const auto sent = service->requests().back();
  // Unlike the confirmation of a sign-in, this request does not ask to trust the device.
  EXPECT_EQ(sent.body, R"({"challenge_id":"c1","code":"1","method":"totp"})");
}

TEST_F(RequestsTest, EasyRecoveryKeyMustBeCanonicalBase64OfThirtyTwoBytes) {
  const auto session = service->sign_in(account_id);
  const std::vector<unsigned char> key(32, 0xA5);
  const std::string good = base64_encode(key, Base64Form::Standard);
  struct Case {
    std::string body;
    const char* error;  // none: the key comes back
  };
  // 32 bytes take 44 Base64 characters with one '='. 31 bytes take 44 as well, so the decoded
  // length has to be checked, not the text length. Dropping the last character removes the
  // padding, which is refused too. The array form is read by position. For the bare string, column
  // 46 is the closing quote: 44 characters and two quotes.
  const Case cases[] = {
      {R"({"master_key":")" + good + R"("})", nullptr},
      {R"([")" + good + R"("])", nullptr},
      {R"({"master_key":")" + base64_encode(std::vector<unsigned char>(31, 1), Base64Form::Standard) + R"("})",
       "Сервер вернул некорректный Master Key"},
      {R"({"master_key":")" + good.substr(0, good.size() - 1) + R"("})", "Сервер вернул некорректный Master Key"},
      {R"({"master_key":")" + base64_encode(key, Base64Form::UrlSafe) + R"("})",
       "Сервер вернул некорректный Master Key"},
      {R"({})", "Некорректный ответ входа: Некорректный ответ сервера: missing field `master_key` at line 1 column 2"},
      // A key sent in the wrong shape never reaches the error text.
      {R"(")" + good + R"(")",
       "Некорректный ответ входа: Некорректный ответ сервера: invalid type: string, expected struct Response at line "
       "1 column 46"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    service->add_route(
        "POST", "/api/v1/crypto/easy-recovery",
        [body = c.body](const RouteCall&, httplib::Response& res) { res.set_content(body, "application/json"); });
    auto recovered = easy_recovery(*client, session.session_text());
    if (c.error == nullptr) {
      ASSERT_TRUE(recovered) << recovered.error().text();
      // Compares the 32 expected bytes with the start of the returned key.
      EXPECT_TRUE(std::equal(key.begin(), key.end(), recovered->data()));
    } else {
      ASSERT_FALSE(recovered);
      EXPECT_EQ(recovered.error().text(), c.error);
    }
  }
  // Looks at the last case's request, which was sent even though its reply was refused: the
  // session's cookies and an empty JSON object.
  EXPECT_EQ(service->requests().back().header("Cookie"), session.cookie_header());
  EXPECT_EQ(service->requests().back().body, "{}");
}

TEST_F(RequestsTest, AccountAndBundleReadersFollowTheirRecords) {
  const auto session = service->sign_in(account_id);
  auto account = fetch_account(*client, session.session_text());
  ASSERT_TRUE(account) << account.error().text();
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*account, (Account{account_id, kEmail}));

  struct Case {
    const char* body;
    const char* error;
  };
  // An account may be an array read by position, id then email, or an object with its keys in any
  // order and unknown ones ignored. A repeated key is refused even when both values agree; column
  // 17 is the closing quote of the second "id". For the missing email, column 13 is the closing
  // brace, where the absence becomes certain.
  const Case cases[] = {
      {R"(["id-1","a@b"])", nullptr},
      {R"({"email":"a@b","id":"id-1","extra":[1]})", nullptr},
      {R"({"id":"id-1"})", "missing field `email` at line 1 column 13"},
      {R"({"id":"id-1","id":"id-1","email":"a@b"})", "duplicate field `id` at line 1 column 17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    service->add_route("GET", "/api/v1/me", [body = c.body](const RouteCall&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
    auto read = fetch_account(*client, session.session_text());
    if (c.error == nullptr) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(*read, (Account{"id-1", "a@b"}));
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text(), std::string("Некорректный ответ входа: Некорректный ответ сервера: ") + c.error);
    }
  }

  // No bundle has been set for the account yet, so the 404 reaches the caller as an error with its
  // status, not as an empty bundle.
  auto missing = fetch_crypto_bundle(*client, session.session_text());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status(), 404);
  AccountSecurity security;
  // The three values differ, so a reader that mixed up the two envelopes would fail the checks
  // below.
  security.bundle = fake_service::CryptoBundleInfo{"zero_knowledge", "p", "r"};
  service->set_account_security(account_id, security);
  auto bundle = fetch_crypto_bundle(*client, session.session_text());
  ASSERT_TRUE(bundle) << bundle.error().text();
  EXPECT_EQ(bundle->recovery_mode, "zero_knowledge");
  EXPECT_EQ(bundle->password_bundle, "p");
  EXPECT_EQ(bundle->recovery_bundle, "r");
}

}  // namespace
}  // namespace tervox::account::testing
