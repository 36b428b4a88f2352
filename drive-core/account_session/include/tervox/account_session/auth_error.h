#pragma once
// The error of the account client and of every account request. The client
// constructor makes InsecureBaseUrl and Http; the requests make the others.
// No variant carries a secret: texts name what failed, never a cookie, a
// password or key material.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tervox/foundation/variant_error.h"
#include "tervox/http/http.h"

namespace tervox::account_session {

struct AuthErrorKinds {
  // The base URL breaks the origin rule of the service clients.
  struct InsecureBaseUrl {};
  // A reply that should have signed in set no session cookie.
  struct MissingSessionCookie {};
  // The HTTP client could not be built, or a request failed in it (a reply
  // status outside 2xx included: `error.status()`).
  struct Http {
    http::HttpError error;
  };
  // Easy Recovery answered something that is no 32-byte key.
  struct InvalidMasterKey {};
  // A refusal of a request step, or a transport failure other than the HTTP
  // client's (a body that could not be read or decoded).
  struct InvalidResponse {
    std::string message;
  };
  using Value = std::variant<InsecureBaseUrl, MissingSessionCookie, Http, InvalidMasterKey, InvalidResponse>;
};

class AuthError : public VariantError<AuthErrorKinds> {
 public:
  using VariantError::VariantError;

  // The display text; an Http failure of status 401 (the service refusing
  // the e-mail, password or code) reads as that refusal.
  std::string text() const;
  // The reply status, when an HTTP status ended the request.
  std::optional<std::uint16_t> status() const;
};

}  // namespace tervox::account_session
