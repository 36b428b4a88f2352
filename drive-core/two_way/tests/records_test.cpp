/*
 * Pins the JSON form of the two-way records and the rules for comparing them. The readers take
 * text as an object or as an array in declared field order and return a record or an error text;
 * the writer gives one compact form that the reader must turn back into the same record. The
 * comparison helpers then work on records already in memory, where an absent hash, the letter case
 * of a path and the order of arguments can each decide the answer. All inputs are literals, so no
 * database or disk is involved.
 */
#include "tervox/two_way/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tervox::two_way {
namespace {

using ::testing::StartsWith;

const std::string kHash(64, 'a');

TEST(SyncEntryRead, AcceptedForms) {
  const SyncEntry no_hash{"f1", 3, "dir/a.txt", 10, std::nullopt};
  // A hash that is left out, null in an object or null in an array gives the same nullopt. Unknown
  // fields are skipped with all they nest, and key order and outer whitespace are free.
  // 18446744073709551615 is the largest 64-bit unsigned value and must arrive exactly, which a
  // detour through a double would not allow.
  struct Case {
    const char* text;
    SyncEntry expected;
  } cases[] = {
      {R"({"file_id":"f1","revision":3,"path":"dir/a.txt","size":10})", no_hash},
      {R"({"file_id":"f1","revision":3,"path":"dir/a.txt","size":10,"hash":null})", no_hash},
      {R"(["f1",3,"dir/a.txt",10,null])", no_hash},
      {R"( {"extra":{"nested":[1,{"x":null}]},"size":10,"path":"dir/a.txt","revision":3,"file_id":"f1"} )"
       "\n\t",
       no_hash},
      {R"({"file_id":"f","revision":18446744073709551615,"path":"p","size":18446744073709551615,"hash":"h"})",
       SyncEntry{"f", 18446744073709551615u, "p", 18446744073709551615u, "h"}},
      {R"({"file_id":"\u0066","revision":0,"path":"a\/b","size":0})", SyncEntry{"f", 0, "a/b", 0, std::nullopt}},
  };
  for (const Case& c : cases) {
    auto entry = read_sync_entry(c.text);
    ASSERT_TRUE(entry) << c.text << ": " << entry.error();
    EXPECT_EQ(*entry, c.expected) << c.text;
  }
}

// Every refusal of the three readers, with the reader's wording.
TEST(RecordRead, RefusalTexts) {
  // Only the start of each message is compared. An array needs all its elements, so four are
  // refused even though an object may leave out hash, while a sixth counts as trailing characters.
  // With both cursor and items absent, cursor is named because it is declared first.
  // 18446744073709551616 is one above the 64-bit range.
  struct Case {
    const char* what;
    bool state;  // read as ServerState, else as SyncEntry
    const char* text;
    const char* error_prefix;
  } cases[] = {
      {"missing field", false, R"({"file_id":"f","revision":1,"size":1})", "missing field `path`"},
      {"first missing in declared order", true, R"({"root_id":"r","area":"plain","complete":true,"deleted":[]})",
       "missing field `cursor`"},
      {"duplicate field", false, R"({"file_id":"f","file_id":"g","revision":1,"path":"p","size":1})",
       "duplicate field `file_id`"},
      {"short array", false, R"(["f",1,"p",1])", "invalid length 4, expected struct SyncEntry with 5 elements"},
      {"short state array", true, R"(["r","plain",1,true,[]])",
       "invalid length 5, expected struct ServerState with 6 elements"},
      {"long array", false, R"(["f",1,"p",1,null,2])", "trailing characters"},
      {"negative integer", false, R"({"file_id":"f","revision":-1,"path":"p","size":1})",
       "invalid value: integer, expected u64"},
      {"fraction", false, R"({"file_id":"f","revision":1.0,"path":"p","size":1})",
       "invalid type: floating point, expected u64"},
      {"exponent", false, R"({"file_id":"f","revision":1e3,"path":"p","size":1})",
       "invalid type: floating point, expected u64"},
      {"integer as string", false, R"({"file_id":"f","revision":"1","path":"p","size":1})",
       "invalid type: string, expected u64"},
      {"too large", false, R"({"file_id":"f","revision":18446744073709551616,"path":"p","size":1})",
       "invalid"},
      {"text as number", false, R"({"file_id":1,"revision":1,"path":"p","size":1})",
       "invalid type: integer, expected a string"},
      {"not an object", false, R"("entry")", "invalid type: string, expected struct SyncEntry"},
      {"state not an object", true, "17", "invalid type: integer, expected struct ServerState"},
      {"items null", true, R"({"root_id":"r","area":"plain","cursor":1,"complete":true,"items":null,"deleted":[]})",
       "invalid type: null, expected a sequence"},
      {"complete as number", true,
       R"({"root_id":"r","area":"plain","cursor":1,"complete":1,"items":[],"deleted":[]})",
       "invalid type: integer, expected a boolean"},
      {"deleted entry short", true,
       R"({"root_id":"r","area":"plain","cursor":1,"complete":true,"items":[],"deleted":[["f"]]})",
       "invalid length 1, expected struct DeletedEntry with 2 elements"},
      {"trailing value", true,
       R"({"root_id":"r","area":"plain","cursor":1,"complete":true,"items":[],"deleted":[]} {})",
       "trailing characters"},
      {"empty body", true, "", "EOF while parsing a value"},
  };
  for (const Case& c : cases) {
    // Stays in place if a reader accepts the text. It starts with none of the expected prefixes,
    // so a wrongly accepted input fails its case.
    std::string error = "<read>";
    if (c.state) {
      if (auto r = read_server_state(c.text); !r) error = r.error();
    } else if (auto r = read_sync_entry(c.text); !r) {
      error = r.error();
    }
    EXPECT_THAT(error, StartsWith(c.error_prefix)) << c.what;
  }
}

TEST(ServerStateRead, ObjectAndArrayForms) {
  // The two forms may be mixed inside one list: items and deleted each hold an object followed by
  // an array.
  const char* object = R"({"root_id":"shared-r","area":"encrypted","cursor":9,"complete":false,
    "items":[{"file_id":"a","revision":2,"path":"x","size":1,"hash":null},["b",1,"y",2,"h"]],
    "deleted":[{"file_id":"c","revision":4},["d",5]],"unknown":true})";
  auto state = read_server_state(object);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, (ServerState{"shared-r", "encrypted", 9, false,
                                 {SyncEntry{"a", 2, "x", 1, std::nullopt}, SyncEntry{"b", 1, "y", 2, "h"}},
                                 {DeletedEntry{"c", 4}, DeletedEntry{"d", 5}}}));
  auto empty = read_server_state(R"(["r","plain",0,true,[],[]])");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->items.empty());
  EXPECT_TRUE(empty->deleted.empty());
}

TEST(SyncEntryWrite, CompactFixedOrderAndRoundTrip) {
  // An absent hash is written as null, not left out, and spaces and non-ASCII letters inside a
  // string stay as they are.
  EXPECT_EQ(write_sync_entry(SyncEntry{"f", 2, "a b/ц.txt", 7, std::nullopt}).value(),
            R"({"file_id":"f","revision":2,"path":"a b/ц.txt","size":7,"hash":null})");

  std::string control;
  // Collects the 31 control characters from 0x01 to 0x1f, which JSON does not allow unescaped
  // inside a string.
  for (char c = 1; c < 0x20; ++c) control.push_back(c);
  const SyncEntry tricky{"id\"\\" + control, 18446744073709551615u, "dir/\x7f\xc3\xa9\"q\\" + control, 0, kHash};
  auto text = write_sync_entry(tricky);
  ASSERT_TRUE(text) << text.error();
  EXPECT_THAT(*text, ::testing::HasSubstr(R"(\"\\\u0001\u0002)"));
  EXPECT_THAT(*text, ::testing::HasSubstr(R"(\b\t\n\u000b\f\r\u000e)"));
  EXPECT_THAT(*text, ::testing::HasSubstr(R"(\u001f)"));
  // None of the values in tricky contains a space, so a space found here could only be formatting
  // between the fields.
  EXPECT_EQ(text->find(' '), std::string::npos);
  auto back = read_sync_entry(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, tricky);

  // The byte 0xff cannot occur in UTF-8, so the writer returns an error instead of text that is
  // not valid JSON.
  EXPECT_FALSE(write_sync_entry(SyncEntry{"f", 1, "bad\xff", 1, std::nullopt}));
}

TEST(EntryComparisons, PlanRules) {
  const SyncEntry a{"f", 2, "p", 5, "h1"};
  SyncEntry other_size = a;
  other_size.size = 6;
  SyncEntry without_hash = a;
  without_hash.hash.reset();
  SyncEntry other_rev = a;
  other_rev.revision = 3;
  SyncEntry other_path = a;
  other_path.path = "q";

  // Size alone is no change. The arguments are not interchangeable: a hash that only the second
  // entry has counts as a change, one that only the first has does not.
  EXPECT_FALSE(entry_changed(a, other_size));
  EXPECT_FALSE(entry_changed(a, without_hash));  // a hash on a alone changes nothing
  EXPECT_TRUE(entry_changed(without_hash, a));
  EXPECT_TRUE(entry_changed(a, other_rev));
  EXPECT_TRUE(entry_changed(a, other_path));

  EXPECT_TRUE(same_path_and_hash("p", a, other_size));
  EXPECT_FALSE(same_path_and_hash("p", a, without_hash));
  // Two absent hashes count as equal here, unlike in find_entry_by_path_and_hash below.
  EXPECT_TRUE(same_path_and_hash("p", without_hash, without_hash));
  EXPECT_FALSE(same_path_and_hash("P", a, a));

  const std::vector<DeletedEntry> deleted{{"g", 9}, {"f", 2}, {"f", 3}};
  // A deletion counts only if it is of the same file and has a higher revision. Entry a at 2 is
  // beaten by the deletion at 3; other_rev at 3 is not, and g at 9 does not matter to it.
  EXPECT_TRUE(deleted_after(a, deleted));
  EXPECT_FALSE(deleted_after(other_rev, deleted));
  // Gives the first match in list order, revision 2, although a later element has 3.
  EXPECT_EQ(deleted_revision(deleted, "f"), (DeletedEntry{"f", 2}));
  EXPECT_FALSE(deleted_revision(deleted, "x"));

  const std::vector<SyncEntry> entries{without_hash, a, other_path};
  EXPECT_TRUE(path_in_entries(entries, "q"));
  EXPECT_FALSE(path_in_entries(entries, "Q"));
  // The first entry at "p" has no hash and is passed over, so the search goes on to a. Asking with
  // no hash finds nothing, even though that first entry has none either.
  EXPECT_EQ(find_entry_by_path_and_hash(entries, "p", std::string("h1")), a);
  EXPECT_FALSE(find_entry_by_path_and_hash(entries, "p", std::nullopt));
  EXPECT_FALSE(find_entry_by_path_and_hash(entries, "p", std::string("h2")));
}

}  // namespace
}  // namespace tervox::two_way
