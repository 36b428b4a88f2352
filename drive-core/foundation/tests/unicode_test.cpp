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
  std::string bad =
      "AB\xff\xfe"
      "CD";
  EXPECT_FALSE(is_valid_utf8(bad));
  EXPECT_EQ(fold_case(bad),
            "ab\xff\xfe"
            "cd");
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
      {"a\xff"
       "b",
       "a\uFFFD"
       "b"},
      {"\xe2\x82", "\uFFFD"},                  // a cut three-byte sequence is one subpart
      {"\xe2\x82x\x80", "\uFFFDx\uFFFD"},      // a lone continuation byte is another
      {"\xc0\xaf", "\uFFFD\uFFFD"},            // an overlong form is two
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate is never encoded
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << in;
}

// The same table is run against the page's `isolate` (ui_tests'
// bidi_names_test), so that a text built here equals the one built there.
TEST(BidiIsolated, IsolatesEachLineAndBalancesTheValuesOwnIsolates) {
  const std::string fsi = "\u2068", pdi = "\u2069";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Фото/a.txt", "Фото/a.txt"},  // nothing that could reorder: as it is
      {"Счёт\u202Efdp.exe", fsi + "Счёт\u202Efdp.exe" + pdi},
      {"x\u2069\u202Eabc", fsi + fsi + "x\u2069\u202Eabc" + pdi},                        // an unmatched close
      {"y\u2066\u2067\u202Eпапка", fsi + "y\u2066\u2067\u202Eпапка" + pdi + pdi + pdi},  // two left open
      {"\u2068z\u200F", fsi + "\u2068z\u200F" + pdi + pdi},
      {"a\u2069\u2066", fsi + fsi + "a\u2069\u2066" + pdi + pdi},
      {"\u200F2030", fsi + "\u200F2030" + pdi},
      {"שלום", fsi + "שלום" + pdi},
      {"a\nb\u202E", fsi + "a" + pdi + "\n" + fsi + "b\u202E" + pdi},  // each line on its own
      {"\r\n", fsi + pdi + "\r" + fsi + pdi + "\n" + fsi + pdi},
      {"q\u2029\u202Er", fsi + "q" + pdi + "\u2029" + fsi + "\u202Er" + pdi},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(bidi_isolated(in), out) << in;
  // Bytes that are not UTF-8 are kept, and do not hide a control after them.
  EXPECT_EQ(bidi_isolated("bad\xff"
                          "\u202E"),
            fsi +
                "bad\xff"
                "\u202E" +
                pdi);
  EXPECT_EQ(bidi_isolated("bad\xff"), "bad\xff");
}

}  // namespace
}  // namespace tervox
