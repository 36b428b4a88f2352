#pragma once
// Base64 in the standard alphabet of RFC 4648 ("+", "/") with "=" padding.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tervox::tervox_file::internal {

[[nodiscard]] std::string base64_encode(std::span<const unsigned char> bytes);

// Canonical input only: a length that is a multiple of four, alphabet
// characters, one or two "=" only at the end, and zero bits in the last
// character's unused low bits. No white space. Anything else gives nothing.
[[nodiscard]] std::optional<std::vector<unsigned char>> base64_decode(std::string_view text);

}  // namespace tervox::tervox_file::internal
