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

// True when `utf8` holds a control character: one of C0 (U+0000-U+001F), DEL
// (U+007F), C1 (U+0080-U+009F), or the line and paragraph separators U+2028
// and U+2029. Characters are read as UTF-8: the bytes 0x80-0x9F inside other
// characters ("т" is D1 82) are none, and neither is a byte of an ill-formed
// sequence.
bool holds_control_character(std::string_view utf8);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD (one per
// maximal ill-formed subpart); well-formed text is returned unchanged.
std::string utf8_lossy(std::string_view text);

// `text` without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view utf8);

// A name or another value as it is quoted into a text shown to the user:
// isolated from the text around it, so that neither its direction controls
// (U+202E and the like) nor right-to-left letters reorder anything outside
// it, while every character of it is kept. Each line of the value is put
// between U+2068 and U+2069, with one more U+2068 for every unmatched U+2069
// of the line and one more U+2069 for every isolate the line leaves open, so
// that the value can neither end the isolation early nor keep it open past
// its end. A value without direction controls, line breaks or right-to-left
// letters is returned unchanged, so ordinary texts read as before. The page
// isolates the names it puts into its own texts by the same rule (its
// `isolate`), so that a text built here and the same text built there are
// equal. Invalid UTF-8 bytes are kept as they are.
std::string bidi_isolated(std::string_view utf8);

// A path as it is quoted into a text shown to the user: each component
// isolated on its own (`bidi_isolated`) and every separator between them (a
// slash, or a backslash of a path written on Windows) left outside the
// isolates. A path isolated as one value keeps the text around it in order,
// but a direction control in one folder's name would still reorder the
// components after it ("Счёт" + U+202E + "fdp.exe/Отчёты" would read
// "СчётытёчтО/exe.pdf"). A path none of whose components needs isolation is
// returned unchanged. The page isolates the paths it inserts by the same
// rule (its `isolatePath`).
std::string bidi_isolated_path(std::string_view utf8);

}  // namespace tervox
