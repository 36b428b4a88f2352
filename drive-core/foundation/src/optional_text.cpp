/*
 * Writes optional texts and numbers as None or Some(...), with texts quoted and escaped. The
 * append forms do the work and add to whatever the output already holds; the returning forms call
 * them on a new string. An absent text and an empty one stay distinct: None against Some("").
 */
#include "tervox/foundation/optional_text.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tervox {

// The characters a quoted text writes as a two-character escape.
constexpr std::pair<char, std::string_view> kShortEscapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}, {'\0', "\\0"},
};

void append_quoted_text(std::string& out, std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    const auto escape = std::ranges::find(kShortEscapes, ch, &std::pair<char, std::string_view>::first);
    // Compared as unsigned, so the bytes of multi-byte UTF-8 characters, 0x80 and up, never look
    // like controls and are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (escape != std::end(kShortEscapes)) {
      out += escape->second;
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u{";
      if (c >= 0x10) out += kDigits[c >> 4];
      out += kDigits[c & 0x0f];
      out += '}';
    } else {
      out += ch;
    }
  }
  out += '"';
}

void append_optional_text(std::string& out, std::optional<std::string_view> text) {
  if (!text) {
    out += "None";
    return;
  }
  out += "Some(";
  append_quoted_text(out, *text);
  out += ')';
}

std::string optional_text(std::optional<std::string_view> text) {
  std::string out;
  append_optional_text(out, text);
  return out;
}

void append_optional_number(std::string& out, std::optional<std::uint64_t> number) {
  if (!number) {
    out += "None";
    return;
  }
  out += "Some(";
  out += std::to_string(*number);
  out += ')';
}

std::string optional_number(std::optional<std::uint64_t> number) {
  std::string out;
  append_optional_number(out, number);
  return out;
}

}  // namespace tervox
