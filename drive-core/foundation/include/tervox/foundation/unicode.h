#pragma once
// Full-Unicode text rules shared by memory and SQL, so that folder names
// compare alike everywhere ("Фото" and "фото" are one folder).

#include <string>
#include <string_view>

namespace tervox {

// Lower-cases UTF-8 text by the full Unicode rules (root locale, final sigma
// included). Invalid UTF-8 sequences are kept byte for byte.
std::string fold_case(std::string_view utf8);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Code point test of the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD (one per
// maximal ill-formed subpart); well-formed text is returned unchanged.
std::string utf8_lossy(std::string_view text);

// `text` without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view utf8);

}  // namespace tervox
