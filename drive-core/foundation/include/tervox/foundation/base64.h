#pragma once
// Base64 (RFC 4648) in the two forms the client exchanges:
//   Standard: alphabet A-Z a-z 0-9 "+" "/", "=" padding to a multiple of 4.
//   UrlSafe:  alphabet A-Z a-z 0-9 "-" "_", no padding.
// Decoding is strict and canonical: a text is accepted if and only if it is
// exactly what the encoder writes for some bytes. So a character outside the
// form's alphabet (white space included), padding where the form has none
// or in the wrong place or amount, an impossible length, or a final
// character whose unused low bits are not zero makes the text invalid.
//
// The *_into forms write into a caller's buffer, so that key material is
// decoded straight into a buffer that wipes itself.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tervox {

enum class Base64Form { Standard, UrlSafe };

// Characters that `size` bytes encode to.
std::size_t base64_encoded_size(std::size_t size, Base64Form form);

std::string base64_encode(std::span<const unsigned char> bytes, Base64Form form);
// `out` must hold exactly base64_encoded_size(bytes.size(), form) characters.
void base64_encode_into(std::span<const unsigned char> bytes, std::span<char> out, Base64Form form);

// Bytes that `text` decodes to, judged by its length and padding alone; none
// when no valid text has that shape.
std::optional<std::size_t> base64_decoded_size(std::string_view text, Base64Form form);

// The bytes of a valid `text`, or none.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text, Base64Form form);
// Decodes a valid `text` into `out`, which must be exactly the decoded size;
// false (and `out` zeroed) when `text` is invalid or of another size.
[[nodiscard]] bool base64_decode_into(std::string_view text, std::span<unsigned char> out, Base64Form form);

}  // namespace tervox
