#pragma once
// How an error reaches the user. Every module's error type has a `text()`
// giving exactly what the page shows. A module's operations keep the errors
// of the modules below them with their type (`ModuleError`), so that a caller
// can still ask what failed; the command boundary is the one place that turns
// an error into the answer's text (`error_text`).
//
//   using JobsError = ModuleError<store::StoreError, transport::ApiError>;
//   std::expected<void, JobsError> delete_job(...) {
//     if (busy) return std::unexpected(std::string(kQueueBusyText));  // own refusal
//     TERVOX_TRY(store::delete_job(conn, id));                        // kept as a StoreError
//     TERVOX_TRY(lower_module_call());  // a ModuleError of fewer alternatives spills into this one
//   }
//
// A module that still answers a plain text passes it on as a Refusal: the
// text is all it carries.

#include <concepts>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "tervox/foundation/variant_error.h"

namespace tervox {

// An error shown by its text.
template <class E>
concept HasText = requires(const E& e) {
  { e.text() } -> std::convertible_to<std::string>;
};

// The text the user sees for an error; a plain text stands for itself.
inline std::string error_text(std::string error) { return error; }
template <HasText E>
std::string error_text(const E& error) {
  return std::string(error.text());
}

// A module's own refusal in its own words (a constant of its texts, or a
// text it forms from values it may show).
class Refusal {
 public:
  Refusal(std::string text) : text_(std::move(text)) {}  // NOLINT: implicit, so a text converts
  const std::string& text() const { return text_; }
  bool operator==(const Refusal&) const = default;

 private:
  std::string text_;
};

namespace internal {
template <class T, class... Ts>
inline constexpr bool one_of = (std::is_same_v<T, Ts> || ...);

template <class... Lower>
struct ModuleErrorKinds {
  using Value = std::variant<Refusal, Lower...>;
};
}  // namespace internal

// The error of a module's operations: its own refusal, or the error of a
// lower module passed on unchanged (`get<store::StoreError>()`). Made from a
// text, from any of `Lower`, or from a ModuleError whose alternatives are all
// among this one's.
template <HasText... Lower>
class ModuleError : public VariantError<internal::ModuleErrorKinds<Lower...>> {
  using Base = VariantError<internal::ModuleErrorKinds<Lower...>>;

 public:
  using Base::Base;

  template <HasText... Other>
  requires(internal::one_of<Other, Refusal, Lower...>&&...) ModuleError(const ModuleError<Other...>& other)  // NOLINT
      : Base(std::visit([](const auto& alternative) -> typename Base::Value { return alternative; }, other.value())) {}

  std::string text() const {
    return std::visit([](const auto& alternative) { return std::string(alternative.text()); }, this->value());
  }
  // For a test's or a log's message: the text.
  friend std::ostream& operator<<(std::ostream& out, const ModuleError& error) { return out << error.text(); }
};

}  // namespace tervox
