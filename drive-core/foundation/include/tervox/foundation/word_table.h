#pragma once
// A closed set of words: each variant of an enumeration with the one text
// under which it is stored or sent. A table is read front to back, so it
// should stay short (a handful of variants); each variant and each text
// appears in it once.
//
//   constexpr WordTable<Colour, 2> kColourTexts = {{{Colour::Red, "red"}, {Colour::Blue, "blue"}}};
//   word_text(kColourTexts, Colour::Blue, "red");   // "blue"
//   parse_word(kColourTexts, "Blue");               // none: exact, case-sensitive

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace tervox {

template <class E, std::size_t N>
using WordTable = std::array<std::pair<E, std::string_view>, N>;

// The text of `value`; `fallback` for a value the table lacks.
template <class E, std::size_t N>
constexpr std::string_view word_text(const WordTable<E, N>& table, E value, std::string_view fallback) {
  for (const auto& [v, text] : table) {
    if (v == value) return text;
  }
  return fallback;
}

// The variant whose text is exactly `text`, or none.
template <class E, std::size_t N>
constexpr std::optional<E> parse_word(const WordTable<E, N>& table, std::string_view text) {
  for (const auto& [v, t] : table) {
    if (t == text) return v;
  }
  return std::nullopt;
}

}  // namespace tervox
