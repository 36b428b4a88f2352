#pragma once
// The error of the account client and of every account request. The client
// constructor makes InsecureBaseUrl and Http; the requests make the others.
// No variant carries a secret: texts name what failed, never a cookie, a
// password or key material.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "tervox/http/http.h"

namespace tervox::account {

class AuthError {
 public:
  // The base URL breaks the origin rule of the service clients.
  struct InsecureBaseUrl {};
  // A reply that should have signed in set no session cookie.
  struct MissingSessionCookie {};
  // The HTTP client could not be built, or a request failed in it (a reply
  // status outside 2xx included: `error.status()`).
  struct Http {
    transport::HttpError error;
  };
  // Easy Recovery answered something that is no 32-byte key.
  struct InvalidMasterKey {};
  // A refusal of a request step, or a transport failure other than the HTTP
  // client's (a body that could not be read or decoded).
  struct InvalidResponse {
    std::string message;
  };
  using Value = std::variant<InsecureBaseUrl, MissingSessionCookie, Http, InvalidMasterKey, InvalidResponse>;

  // Made from any of its variants, for example `Error(Error::Http{...})`.
  template <class V>
  requires std::is_constructible_v<Value, V&&> AuthError(V&& value)
      : value_(std::forward<V>(value)) {}  // NOLINT: implicit from a variant

  const Value& value() const { return value_; }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value_);
  }
  // The display text; an Http failure of status 401 (the service refusing
  // the e-mail, password or code) reads as that refusal.
  std::string text() const;
  // The reply status, when an HTTP status ended the request.
  std::optional<std::uint16_t> status() const;

 private:
  Value value_;
};

}  // namespace tervox::account
