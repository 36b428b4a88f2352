#pragma once
// Folder names that no road may send as a server folder's name, one for each
// kind of control character the rule refuses, and names beside them that it
// lets through. Each character sits inside the name, so that trimming the
// name changes nothing, and every name is valid UTF-8 and can name a folder
// on disk.

#include <string>
#include <vector>

namespace tervox::testing {

struct NamedText {
  const char* what;
  std::string text;
};

inline std::vector<NamedText> names_with_control_characters() {
  return {
      {"line feed", "sub\nfolder"},
      {"tab", "a\tz"},
      {"escape", "a\x1b[31mz"},
      {"DEL U+007F", "a\x7fz"},
      {"C1 U+0080", "a\xc2\x80z"},
      {"next line U+0085", "a\xc2\x85z"},
      {"control sequence introducer U+009B", "a\xc2\x9b[31mz"},
      {"C1 U+009F", "a\xc2\x9fz"},
      {"line separator U+2028", "a\xe2\x80\xa8z"},
      {"paragraph separator U+2029", "a\xe2\x80\xa9z"},
  };
}

// The bytes 0x80-0x9F inside other characters, and the characters next to
// the refused ranges.
inline std::vector<NamedText> names_without_control_characters() {
  return {
      {"Cyrillic (\"т\" is D1 82, \"Ѕ\" is D0 85)", "Отчёт Ѕ"},
      {"tilde U+007E", "a~z"},
      {"no-break space U+00A0", "a\xc2\xa0z"},
      {"U+2027 and U+202F", "a\xe2\x80\xa7z\xe2\x80\xafz"},
      {"euro sign (E2 82 AC)", "5 €"},
  };
}

}  // namespace tervox::testing
