#include "tervox/foundation/unicode.h"

#include <gtest/gtest.h>

namespace tervox {
namespace {

TEST(FoldCase, FullUnicodeLowerCasing) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ABC/Def", "abc/def"},
      {"Фото", "фото"},
      {"ФОТО/Лето 2024", "фото/лето 2024"},
      {"ΟΔΟΣ", "οδος"},  // final sigma
      {"ΣΑ", "σα"},
      {"İ", "i\xcc\x87"},  // dotted capital I grows by one code point
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_case(c.in), c.out) << c.in;
}

TEST(FoldCase, AsciiTextFoldsAsTheFullMappingDoes) {
  // ASCII alone takes a shorter road; beside a non-ASCII letter it goes
  // through the full mapping. Both must agree on every byte below 0x80.
  for (int c = 1; c < 0x80; ++c) {
    const std::string ascii(1, static_cast<char>(c));
    EXPECT_EQ(fold_case(ascii) + "\xc3\xa9", fold_case(ascii + "\xc3\x89")) << c;
  }
}

TEST(FoldCase, KeepsInvalidBytes) {
  std::string bad = "AB\xff\xfe" "CD";
  EXPECT_FALSE(is_valid_utf8(bad));
  EXPECT_EQ(fold_case(bad), "ab\xff\xfe" "cd");
  EXPECT_TRUE(is_valid_utf8("Фото"));
}

TEST(TrimWhiteSpace, UsesTheUnicodeProperty) {
  EXPECT_EQ(trim_white_space("  a b \t\n"), "a b");
  EXPECT_EQ(trim_white_space("\xe3\x80\x80x\xc2\xa0"), "x");  // ideographic space, no-break space
  EXPECT_EQ(trim_white_space(" \t "), "");
}

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"Фото/a.txt", "Фото/a.txt"},
      {"a\xff" "b", "a\uFFFD" "b"},
      {"\xe2\x82", "\uFFFD"},              // a cut three-byte sequence is one subpart
      {"\xe2\x82x\x80", "\uFFFDx\uFFFD"},  // a lone continuation byte is another
      {"\xc0\xaf", "\uFFFD\uFFFD"},         // an overlong form is two
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate is never encoded
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << in;
}

}  // namespace
}  // namespace tervox
