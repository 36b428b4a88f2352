#pragma once
// The text form of an optional value that hashed identities (deletion
// fingerprints, operation keys, download identities) and some error texts
// carry: "None", or "Some(<value>)", a text written as a quoted literal with
// backslash escapes ("Some(\"a\\\"b\")") and a number in decimal. Identities
// already stored were hashed from these spellings, so they never change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tervox {

// Appends `text` quoted: the quote, the backslash, \n, \r, \t and \0 as
// those escapes, any other control character as \u{<hex>}, every other
// byte as it is.
void append_quoted_text(std::string& out, std::string_view text);

void append_optional_text(std::string& out, std::optional<std::string_view> text);
std::string optional_text(std::optional<std::string_view> text);

void append_optional_number(std::string& out, std::optional<std::uint64_t> number);
std::string optional_number(std::optional<std::uint64_t> number);

}  // namespace tervox
