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
