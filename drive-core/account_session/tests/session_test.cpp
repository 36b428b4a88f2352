/*
 * Pins the session text format, the Cookie header derived from it, the renewal chain and the
 * display texts of account errors. The read cases fix which texts count as a bundle, and that
 * decides whether a header carries joined cookies or the whole text as one older cookie value.
 * Renewals live in process-wide state, so the test that records them clears them before and after.
 */
#include "tervox/account_session/session.h"

#include <gtest/gtest.h>

#include <string>

#include "tervox/account_session/auth_error.h"

namespace tervox::account_session {
namespace {

// The two "deep" cases straddle the 128-level limit: 200 arrays inside the object fail although
// the key is unknown, while 100 pass. The NUL cases pass explicit lengths, 28 and 27 over a
// 26-byte object, because a plain literal would end at the NUL.
TEST(CookieBundleRead, AcceptsOnlyTheStrictForms) {
  struct Case {
    std::string text;
    bool bundle;
  };
  const Case cases[] = {
      {R"({"cookies":{"tervox_session":"s"},"expires":5})", true},
      {R"({"expires":5,"cookies":{},"other":[1,{"x":null}],"other":2})", true},
      {R"([{"tervox_session":"s"},5])", true},
      {"{\"cookies\":{},\"expires\":0} \t\r\n", true},
      {R"({"cookies":{},"expires":18446744073709551615})", true},
      {R"({"cookies":{"a":"1","a":"2"},"expires":1})", true},
      {R"({"cookies":{}})", false},
      {R"({"expires":1})", false},
      {R"({"cookies":{},"expires":1,"expires":2})", false},
      {R"({"cookies":{},"cookies":{},"expires":1})", false},
      {R"({"cookies":{},"expires":-1})", false},
      {R"({"cookies":{},"expires":1.5})", false},
      {R"({"cookies":{},"expires":900.0})", false},
      {R"({"cookies":{},"expires":18446744073709551616})", false},
      {R"({"cookies":{},"expires":"5"})", false},
      {R"({"cookies":{"a":1},"expires":5})", false},
      {R"({"cookies":[],"expires":5})", false},
      {R"([{},5,6])", false},
      {R"([{}])", false},
      {R"({"cookies":{},"expires":1} x)", false},
      // Mended: a byte-order mark before the value and a NUL after it were
      // taken for nothing.
      {"\xEF\xBB\xBF{\"cookies\":{},\"expires\":1}", false},
      {std::string("{\"cookies\":{},\"expires\":1}\0x", 28), false},
      {std::string("{\"cookies\":{},\"expires\":1}\0", 27), false},
      {"plain-session-value", false},
      {"", false},
      {"{\"cookies\":{},\"expires\":1,\"deep\":" + std::string(200, '[') + std::string(200, ']') + "}", false},
      {"{\"cookies\":{},\"expires\":1,\"deep\":" + std::string(100, '[') + std::string(100, ']') + "}", true},
  };
  for (const auto& c : cases) {
    // Cuts the trace to 80 bytes, since a nesting case runs to hundreds of brackets.
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(read_cookie_bundle(c.text).has_value(), c.bundle);
  }
  // The table shows only that a repeated cookie name is accepted; this shows which value survives.
  auto last = read_cookie_bundle(R"({"cookies":{"a":"1","a":"2"},"expires":1})");
  EXPECT_EQ(last->cookies.at("a"), "2");
}

TEST(CookieBundleWrite, IsCompactWithCookiesFirstAndReadsBack) {
  // Listed out of order on purpose: the map sorts "tervox_access" before "tervox_session", and the
  // expected text relies on it.
  CookieBundle bundle{{{"tervox_session", "s"}, {"tervox_access", "a=b"}}, 1700000000};
  const std::string text = write_cookie_bundle(bundle);
  EXPECT_EQ(text, R"({"cookies":{"tervox_access":"a=b","tervox_session":"s"},"expires":1700000000})");
  EXPECT_EQ(read_cookie_bundle(text), bundle);
}

// An empty bundle is still a bundle, so its header is empty. Without "expires" the JSON is no
// bundle, and the whole text becomes the value of tervox_session.
TEST(CookieHeader, FromEitherSessionForm) {
  struct Case {
    std::string session;
    std::string header;
  };
  const Case cases[] = {
      {"abc123", "tervox_session=abc123"},
      {R"({"cookies":{"tervox_session":"s","tervox_access":"a","tervox_device":"d"},"expires":1})",
       "tervox_access=a; tervox_device=d; tervox_session=s"},
      {R"({"cookies":{},"expires":1})", ""},
      {R"({"cookies":{"tervox_session":"s"}})", R"(tervox_session={"cookies":{"tervox_session":"s"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(cookie_header(c.session), c.header) << c.session;
}

TEST(SessionRenewals, ChainsResolveToTheNewestUntilCleared) {
  clear_session_renewals();
  const std::string a = "A", b = R"({"cookies":{"tervox_session":"b"},"expires":1})", c = "C";
  // The map now holds A to b, so the header for A is built from b's cookies.
  record_session_renewal(a, b);
  EXPECT_EQ(cookie_header(a), "tervox_session=b");
  // Rewrites A's entry from b to C and adds b to C, so either old text reaches C in a single
  // lookup. C itself has no entry and resolves to itself.
  record_session_renewal(b, c);
  EXPECT_EQ(resolve_session(a), c);
  EXPECT_EQ(resolve_session(b), c);
  EXPECT_EQ(resolve_session(c), c);
  EXPECT_EQ(cookie_header(a), "tervox_session=C");
  clear_session_renewals();
  EXPECT_EQ(resolve_session(a), a);
  EXPECT_EQ(resolve_session(b), b);
}

TEST(AuthErrorText, EveryVariant) {
  EXPECT_EQ(AuthError(AuthError::InsecureBaseUrl{}).text(), "Базовый URL API должен использовать HTTPS");
  // Statuses other than 401, or none, keep the prefix and add the HTTP client's own text; 401
  // replaces that text with the refusal of the credentials.
  EXPECT_EQ(
      AuthError(AuthError::Http{http::HttpError(http::HttpErrorKind::Builder, "no certificate")}).text(),
      "Ошибка входа: запрос не может быть отправлен");
  EXPECT_EQ(AuthError(AuthError::Http{http::HttpError::status_error(401, "https://h/api/v1/auth/login")}).text(),
            "Ошибка входа: неверный адрес электронной почты, пароль или код");
  EXPECT_EQ(AuthError(AuthError::Http{http::HttpError::status_error(503, "https://h/api/v1/auth/login")}).text(),
            "Ошибка входа: сервер временно недоступен (HTTP 503)");
  EXPECT_EQ(AuthError(AuthError::MissingSessionCookie{}).text(), "Сервер не вернул cookie сессии");
  EXPECT_EQ(AuthError(AuthError::InvalidMasterKey{}).text(), "Сервер вернул некорректный Master Key");
  EXPECT_EQ(AuthError(AuthError::InvalidResponse{"Вход не завершён"}).text(),
            "Некорректный ответ входа: Вход не завершён");
}

}  // namespace
}  // namespace tervox::account_session
