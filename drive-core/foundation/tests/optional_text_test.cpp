/*
 * Checks the None and Some(...) forms of optional texts and numbers, both as a returned string and
 * appended to existing output.
 */
#include "tervox/foundation/optional_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tervox {
namespace {

TEST(OptionalText, TextsAreQuotedWithTheirEscapes) {
  struct Case {
    // A view, so the case with a zero byte can give its length of 3 and not end at that byte.
    std::optional<std::string_view> value;
    std::string_view text;
  };
  const Case cases[] = {
      {std::nullopt, "None"},
      {"", R"(Some(""))"},
      {"ab12", R"(Some("ab12"))"},
      {R"(a"b)", R"(Some("a\"b"))"},
      {R"(a\b)", R"(Some("a\\b"))"},
      {"\n\r\t", R"(Some("\n\r\t"))"},
      {std::string_view("a\0b", 3), R"(Some("a\0b"))"},
      {"\x01\x1f\x7f", R"(Some("\u{1}\u{1f}\u{7f}"))"},
      {"Папка/ñ", R"(Some("Папка/ñ"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(optional_text(c.value), c.text);
    // Text already in the output must survive, which shows that the call appends and does not
    // assign.
    std::string out = "x|";
    append_optional_text(out, c.value);
    EXPECT_EQ(out, "x|" + std::string(c.text));
  }
}

TEST(OptionalText, NumbersAreDecimal) {
  EXPECT_EQ(optional_number(std::nullopt), "None");
  EXPECT_EQ(optional_number(0), "Some(0)");
  // 2^64 - 1 would come out as -1 through a signed type.
  EXPECT_EQ(optional_number(std::numeric_limits<std::uint64_t>::max()), "Some(18446744073709551615)");
  std::string out = "7|";
  append_optional_number(out, 42);
  EXPECT_EQ(out, "7|Some(42)");
}

}  // namespace
}  // namespace tervox
