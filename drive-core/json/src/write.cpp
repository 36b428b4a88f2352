#include <array>
#include <charconv>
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
    if (!first) out += ',';
    if (!write_string_text(field.key, out)) return false;
    out += ':';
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

// The length of the well-formed UTF-8 sequence at the start of `s` (whose
// first byte is 0x80 or above), or 0 when it is not one: no overlong form,
// no surrogate, nothing above U+10FFFF, exactly the sequences the JSON
// value's dump accepts.
std::size_t utf8_sequence(std::string_view s) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = at(0);
  auto continuation = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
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
// The writer's loop tests one table entry per byte of the usual text.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

}  // namespace

bool write_string_text(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    while (i < size && kPlainByte[static_cast<unsigned char>(text[i])]) ++i;
    if (i == size) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(std::string_view(text.data() + i, size - i));
      if (n == 0) return false;
      i += n;
      continue;
    }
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
