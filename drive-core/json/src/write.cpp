#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tervox/json/record.h"

namespace tervox::json::detail {

void write_record_object(const RecordMeta& meta, const void* record, nlohmann::ordered_json& out) {
  out = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < meta.count; ++i) {
    const FieldInfo& field = meta.fields[i];
    nlohmann::ordered_json value;
    field.ops->write(field.const_address(record), value);
    if (field.omit_none && value.is_null()) continue;
    out.emplace(std::string(field.key), std::move(value));
  }
}

bool write_record_text(const RecordMeta& meta, const void* record, std::string& out) {
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < meta.count; ++i) {
    const FieldInfo& field = meta.fields[i];
    if (field.ops->write_text == nullptr) return false;
    const std::size_t before = out.size();
    out.append(meta.key_texts[i].substr(first ? 1 : 0));
    const std::size_t value_at = out.size();
    if (!field.ops->write_text(field.const_address(record), out)) return false;
    if (field.omit_none && std::string_view(out).substr(value_at) == "null") {
      out.resize(before);
      continue;
    }
    first = false;
  }
  out += '}';
  return true;
}

namespace {

// The length of the well-formed UTF-8 sequence at `p` (whose first byte is
// 0x80 or above, `left` bytes from it to the end of the text), or 0 when it
// is not one: no overlong form, no surrogate, nothing above U+10FFFF,
// exactly the sequences the JSON value's dump accepts.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
  const unsigned char b0 = p[0];
  auto continuation = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < left && p[i] >= lo && p[i] <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return continuation(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return continuation(1, lo, hi) && continuation(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, lo, hi) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// Bytes copied as they are: printable ASCII but the quote and the backslash.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// Whether all eight bytes of `w` are plain bytes (kPlainByte), tested at
// once: no byte below 0x20 or from 0x80, none the quote or the backslash.
// Each test sets a lane's top bit for a byte it finds; borrows between lanes
// can only add bits after a lane that is found already, so "none found" is
// exact.
constexpr bool eight_plain(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kTops = 0x8080808080808080;
  auto zero_lane = [](std::uint64_t v) { return (v - kOnes) & ~v; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const std::uint64_t quote = zero_lane(w ^ (kOnes * '"'));
  const std::uint64_t backslash = zero_lane(w ^ (kOnes * '\\'));
  return ((w | below_space | quote | backslash) & kTops) == 0;
}

// The length of the start of `text` that is written as it is: plain bytes
// and well-formed UTF-8 sequences. Most texts are that through to their end.
std::size_t verbatim_prefix(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  for (;;) {
    for (std::uint64_t w; i + 8 <= size; i += 8) {
      std::memcpy(&w, p + i, 8);
      if (!eight_plain(w)) break;
    }
    while (i < size && kPlainByte[p[i]]) ++i;
    if (i == size || p[i] < 0x80) return i;
    // A run of letters outside ASCII, as in Cyrillic words.
    do {
      const std::size_t n = utf8_sequence(p + i, size - i);
      if (n == 0) return i;
      i += n;
    } while (i < size && p[i] >= 0x80);
  }
}

void append_quoted(std::string_view text, std::string& out) {
  const std::size_t at = out.size();
  const std::size_t end = at + text.size() + 2;
  out.resize_and_overwrite(end, [&](char* p, std::size_t) {
    p[at] = '"';
    // An empty view may have no data at all, which memcpy must not be given.
    if (!text.empty()) std::memcpy(p + at + 1, text.data(), text.size());
    p[end - 1] = '"';
    return end;
  });
}

}  // namespace

bool write_string_text(std::string_view text, std::string& out) {
  const std::size_t verbatim = verbatim_prefix(text);
  if (verbatim == text.size()) {
    append_quoted(text, out);
    return true;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  const std::size_t size = text.size();
  for (std::size_t i = verbatim; i < size;) {
    i += verbatim_prefix(text.substr(i));
    if (i == size) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return false;  // not a well-formed sequence
    out.append(text.substr(plain, i - plain));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    plain = ++i;
  }
  out.append(text.substr(plain));
  out += '"';
  return true;
}

void write_unsigned_text(std::uint64_t v, std::string& out) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

void write_signed_text(std::int64_t v, std::string& out) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

std::expected<std::string, WriteError> dump(const nlohmann::ordered_json& value, int indent) {
  try {
    return value.dump(indent, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::exception& e) {
    // "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF"
    std::string_view what = e.what();
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    return std::unexpected(WriteError{std::string(what)});
  }
}

}  // namespace tervox::json::detail
