/*
 * Converts bytes to base64 text and back, three bytes to four characters at a time, through a
 * 24-bit group held in a 32-bit integer. Both directions share one alphabet string: the encoder
 * indexes it, and the decoder uses a reverse table built from it at compile time. The decoder
 * gives nothing at the first violation, so no partial result gets out.
 */
#include "base64.h"

#include <array>
#include <cstdint>

namespace tervox::tervox_file::internal {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  // Stays -1 for every character outside the alphabet, "=" included, so misplaced padding fails
  // the same lookup as any foreign character.
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

std::string base64_encode(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One byte fills 8 of the 12 bits in two characters, the low four being zero: 0x4D gives digits
  // 19 and 16, so "TQ==".
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    // Only the last group may be short; padding positions skip the lookup and count as zero
    // digits, which keeps the shifts below the same.
    std::size_t data_chars = last ? 4 - padding : 4;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      std::uint32_t digit = 0;
      if (j < data_chars) {
        std::int8_t d = kDecode[static_cast<unsigned char>(text[i + j])];
        if (d < 0) return std::nullopt;
        digit = static_cast<std::uint32_t>(d);
      }
      v = (v << 6) | digit;
    }
    // Bits of the last data character that carry no byte must be zero, so
    // that every byte string has exactly one encoding.
    if (last && padding == 2 && (v & 0xffff) != 0) return std::nullopt;
    // "TWE=" leaves 0x4D6100 and passes; "TWF=" leaves 0x4D6140 and is refused.
    if (last && padding == 1 && (v & 0xff) != 0) return std::nullopt;
    out.push_back(static_cast<unsigned char>(v >> 16));
    if (data_chars >= 3) out.push_back(static_cast<unsigned char>(v >> 8));
    if (data_chars == 4) out.push_back(static_cast<unsigned char>(v));
  }
  return out;
}

}  // namespace tervox::tervox_file::internal
