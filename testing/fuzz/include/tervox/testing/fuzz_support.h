#pragma once
// What the fuzz targets share.
//
// A target checks the promises of the reader it drives on every input and
// calls `broken` when one fails, which ends the run like a sanitizer report
// (libFuzzer keeps the input). For the strict record reader the promises are
// those of tervox/json/record.h, checked by `read_and_check`:
//   - a failure has a text;
//   - a value read writes without failure, in the compact and the pretty
//     form, and the direct compact writer agrees with the one through a JSON
//     value;
//   - what was written reads back (from the compact and the pretty text, and
//     from the JSON value of the compact text) to a value that writes the
//     same compact text and, where the type compares, equals the first.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tervox/json/record.h"

namespace tervox::fuzz {

[[noreturn]] inline void broken(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "broken promise: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes an input apart: single bytes, numbers and texts from the front, the
// rest as one text. Past the end every byte is 0 and every text empty.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : text_(as_text(data, size)) {}
  explicit Input(std::string_view text) : text_(text) {}

  bool empty() const { return text_.empty(); }
  std::uint8_t byte() {
    if (text_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(text_.front());
    text_.remove_prefix(1);
    return b;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
  // A text of at most `limit` bytes, its length from the next byte.
  std::string_view text(std::size_t limit = 255) {
    const std::size_t n = std::min<std::size_t>({byte(), limit, text_.size()});
    const std::string_view t = text_.substr(0, n);
    text_.remove_prefix(n);
    return t;
  }
  std::string_view rest() {
    const std::string_view t = text_;
    text_ = {};
    return t;
  }

 private:
  std::string_view text_;
};

namespace detail {

template <json::Readable T>
std::string written(const T& value, std::string_view where) {
  auto text = json::write_record(value);
  if (!text) broken("a value read does not write", where);
  return std::move(*text);
}

template <json::Readable T>
void check_written(const T& value) {
  const std::string compact = written(value, "compact");
  if (auto direct = json::write_compact_text(value)) {
    auto through = json::detail::dump(json::to_ordered_json(value), -1);
    if (!through || *through != *direct)
      broken("the direct compact text differs from the one through a value", *direct);
  }
  auto again = json::read_record<T>(compact);
  if (!again) broken("the compact text does not read back", again.error().text() + " in " + compact);
  if (written(*again, "again") != compact) broken("the compact text reads back to another value", compact);
  if constexpr (std::equality_comparable<T>) {
    if (!(*again == value)) broken("the compact text reads back to an unequal value", compact);
  }
  auto pretty = json::write_record_pretty(value);
  if (!pretty) broken("a value read does not write pretty", compact);
  auto from_pretty = json::read_record<T>(*pretty);
  if (!from_pretty) broken("the pretty text does not read back", from_pretty.error().text() + " in " + *pretty);
  if (written(*from_pretty, "pretty") != compact) broken("the pretty text reads back to another value", *pretty);
  const nlohmann::json parsed = nlohmann::json::parse(compact, nullptr, false);
  if (parsed.is_discarded()) broken("the compact text is not JSON", compact);
  auto from_value = json::read_record_value<T>(parsed);
  if (!from_value) broken("the JSON value of the compact text does not read", from_value.error().text());
  if (written(*from_value, "value") != compact) broken("the JSON value reads to another value", compact);
}

}  // namespace detail

// Reads `text` as one T and checks the promises above; the value read.
template <json::Readable T>
std::optional<T> read_and_check(std::string_view text) {
  auto value = json::read_record<T>(text);
  if (!value) {
    if (value.error().text().empty()) broken("a failure without a text");
    if (value.error().position && value.error().position->line == 0) broken("a failure at line 0");
    return std::nullopt;
  }
  detail::check_written(*value);
  return std::move(*value);
}

// Reads a JSON value already built as one T (as the command boundary reads
// its arguments) and checks the same promises.
template <json::Readable T>
std::optional<T> read_value_and_check(const nlohmann::json& json) {
  auto value = json::read_record_value<T>(json);
  if (!value) {
    if (value.error().text().empty()) broken("a failure without a text");
    return std::nullopt;
  }
  detail::check_written(*value);
  return std::move(*value);
}

}  // namespace tervox::fuzz
