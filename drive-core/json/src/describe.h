#pragma once
// Texts that describe a JSON value inside a reading failure, in the wording of
// typed JSON readers: "integer `5`", "floating point `1.5`", "string \"a\"".

#include <cstdint>
#include <string>
#include <string_view>

namespace tervox::json::detail {

// The shortest decimal form that reads back to `v`: plain notation with at
// least one fraction digit ("1000.0", "0.001234") while the decimal point
// lies within 16 digits of the first digit, else exponent form
// ("1.8446744073709552e19", "1e-7").
std::string format_float(double v);

// `s` between double quotation marks, with quotation mark, backslash, NUL,
// tab, carriage return and line feed as backslash escapes and other control,
// format, separator, unassigned and combining characters as \u{hex}, so the
// text stays on one line. Bytes that are not UTF-8 are shown as \u{fffd}.
std::string quote_text(std::string_view s);

}  // namespace tervox::json::detail
