#pragma once
// The shape of an error that is one of several kinds, each a small struct
// with the payload that kind carries. A module declares its kinds as nested
// structs of one struct with `using Value = std::variant<...>` over them and
// derives its error from VariantError of that struct, so callers name the
// kinds through the error (`ApiError::Http{...}`) and the error adds only
// what is its own (its text, whether it is transient):
//
//   struct FetchErrorKinds {
//     struct Http { HttpError error; };
//     struct Invalid { std::string message; };
//     using Value = std::variant<Http, Invalid>;
//   };
//   class FetchError : public VariantError<FetchErrorKinds> {
//    public:
//     using VariantError::VariantError;
//     std::string text() const;
//   };
//
// A VariantError is a plain value: copyable, movable, and as thread-safe as
// its kinds.

#include <type_traits>
#include <utility>
#include <variant>

namespace tervox {

template <class Kinds>
class VariantError : public Kinds {
 public:
  using Value = typename Kinds::Value;

  // Made from any of its kinds, for example `Error(Error::Http{...})`.
  template <class V>
  requires std::is_constructible_v<Value, V&&> VariantError(V&& value)
      : value_(std::forward<V>(value)) {}  // NOLINT: implicit from a kind

  const Value& value() const { return value_; }
  // The kind's payload when the error is of kind V, else null.
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value_);
  }

 private:
  Value value_;
};

}  // namespace tervox
