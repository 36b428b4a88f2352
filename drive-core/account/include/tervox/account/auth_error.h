#pragma once
// The error of the account client. The client constructor makes the two
// variants below; the account requests add their own.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "tervox/transport/http.h"

namespace tervox::account {

class AuthError {
 public:
  // The base URL breaks the origin rule of the service clients.
  struct InsecureBaseUrl {};
  // The HTTP client could not be built.
  struct Http {
    transport::HttpError error;
  };
  using Value = std::variant<InsecureBaseUrl, Http>;

  // Made from any of its variants, for example `Error(Error::Http{...})`.
  template <class V>
  requires std::is_constructible_v<Value, V&&> AuthError(V&& value)
      : value_(std::forward<V>(value)) {}  // NOLINT: implicit from a variant

  const Value& value() const { return value_; }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value_);
  }
  std::string text() const;

 private:
  Value value_;
};

}  // namespace tervox::account
