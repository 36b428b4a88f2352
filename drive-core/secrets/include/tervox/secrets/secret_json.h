#pragma once
// The JSON form of a secret text: a JSON string, read straight into a buffer
// that wipes itself. A value of another type in its place is described by its
// kind alone in the failure text, never by the value (a password typed into
// the wrong field stays out of the message).
//
// Writing one copies the text into the JSON value: only records that must
// carry a secret to their reader (the recovery code shown once to the user)
// hold one.

#include <string>
#include <string_view>

#include "tervox/json/record.h"
#include "tervox/secrets/secret_bytes.h"

namespace tervox::json {

template <>
struct Codec<secrets::SecretString> {
  static constexpr detail::Ops ops{
      .shape = detail::Shape::Text,
      .expecting = "a string",
      .set_text = [](void* p,
                     std::string_view s) { *static_cast<secrets::SecretString*>(p) = secrets::SecretString(s); },
      .reset = &detail::reset_value<secrets::SecretString>,
      .write =
          [](const void* p, nlohmann::ordered_json& out) {
            out = std::string(static_cast<const secrets::SecretString*>(p)->view());
          },
      .write_text =
          [](const void* p, std::string& out) {
            return detail::write_string_text(static_cast<const secrets::SecretString*>(p)->view(), out);
          },
  };
};

}  // namespace tervox::json
