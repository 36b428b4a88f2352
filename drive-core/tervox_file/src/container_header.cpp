// Reader of the container header record (see container.cpp for the layout).
//
// The header is read through nlohmann-json's SAX interface so that a key given
// twice is refused rather than silently overwritten, and so that values of
// unknown keys (whatever their nesting) are skipped without being built.

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "tervox/tervox_file/container.h"

namespace tervox::tervox_file {
namespace {

using Json = nlohmann::json;

enum class Field { Version, Cipher, ChunkSize, FileId, KeyNonce, WrappedFileKey, OriginalSize };
constexpr std::size_t kFieldCount = 7;
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "version", "cipher", "chunk_size", "file_id", "key_nonce", "wrapped_file_key", "original_size"};
constexpr std::string_view kRecordName = "struct ReadHeader";

std::optional<Field> field_named(std::string_view key) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kFieldNames[i] == key) return static_cast<Field>(i);
  }
  return std::nullopt;
}

std::string_view expectation(Field f) {
  switch (f) {
    case Field::Version:
      return "u8";
    case Field::ChunkSize:
    case Field::OriginalSize:
      return "u64";
    default:
      return "a string";
  }
}

// Builds a ReadHeader from SAX events; the first refusal stops the parse and
// is kept in `error`.
class HeaderSax final : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::string> error;
  ReadHeader header;

  bool null() override { return scalar("null"); }
  bool boolean(bool v) override { return scalar(fmt::format("boolean `{}`", v)); }
  bool number_integer(number_integer_t v) override {
    if (v >= 0) return number_unsigned(static_cast<number_unsigned_t>(v));
    return number(fmt::format("integer `{}`", v), 0, false);
  }
  bool number_unsigned(number_unsigned_t v) override { return number(fmt::format("integer `{}`", v), v, true); }
  bool number_float(number_float_t v, const string_t&) override {
    return scalar(fmt::format("floating point `{}`", v));
  }
  bool string(string_t& v) override {
    // Long values are cut in the message; the header may hold a megabyte.
    constexpr std::size_t kShown = 40;
    std::string shown = v;
    if (shown.size() > kShown) {
      std::size_t cut = kShown;
      while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xc0) == 0x80) --cut;  // whole characters only
      shown = shown.substr(0, cut) + "...";
    }
    return scalar(fmt::format("string \"{}\"", shown), &v);
  }
  bool binary(binary_t&) override { return scalar("byte array"); }

  bool start_object(std::size_t) override { return open(Top::Object, "map"); }
  bool start_array(std::size_t) override { return open(Top::Array, "sequence"); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    current_ = field_named(k);
    if (current_ && seen_[static_cast<std::size_t>(*current_)]) return fail(fmt::format("duplicate field `{}`", k));
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (!error) {
      std::string_view what = ex.what();
      // Drop the library's "[json.exception.parse_error.101] " tag.
      if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string_view::npos) {
        what.remove_prefix(pos + 2);
      }
      error = std::string(what);
    }
    return false;
  }

 private:
  enum class Top { None, Object, Array };

  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }

  // The field the next value at depth 1 fills, if any; an array element past
  // the seventh is refused here.
  bool target(std::optional<Field>& out) {
    if (top_ == Top::Object) {
      out = current_;
      return true;
    }
    if (index_ >= kFieldCount) {
      return fail(fmt::format("invalid length {}, expected fewer elements in array", index_ + 1));
    }
    out = static_cast<Field>(index_++);
    return true;
  }

  // A value that is not a number; `text` is set for strings.
  bool scalar(const std::string& what, const string_t* text = nullptr) {
    if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected {}", what, kRecordName));
    if (depth_ > 1) return true;
    std::optional<Field> f;
    if (!target(f)) return false;
    if (!f) return true;  // value of an unknown key
    auto i = static_cast<std::size_t>(*f);
    seen_[i] = true;
    switch (*f) {
      case Field::Cipher:
      case Field::FileId:
      case Field::KeyNonce:
      case Field::WrappedFileKey: {
        if (text == nullptr) return fail(fmt::format("invalid type: {}, expected a string", what));
        std::string* slot = *f == Field::Cipher     ? &header.cipher
                            : *f == Field::FileId   ? &header.file_id
                            : *f == Field::KeyNonce ? &header.key_nonce
                                                    : &header.wrapped_file_key;
        *slot = *text;
        return true;
      }
      default:
        return fail(fmt::format("invalid type: {}, expected {}", what, expectation(*f)));
    }
  }

  bool number(const std::string& what, std::uint64_t v, bool non_negative) {
    if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected {}", what, kRecordName));
    if (depth_ > 1) return true;
    std::optional<Field> f;
    if (!target(f)) return false;
    if (!f) return true;
    seen_[static_cast<std::size_t>(*f)] = true;
    switch (*f) {
      case Field::Version:
        if (!non_negative || v > 255) return fail(fmt::format("invalid value: {}, expected u8", what));
        header.version = static_cast<std::uint8_t>(v);
        return true;
      case Field::ChunkSize:
      case Field::OriginalSize:
        if (!non_negative) return fail(fmt::format("invalid value: {}, expected u64", what));
        (*f == Field::ChunkSize ? header.chunk_size : header.original_size) = v;
        return true;
      default:
        return fail(fmt::format("invalid type: {}, expected a string", what));
    }
  }

  bool open(Top kind, std::string_view what) {
    if (depth_ == 0) {
      top_ = kind;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      std::optional<Field> f;
      if (!target(f)) return false;
      if (f) return fail(fmt::format("invalid type: {}, expected {}", what, expectation(*f)));
    }
    ++depth_;  // nested value of an unknown key: skipped
    return true;
  }

  bool close() {
    if (--depth_ > 0) return true;
    if (top_ == Top::Array) {
      if (index_ < kFieldCount) {
        return fail(fmt::format("invalid length {}, expected {} with {} elements", index_, kRecordName, kFieldCount));
      }
      return true;
    }
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (!seen_[i]) return fail(fmt::format("missing field `{}`", kFieldNames[i]));
    }
    return true;
  }

  Top top_ = Top::None;
  int depth_ = 0;
  std::size_t index_ = 0;
  std::optional<Field> current_;
  std::array<bool, kFieldCount> seen_{};
};

}  // namespace

std::expected<ReadHeader, ContainerError> parse_read_header(std::string_view json) {
  HeaderSax sax;
  bool ok = false;
  try {
    ok = Json::sax_parse(json.begin(), json.end(), &sax, nlohmann::detail::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return std::unexpected(ContainerError::serialize(e.what()));
  }
  if (!ok) return std::unexpected(ContainerError::serialize(sax.error.value_or("invalid header")));
  return std::move(sax.header);
}

}  // namespace tervox::tervox_file
