#pragma once
// Identifiers: 16 random bytes as 32 lower-case hexadecimal characters, the
// form of row identifiers and of every random identifier sent to the service.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tervox {

std::string new_random_id();
std::string hex_lower(std::span<const std::byte> bytes);
std::string hex_lower(std::span<const unsigned char> bytes);
std::string hex_lower(std::string_view bytes);
// True when `text` is exactly 32 lower-case hexadecimal characters.
bool is_random_id(std::string_view text);

}  // namespace tervox
