#pragma once
// Small pieces every mode is written with: the top-level guard that keeps an
// exception inside the mode, error values turned into their display texts,
// and the sign-in of a configuration-driven mode.

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "tervox/account/requests.h"
#include "tervox/secrets/secret_bytes.h"
#include "tervox/selftest/modes.h"
#include "tervox/transport/clients.h"

namespace tervox::selftest {

// Runs one mode; an exception thrown by a library underneath (an allocation
// failure, a library's own error) becomes the mode's failure text.
template <class F>
ModeResult guarded(F&& mode) {
  try {
    return std::forward<F>(mode)();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown failure"));
  }
}

// `expected.error()` as its display text, for error types with `text()`.
template <class E>
std::string text_of(const E& error) {
  if constexpr (std::is_convertible_v<const E&, std::string>) {
    return error;
  } else {
    return error.text();
  }
}

// Propagates the error of `expr` as its display text; the value otherwise.
#define SELFTEST_TRY(expr)                                                               \
  ({                                                                                     \
    auto&& selftest_try_result_ = (expr);                                                \
    if (!selftest_try_result_) [[unlikely]]                                              \
      return std::unexpected(::tervox::selftest::text_of(selftest_try_result_.error())); \
    std::move(selftest_try_result_).value();                                             \
  })

// A fixed failure text.
inline std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The account client for `base` and a session signed in with e-mail and
// password (a second factor is refused). The session text lives only in memory.
struct SignedIn {
  transport::AuthClient client;
  secrets::SecretString session;
};
[[nodiscard]] std::expected<SignedIn, std::string> sign_in(std::string_view base, std::string_view email,
                                                           const secrets::SecretString& password);

}  // namespace tervox::selftest
