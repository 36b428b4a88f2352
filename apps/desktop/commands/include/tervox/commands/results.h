#pragma once
// The one writer of command results: the compact JSON text of a body's value.
// Records are written from their descriptions (keys in declared order, every
// key present, none as null); a text becomes a JSON string, a whole number a
// JSON number, an absent optional `null`, a list a JSON array and nothing
// `null`. Strings keep their UTF-8 as it is: only the quotation mark, the
// backslash and the characters below U+0020 are escaped (\b \f \n \r \t, the
// others as \u00XX in lower-case hexadecimal); a byte that is not UTF-8 is
// written as U+FFFD rather than failing the answer.

#include <expected>
#include <string>

#include "tervox/json/record.h"

namespace tervox::commands {

inline constexpr std::string_view kNothingJson = "null";

template <json::Readable T>
[[nodiscard]] std::string write_result(const T& value) {
  if (auto direct = json::write_compact_text(value)) return std::move(*direct);
  return json::to_ordered_json(value).dump(-1, ' ', /*ensure_ascii=*/false,
                                           nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tervox::commands
