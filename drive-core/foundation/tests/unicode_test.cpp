#include "tervox/foundation/unicode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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

// The cases of bidi_isolation_cases.json, which the page's isolate and
// isolatePath are held to as well (ui_tests' bidi_names_test), so that a
// text built here equals the one built there: [input, quoted, what the case
// shows].
struct IsolationCase {
  std::string in, out, what;
};

std::vector<IsolationCase> isolation_cases(const char* table) {
  std::ifstream file(TERVOX_BIDI_CASES_FILE, std::ios::binary);
  EXPECT_TRUE(file) << TERVOX_BIDI_CASES_FILE;
  const auto cases = nlohmann::json::parse(file, nullptr, false);
  EXPECT_FALSE(cases.is_discarded()) << TERVOX_BIDI_CASES_FILE;
  std::vector<IsolationCase> out;
  if (cases.is_discarded()) return out;
  for (const auto& c : cases.at(table)) {
    out.push_back({c.at(0).get<std::string>(), c.at(1).get<std::string>(), c.at(2).get<std::string>()});
  }
  EXPECT_FALSE(out.empty()) << table;
  return out;
}

TEST(BidiIsolated, IsolatesEachLineAndBalancesTheValuesOwnIsolates) {
  for (const auto& c : isolation_cases("values")) EXPECT_EQ(bidi_isolated(c.in), c.out) << c.what;
  // Bytes that are not UTF-8 are kept, and do not hide a control after them.
  const std::string fsi = "\u2068", pdi = "\u2069";
  EXPECT_EQ(bidi_isolated("bad\xff"
                          "\u202E"),
            fsi +
                "bad\xff"
                "\u202E" +
                pdi);
  EXPECT_EQ(bidi_isolated("bad\xff"), "bad\xff");
}

TEST(BidiIsolated, IsolatesEachComponentOfAPathOnItsOwn) {
  for (const auto& c : isolation_cases("paths")) EXPECT_EQ(bidi_isolated_path(c.in), c.out) << c.what;
  // A separator byte is one wherever it stands, after bytes that are not
  // UTF-8 too.
  EXPECT_EQ(bidi_isolated_path("\xe2\x80/\u202Ex/y"), "\xe2\x80/\u2068\u202Ex\u2069/y");
}

}  // namespace
}  // namespace tervox
