/*
 * Turns values into the short texts that reading failures quote. For a number, std::to_chars picks
 * the digits and the code then sets them out again around the decimal point. For a string, a loop
 * decodes one code point at a time and either writes an escape or copies the original bytes. The
 * decoder moves the shared index on by at least one byte per call, malformed input included, so
 * the loop ends.
 */
#include "describe.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tervox::json::detail {

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The sign bit, unlike `v < 0`, also catches negative zero, which comes out as "-0.0".
  std::string out = std::signbit(v) ? "-" : "";
  if (v == 0) return out + "0.0";

  // Shortest round-trip digits, taken from the scientific form "d.ddde+XX".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  const int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // 1000 arrives as "1e+03": digits "1", point 4, so three zeros are added. 0.001234 has digits
  // "1234" and point -2, so two zeros go between "0." and the digits.
  const int trailing_zeros = point - length;
  if (trailing_zeros >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(trailing_zeros), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", point - 1);
  }
  return out;
}

namespace {

// Decodes one UTF-8 sequence at `s[i]`; answers the code point and advances
// `i`, or answers -1 and advances one byte when the bytes are not UTF-8.
std::int32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  std::int32_t cp = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return -1;
  }
  // Must come before the loop below, which reads up to `s[i + len - 1]`.
  if (i + len > s.size()) {
    ++i;
    return -1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest code point that needs each length, indexed by `len`. It rejects overlong forms: C0 80
  // decodes to 0, below 0x80, and its two bytes then yield one -1 each.
  static constexpr std::int32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

bool shown_escaped(std::int32_t cp) {
  // The plain space is itself a space separator, so without this exit it would be escaped like
  // U+00A0.
  if (cp == ' ') return false;
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      // Left bare, an extending mark such as U+0301 would merge with the character before it, even
      // the opening quotation mark.
      return u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

}  // namespace

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    // Kept because decoding moves `i`; the default case copies the bytes from `start` up to the
    // new `i`.
    const std::size_t start = i;
    const std::int32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case -1:
        out += "\\u{fffd}";
        break;
      default:
        if (shown_escaped(cp))
          out += fmt::format("\\u{{{:x}}}", cp);
        else
          out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace tervox::json::detail
