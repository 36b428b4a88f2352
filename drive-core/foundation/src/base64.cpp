/*
 * Converts between bytes and Base64 text in both forms, with a size function for each direction
 * that the conversions rely on. Encoding sizes the text first and then fills it three bytes at a
 * time. Decoding judges length and padding first, then looks each character up in a table built at
 * compile time, and finally checks the leftover bits. The allocating functions are thin wrappers
 * around the ones that write into a caller's buffer, so the rules live in one place.
 */
#include "tervox/foundation/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tervox {

namespace {

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Real table values are 0 to 63, so 0xff can't be mistaken for one.
constexpr std::uint8_t kNotInAlphabet = 0xff;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_decode_table(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr DecodeTable kStandardDecode = make_decode_table(kStandardAlphabet);
constexpr DecodeTable kUrlSafeDecode = make_decode_table(kUrlSafeAlphabet);

std::string_view alphabet_of(Base64Form form) {
  return form == Base64Form::Standard ? kStandardAlphabet : kUrlSafeAlphabet;
}

const DecodeTable& decode_table_of(Base64Form form) {
  return form == Base64Form::Standard ? kStandardDecode : kUrlSafeDecode;
}

// The text without its padding, or none when the padding is not the form's.
std::optional<std::string_view> strip_padding(std::string_view text, Base64Form form) {
  if (form == Base64Form::UrlSafe) {
    if (text.size() % 4 == 1) return std::nullopt;
    return text;
  }
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  // Three or more "=" leave one at the body's end (an impossible quantum);
  // any other "=" is not in the alphabet and is refused while decoding.
  if (!body.empty() && body.back() == '=') return std::nullopt;
  return body;
}

}  // namespace

std::size_t base64_encoded_size(std::size_t size, Base64Form form) {
  if (form == Base64Form::Standard) return (size + 2) / 3 * 4;
  // A rest of 1 byte takes 2 characters and a rest of 2 takes 3: 4 bytes give 4 + 2 = 6 here, but
  // 8 in the padded form.
  return size / 3 * 4 + (size % 3 == 0 ? 0 : size % 3 + 1);
}

// Writes without checking the room in `out`, so a span shorter than the encoded size is overrun.
void base64_encode_into(std::span<const unsigned char> bytes, std::span<char> out, Base64Form form) {
  const std::string_view alphabet = alphabet_of(form);
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out[o++] = alphabet[(v >> 18) & 63];
    out[o++] = alphabet[(v >> 12) & 63];
    out[o++] = alphabet[(v >> 6) & 63];
    out[o++] = alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // The missing low bytes count as zero, which gives the zero unused bits that decoding demands:
  // the single byte 0x41 becomes 0x410000, sextets 16 and 16, so "QQ" and then "==" in the padded
  // form.
  const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
  out[o++] = alphabet[(v >> 18) & 63];
  out[o++] = alphabet[(v >> 12) & 63];
  if (rest == 2) out[o++] = alphabet[(v >> 6) & 63];
  if (form == Base64Form::Standard) {
    if (rest == 1) out[o++] = '=';
    out[o++] = '=';
  }
}

std::string base64_encode(std::span<const unsigned char> bytes, Base64Form form) {
  std::string out(base64_encoded_size(bytes.size(), form), '\0');
  base64_encode_into(bytes, out, form);
  return out;
}

std::optional<std::size_t> base64_decoded_size(std::string_view text, Base64Form form) {
  const auto body = strip_padding(text, form);
  if (!body) return std::nullopt;
  if (form == Base64Form::Standard && body->size() % 4 == 1) return std::nullopt;
  // A final group of 2 characters carries 1 byte and one of 3 carries 2, so "QUI=" has a body of 3
  // and decodes to 2 bytes.
  return body->size() / 4 * 3 + (body->size() % 4 == 0 ? 0 : body->size() % 4 - 1);
}

bool base64_decode_into(std::string_view text, std::span<unsigned char> out, Base64Form form) {
  const auto fail = [&] {
    // Bytes decoded before the bad character was met are wiped too, so no partial result stays in
    // the caller's buffer.
    std::fill(out.begin(), out.end(), 0);
    return false;
  };
  const auto size = base64_decoded_size(text, form);
  if (!size || *size != out.size()) return fail();
  // Can't be none here, since the size above came from the same call.
  const std::string_view body = *strip_padding(text, form);
  const DecodeTable& table = decode_table_of(form);
  std::uint32_t bits = 0;
  int held = 0;
  std::size_t o = 0;
  for (char c : body) {
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise be a negative
    // index.
    const std::uint8_t v = table[static_cast<unsigned char>(c)];
    if (v == kNotInAlphabet) return fail();
    // Older bits may shift out of the top; only the low `held` bits, fewer than 8 between
    // characters, are still needed.
    bits = (bits << 6) | v;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out[o++] = static_cast<unsigned char>((bits >> held) & 0xff);
    }
  }
  // The bits left over after the last whole byte must be zero, so that one
  // byte string has exactly one encoding.
  if ((bits & ((1u << held) - 1)) != 0) return fail();
  return true;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text, Base64Form form) {
  const auto size = base64_decoded_size(text, form);
  if (!size) return std::nullopt;
  std::vector<unsigned char> out(*size);
  if (!base64_decode_into(text, out, form)) return std::nullopt;
  return out;
}

}  // namespace tervox
