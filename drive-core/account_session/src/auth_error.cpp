/*
 * Gives an account error its Russian display text and its HTTP status, both chosen by the kind the
 * variant holds.
 */
#include "tervox/account_session/auth_error.h"

namespace tervox::account_session {

std::string AuthError::text() const {
  struct Text {
    std::string operator()(const InsecureBaseUrl&) const { return "Базовый URL API должен использовать HTTPS"; }
    std::string operator()(const MissingSessionCookie&) const { return "Сервер не вернул cookie сессии"; }
    std::string operator()(const Http& http) const {
      // The service refuses a sign-in or its code with 401.
      if (http.error.status() == 401) return "Ошибка входа: неверный адрес электронной почты, пароль или код";
      return "Ошибка входа: " + http.error.text();
    }
    std::string operator()(const InvalidMasterKey&) const { return "Сервер вернул некорректный Master Key"; }
    std::string operator()(const InvalidResponse& invalid) const {
      return "Некорректный ответ входа: " + invalid.message;
    }
  };
  // The visitor needs an overload for each kind in AuthErrorKinds; adding a kind without one stops
  // the build here.
  return std::visit(Text{}, value());
}

// Kinds other than Http give none, InvalidResponse included, even though a reply may have arrived.
std::optional<std::uint16_t> AuthError::status() const {
  if (const auto* http = get<Http>()) return http->error.status();
  return std::nullopt;
}

}  // namespace tervox::account_session
