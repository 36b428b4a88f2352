#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tervox/json/record.h"

namespace tervox::json {
namespace {

struct Entry {
  std::string file_id;
  std::uint64_t revision = 0;
  std::string path;
  std::int64_t delta = 0;
  std::optional<std::string> hash;
  friend bool operator==(const Entry&, const Entry&) = default;
};
constexpr auto describe_record(Tag<Entry>) {
  // Declared order differs from key order on purpose.
  return record<Entry>("Entry", field<&Entry::file_id>("file_id"), field<&Entry::revision>("revision"),
                       field<&Entry::path>("path"), field<&Entry::delta>("delta"), field<&Entry::hash>("hash"));
}

struct Report {
  bool ok = false;
  std::vector<Entry> entries;
  std::map<std::string, std::string> cookies;
  std::optional<std::string> note;
  double ratio = 0;
  friend bool operator==(const Report&, const Report&) = default;
};
constexpr auto describe_record(Tag<Report>) {
  return record<Report>("Report", field<&Report::ok>("ok"), field<&Report::entries>("entries"),
                        field<&Report::cookies>("cookies"), field<&Report::note>("note").omit_when_none(),
                        field<&Report::ratio>("ratio"));
}

TEST(WriteRecord, WritesDeclaredKeyOrderCompactly) {
  Entry e{"f1", 3, "Папка/a\"b.txt", -4, std::nullopt};
  EXPECT_EQ(write_record(e).value(), R"({"file_id":"f1","revision":3,"path":"Папка/a\"b.txt","delta":-4,"hash":null})");
  e.hash = "h";
  EXPECT_EQ(write_record(e).value(), R"({"file_id":"f1","revision":3,"path":"Папка/a\"b.txt","delta":-4,"hash":"h"})");
}

TEST(WriteRecord, WritesNestedValuesAndLeavesOutNoneWhereAsked) {
  Report r{true, {{"f", 18446744073709551615u, "p\n", 0, "h"}}, {{"z", "1"}, {"a", "2"}}, std::nullopt, 0.5};
  EXPECT_EQ(
      write_record(r).value(),
      R"({"ok":true,"entries":[{"file_id":"f","revision":18446744073709551615,"path":"p\n","delta":0,"hash":"h"}],)"
      R"("cookies":{"a":"2","z":"1"},"ratio":0.5})");
  r.note = "n";
  r.entries.clear();
  r.cookies.clear();
  EXPECT_EQ(write_record_pretty(r).value(),
            "{\n  \"ok\": true,\n  \"entries\": [],\n  \"cookies\": {},\n  \"note\": \"n\",\n  \"ratio\": 0.5\n}");
}

TEST(WriteRecord, WhatIsWrittenReadsBackEqual) {
  const Report r{false,
                 {{"f1", 1, "a/b", -9223372036854775807 - 1, std::nullopt}, {"f2", 2, "\x01\t", 5, "x"}},
                 {{"k", "v"}},
                 "note",
                 -1e-7};
  auto text = write_record(r);
  ASSERT_TRUE(text);
  auto back = read_record<Report>(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, r);
  EXPECT_EQ(read_record_value<Report>(to_ordered_json(r)).value(), r);
}

TEST(WriteRecord, RefusesTextThatIsNotUtf8) {
  Entry e{"f1", 1, "bad\xff", 0, std::nullopt};
  auto text = write_record(e);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "invalid UTF-8 byte at index 3: 0xFF");
}

}  // namespace
}  // namespace tervox::json

namespace tervox::json {
namespace {

struct Sparse {
  std::optional<std::string> a;
  std::vector<std::uint8_t> small;
  std::optional<std::int64_t> b;
  std::map<std::string, std::optional<bool>> flags;
  std::optional<std::string> c;
};
constexpr auto describe_record(Tag<Sparse>) {
  return record<Sparse>("Sparse", field<&Sparse::a>("a").omit_when_none(), field<&Sparse::small>("small"),
                        field<&Sparse::b>("b").omit_when_none(), field<&Sparse::flags>("flags"),
                        field<&Sparse::c>("c").omit_when_none());
}

std::string dom_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

// The direct writer gives exactly the text of the JSON value's dump, and
// leaves to it whatever it cannot write: text that is not UTF-8, numbers
// with a fraction, loose JSON values.
TEST(WriteRecord, DirectTextEqualsTheValueDump) {
  std::vector<std::string> texts = {"", "plain", "Папка/файл ✓ 𝄞", "a\"b\\c/d", "\x7f"};
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  texts.push_back(controls);
  texts.push_back("\xF4\x8F\xBF\xBF \xEF\xBF\xBF \xC2\x80 \xED\x9F\xBF \xEE\x80\x80");
  for (const std::string& t : texts) {
    Entry e{t, UINT64_MAX, t + t, INT64_MIN, t};
    auto direct = write_compact_text(e);
    ASSERT_TRUE(direct) << t;
    EXPECT_EQ(*direct, dom_text(to_ordered_json(e))) << t;
    EXPECT_EQ(write_record(e).value(), *direct);
  }
  for (const Sparse& s : {Sparse{}, Sparse{"x", {0, 255}, -1, {{"k", true}, {"n", std::nullopt}}, std::nullopt},
                          Sparse{std::nullopt, {}, std::nullopt, {}, "last"}}) {
    auto direct = write_compact_text(s);
    ASSERT_TRUE(direct);
    EXPECT_EQ(*direct, dom_text(to_ordered_json(s)));
  }
  EXPECT_EQ(write_compact_text(Sparse{}).value(), R"({"small":[],"flags":{}})");
  // An empty text given as a view without data, as an empty secret's view is.
  std::string empty_view_text = "[";
  ASSERT_TRUE(detail::write_string_text(std::string_view{}, empty_view_text));
  EXPECT_EQ(empty_view_text, R"(["")");

  // Not UTF-8: overlong, surrogate, above U+10FFFF, cut short, a lone
  // continuation byte, a byte that never starts a sequence.
  for (const char* bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xFF", "ok\xF5"}) {
    Entry e{"id", 1, bad, 0, std::nullopt};
    EXPECT_FALSE(write_compact_text(e)) << bad;
    EXPECT_FALSE(write_record(e)) << "the value's dump refuses it as well";
  }
  // Texts are looked at eight bytes at a time: each kind of byte that needs
  // care, at every place of texts around that width, among plain bytes and
  // among Cyrillic letters.
  for (const std::string special : {"\"", "\\", "\x1f", "\x7f", "\x80", "Ж", "✓", "𝄞", "\xD0", "\xFF"}) {
    for (const std::string filler : {"a", "ё"}) {
      for (std::size_t size = 1; size <= 20; ++size) {
        for (std::size_t at = 0; at < size; ++at) {
          std::string t;
          for (std::size_t i = 0; i < size; ++i) t += i == at ? special : filler;
          Entry e{"id", 1, t, 0, std::nullopt};
          const auto direct = write_compact_text(e);
          const auto dumped = detail::dump(to_ordered_json(e), -1);
          ASSERT_EQ(direct.has_value(), dumped.has_value()) << t;
          if (direct) {
            EXPECT_EQ(*direct, *dumped) << t;
          }
        }
      }
    }
  }
  // A number with a fraction has no direct form; the value's dump writes it.
  Report r{true, {}, {}, std::nullopt, 0.5};
  EXPECT_FALSE(write_compact_text(r));
  EXPECT_EQ(write_record(r).value(), R"({"ok":true,"entries":[],"cookies":{},"ratio":0.5})");
}

}  // namespace
}  // namespace tervox::json
