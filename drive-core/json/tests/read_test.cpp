/*
 * Checks how JSON text and already built JSON values are read into C++ structs, and what is
 * reported when they do not fit. The record structs are paired with describe_record overloads,
 * whose field lists give the key names, the order of the positional array form and options such as
 * aliases and defaults. read_record or read_record_value is then called with the struct as
 * template argument. Accepted input is mostly compared with an expected struct, refused input with
 * the exact message and often its kind, path and position. The text tables run through
 * expect_failures, so a changed wording or column in the reader fails here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tervox/json/record.h"

namespace tervox::json {
namespace {

// Serves as the nested record inside Sample and as a list element at the top. size is optional but
// has no default, so an object may leave it out while the array form must still hold a place for
// it: ["b",null] reads, ["p"] fails with length 1.
struct Part {
  std::string name;
  std::optional<std::uint64_t> size;
  friend bool operator==(const Part&, const Part&) = default;
};
// The order of the fields here is also the order of the array form, so ["a",1] gives name "a" and
// size 1. Swapping two fields would change what existing arrays mean.
constexpr auto describe_record(Tag<Part>) {
  return record<Part>("Part", field<&Part::name>("name"), field<&Part::size>("size"));
}

// Mixes required fields, an optional one and a list of records, so one type can exercise nesting,
// paths such as parts[0].name and both input forms. The defaulted comparison lets a test check the
// whole result at once.
struct Sample {
  std::string id;
  bool active = false;
  std::uint64_t count = 0;
  std::optional<std::string> note;
  std::vector<Part> parts;
  friend bool operator==(const Sample&, const Sample&) = default;
};
// The alias is a second spelling of the same field, not a second field: giving both `sample_id`
// and `id` is a duplicate, and messages name it `id`.
constexpr auto describe_record(Tag<Sample>) {
  return record<Sample>("Sample", field<&Sample::id>("id").alias("sample_id"), field<&Sample::active>("active"),
                        field<&Sample::count>("count"), field<&Sample::note>("note"), field<&Sample::parts>("parts"));
}

// A record with trailing fields that may be left out.
struct Settings {
  std::string target;
  bool photos = false;
  // This initializer is what a reader sees when the key is left out: the default is true, not the
  // false that an empty bool would give.
  bool sealed = true;
  std::optional<std::string> label;
  friend bool operator==(const Settings&, const Settings&) = default;
};
// Only the last two fields carry a default, so an array may stop after two places. photos has a
// false initializer but no or_default, and leaving it out is therefore still an error.
constexpr auto describe_record(Tag<Settings>) {
  return record<Settings>("Settings", field<&Settings::target>("target").alias("targetPath"),
                          field<&Settings::photos>("photos"), field<&Settings::sealed>("sealed").or_default(),
                          field<&Settings::label>("label").or_default());
}

// A repeated key keeps its last value.
struct Lenient {
  std::vector<std::string> tags;
  std::map<std::string, std::string> cookies;
  friend bool operator==(const Lenient&, const Lenient&) = default;
};
// The option applies to the whole record, so both the list and the map take a second value instead
// of failing with a duplicate field.
constexpr auto describe_record(Tag<Lenient>) {
  return record<Lenient>("Lenient", field<&Lenient::tags>("tags"), field<&Lenient::cookies>("cookies"))
      .keep_last_duplicate();
}

// Holds the narrow and the wide integer types side by side, since the range faults differ between
// them. There is no comparison operator; the test that reads all five checks them one by one.
struct Numbers {
  std::uint8_t u8 = 0;
  std::int8_t i8 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  double f64 = 0;
};
// With all fields defaulted, a case can give a single key, or an array with one element such as
// [424242], and fail on the value itself rather than on something missing.
constexpr auto describe_record(Tag<Numbers>) {
  return record<Numbers>("Numbers", field<&Numbers::u8>("u8").or_default(), field<&Numbers::i8>("i8").or_default(),
                         field<&Numbers::i64>("i64").or_default(), field<&Numbers::u64>("u64").or_default(),
                         field<&Numbers::f64>("f64").or_default());
}

// Its one required field keeps the syntax cases short. Many of them hold only an unknown key `x`,
// which also shows that broken text is reported before the missing snapshot_id would be.
struct Single {
  std::string snapshot_id;
};
constexpr auto describe_record(Tag<Single>) {
  return record<Single>("Single", field<&Single::snapshot_id>("snapshot_id"));
}

// Exactly these members, nothing else.
struct Sealed {
  std::string version;
  std::string nonce;
  std::string ciphertext;
};
constexpr auto describe_record(Tag<Sealed>) {
  return record<Sealed>("Sealed", field<&Sealed::version>("version"), field<&Sealed::nonce>("nonce"),
                        field<&Sealed::ciphertext>("ciphertext"))
      .deny_unknown_fields();
}

// A text with a codec of its own, as a password's is.
struct Hidden {
  std::string text;
};

}  // namespace

// A specialization has to stand in the namespace of its template, not in the unnamed one inside
// it, so that namespace is closed above and opened again below. It also has to come before
// Credentials is described, which is where the codec is first needed.
template <>
struct Codec<Hidden> {
  // The functions take untyped pointers, so each cast must name exactly Hidden. The `expecting`
  // text ends up after "expected" in type errors: a number given for a password yields "invalid
  // type: integer, expected a string", as for a plain string field.
  static constexpr detail::Ops ops{
      .shape = detail::Shape::Text,
      .expecting = "a string",
      .set_text = [](void* p, std::string_view s) { static_cast<Hidden*>(p)->text.assign(s); },
      .reset = &detail::reset_value<Hidden>,
      .write = [](const void* p, nlohmann::ordered_json& out) { out = static_cast<const Hidden*>(p)->text; },
  };
};

namespace {

// Places the custom codec both directly and inside an optional, so that the two paths can be
// compared with the plain string next to them. Only spare accepts null.
struct Credentials {
  std::string user;
  Hidden password;
  std::optional<Hidden> spare;
};
constexpr auto describe_record(Tag<Credentials>) {
  return record<Credentials>("Credentials", field<&Credentials::user>("user"),
                             field<&Credentials::password>("password"), field<&Credentials::spare>("spare"));
}

// The shared expected result of several differently written texts. Part b has no size, which the
// inputs express either by omitting the key or by null in the array form.
const Sample kFull{"s1", true, 7, "hi", {{"a", 1}, {"b", std::nullopt}}};

TEST(ReadRecord, AcceptsObjectAndPositionalFormsAlike) {
  struct Case {
    const char* json;
    Sample want;
  };
  // The first three texts must give the same struct. The later ones cover empty and absent values,
  // and a count of 18446744073709551615, the largest unsigned 64-bit number, which would lose
  // digits if it passed through a double.
  const Case cases[] = {
      {R"({"id":"s1","active":true,"count":7,"note":"hi","parts":[{"name":"a","size":1},{"name":"b"}]})", kFull},
      // keys in any order, the alias, nested records in array form, white space around
      {" \t\r\n"
       R"({"parts":[["a",1],["b",null]],"note":"hi","count":7,"active":true,"sample_id":"s1"})"
       "\n ",
       kFull},
      {R"(["s1",true,7,"hi",[{"name":"a","size":1},["b",null]]])", kFull},
      // optional absent or null is none; an empty list is an empty list
      {R"({"id":"","active":false,"count":0,"parts":[]})", {"", false, 0, std::nullopt, {}}},
      {R"({"id":"x","active":false,"count":0,"note":null,"parts":[]})", {"x", false, 0, std::nullopt, {}}},
      // escapes are decoded; lists keep order and repeats
      {R"({"id":"\u00e9\n\"","active":true,"count":18446744073709551615,"parts":[["z",3],["z",3],["a",1]]})",
       {"é\n\"", true, 18446744073709551615u, std::nullopt, {{"z", 3}, {"z", 3}, {"a", 1}}}},
  };
  for (const Case& c : cases) {
    auto got = read_record<Sample>(c.json);
    // The assertion must come before the dereference below, since a failed read holds no value.
    // The streamed error text is evaluated only when the assertion fails, so calling error() here
    // is fine for a successful read.
    ASSERT_TRUE(got) << c.json << "\n" << got.error().text();
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

// An unknown value is skipped whole, however deeply it nests, and its inner keys are not matched
// against the record's fields.
TEST(ReadRecord, SkipsUnknownKeysWithAnyWellFormedValue) {
  // Key names are case sensitive, so `ID` and `Parts` count as unknown. In the first text `x`
  // occurs twice: the duplicate check covers the record's own fields, not skipped keys.
  const char* cases[] = {
      R"({"id":"s1","x":1,"active":true,"x":{"deep":[[[{"a":[1,{"b":null}]}]]]},"count":7,"note":"hi",)"
      R"("parts":[{"name":"a","size":1,"extra":[true,false]},{"name":"b","ID":"q"}],"ID":"case differs"})",
      // an unknown key that looks like a field in another record, and one with a nested record-shaped value
      R"({"Parts":[],"id":"s1","active":true,"count":7,"note":"hi","name":{"id":5},)"
      R"("parts":[{"name":"a","size":1},{"name":"b"}]})",
  };
  for (const char* json : cases) {
    auto got = read_record<Sample>(json);
    ASSERT_TRUE(got) << json << "\n" << got.error().text();
    EXPECT_EQ(*got, kFull);
  }
}

// One refused text with what it must report. The text holds the message together with its
// position, while path says where in the data the fault lies and is empty for a fault at the top
// or in a skipped value.
struct Failure {
  const char* json;
  ReadErrorKind kind;
  const char* text;
  const char* path;
};

// The reader comes in as a callable because each test reads a different record type. A case that
// unexpectedly reads ends this helper and leaves its remaining cases unrun, but the calling test
// goes on.
void expect_failures(const std::vector<Failure>& cases, auto read) {
  for (const Failure& c : cases) {
    auto got = read(c.json);
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error().text(), c.text) << c.json;
    EXPECT_EQ(got.error().kind, c.kind) << c.json;
    EXPECT_EQ(got.error().path, c.path) << c.json;
  }
}

TEST(ReadRecord, FailsOnShapeAndTypeFaultsNamingFieldAndPosition) {
  using K = ReadErrorKind;
  // Columns depend on the fault. A missing field or short array is reported at the closing
  // bracket, a repeated key at its closing quote, and a wrong scalar at its last character, so
  // {"id":null} gives 10. A wrong list or map is reported one before its opening bracket, as
  // nothing of it has been taken yet. An extra array element is reported at its first character,
  // whatever its type, and counts as trailing characters rather than a wrong length.
  expect_failures(
      {
          {R"({"active":true,"count":7,"parts":[]})", K::MissingField, "missing field `id` at line 1 column 36", "id"},
          {R"({"id":"a","count":7})", K::MissingField, "missing field `active` at line 1 column 20", "active"},
          {R"({"id":"a","active":true,"count":1,"parts":[{"size":1}]})", K::MissingField,
           "missing field `name` at line 1 column 53", "parts[0].name"},
          {R"({"id":"a","id":"b"})", K::DuplicateField, "duplicate field `id` at line 1 column 14", "id"},
          {R"({"note":null,"note":null})", K::DuplicateField, "duplicate field `note` at line 1 column 19", "note"},
          // the alias and the key are one field
          {R"({"sample_id":"a","id":"b"})", K::DuplicateField, "duplicate field `id` at line 1 column 21", "id"},
          {R"({"id":null})", K::InvalidType, "invalid type: null, expected a string at line 1 column 10", "id"},
          {R"({"id":5})", K::InvalidType, "invalid type: integer, expected a string at line 1 column 7", "id"},
          {R"({"id":"a","active":1})", K::InvalidType, "invalid type: integer, expected a boolean at line 1 column 20",
           "active"},
          {R"({"id":"a","active":"true"})", K::InvalidType,
           R"(invalid type: string, expected a boolean at line 1 column 25)", "active"},
          {R"({"id":"a","active":true,"count":"7"})", K::InvalidType,
           R"(invalid type: string, expected u64 at line 1 column 35)", "count"},
          {R"({"id":"a","active":true,"count":7,"note":["x"]})", K::InvalidType,
           "invalid type: sequence, expected a string at line 1 column 41", "note"},
          {R"({"id":"a","active":true,"count":7,"parts":{}})", K::InvalidType,
           "invalid type: map, expected a sequence at line 1 column 42", "parts"},
          {R"({"id":"a","active":true,"count":7,"parts":null})", K::InvalidType,
           "invalid type: null, expected a sequence at line 1 column 46", "parts"},
          {R"({"id":"a","active":true,"count":7,"parts":[{"name":"a"},"b"]})", K::InvalidType,
           R"(invalid type: string, expected struct Part at line 1 column 59)", "parts[1]"},
          {"5", K::InvalidType, "invalid type: integer, expected struct Sample at line 1 column 1", ""},
          {"null", K::InvalidType, "invalid type: null, expected struct Sample at line 1 column 4", ""},
          // positional form: every place must be there, optional ones included
          {R"(["a",true,7,"n"])", K::InvalidLength,
           "invalid length 4, expected struct Sample with 5 elements at line 1 column 16", ""},
          {R"(["a",true,7,"n",[["p"]]])", K::InvalidLength,
           "invalid length 1, expected struct Part with 2 elements at line 1 column 22", "parts[0]"},
          {"[]", K::InvalidLength, "invalid length 0, expected struct Sample with 5 elements at line 1 column 2", ""},
          {R"(["a",true,7,null,[],"more"])", K::TrailingCharacters, "trailing characters at line 1 column 21", ""},
          {R"(["a",true,7,null,[], -12.5e3])", K::TrailingCharacters, "trailing characters at line 1 column 22", ""},
          {R"(["a",true,7,null,[],false])", K::TrailingCharacters, "trailing characters at line 1 column 21", ""},
          {R"(["a",true,7,null,[],{"id":1}])", K::TrailingCharacters, "trailing characters at line 1 column 21", ""},
          {R"(["a",true,7,null,[],"x\"y"])", K::TrailingCharacters, "trailing characters at line 1 column 21", ""},
      },
      [](const char* json) { return read_record<Sample>(json); });
}

TEST(ReadRecord, OneElementRecordsSaySingularElement) {
  // The noun follows the expected count, not the count found: zero elements were given here, yet
  // the message says "1 element" because the record has one field.
  expect_failures({{"[]", ReadErrorKind::InvalidLength,
                    "invalid length 0, expected struct Single with 1 element at line 1 column 2", ""}},
                  [](const char* json) { return read_record<Single>(json); });
}

// Two kinds of fault are told apart. An integer that fits 64 bits but not the field is an invalid
// value, while a number outside the 64-bit integers is treated as floating point and is an invalid
// type.
TEST(ReadRecord, TakesIntegersOnlyInTheirExactRange) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted
  };
  // The cases sit on both sides of each limit. For i64, 9223372036854775808 still fits an unsigned
  // 64-bit integer and so is "invalid value: integer", but -9223372036854775809 fits neither type
  // and becomes "floating point". -0, 1.0 and 1e3 are refused for u64 although their values are
  // whole, because the way a number is written decides its kind. In the other direction f64 takes
  // the integer -5.
  const Case cases[] = {
      {R"({"u8":255})", nullptr},
      {R"({"u8":256})", "invalid value: integer, expected u8 at line 1 column 9"},
      {R"({"u8":-1})", "invalid value: integer, expected u8 at line 1 column 8"},
      {R"({"i8":-128})", nullptr},
      {R"({"i8":127})", nullptr},
      {R"({"i8":-129})", "invalid value: integer, expected i8 at line 1 column 10"},
      {R"({"i8":128})", "invalid value: integer, expected i8 at line 1 column 9"},
      {R"({"i64":-9223372036854775808})", nullptr},
      {R"({"i64":9223372036854775807})", nullptr},
      {R"({"i64":9223372036854775808})", "invalid value: integer, expected i64 at line 1 column 26"},
      {R"({"i64":-9223372036854775809})", "invalid type: floating point, expected i64 at line 1 column 27"},
      {R"({"u64":0})", nullptr},
      {R"({"u64":18446744073709551615})", nullptr},
      {R"({"u64":18446744073709551616})", "invalid type: floating point, expected u64 at line 1 column 27"},
      {R"({"u64":-0})", "invalid type: floating point, expected u64 at line 1 column 9"},
      {R"({"u64":1.0})", "invalid type: floating point, expected u64 at line 1 column 10"},
      {R"({"u64":1e3})", "invalid type: floating point, expected u64 at line 1 column 10"},
      {R"({"u64":1.5e-7})", "invalid type: floating point, expected u64 at line 1 column 13"},
      {R"({"u64":0.001})", "invalid type: floating point, expected u64 at line 1 column 12"},
      {R"({"u64":true})", "invalid type: boolean, expected u64 at line 1 column 11"},
      {R"({"u64":false})", "invalid type: boolean, expected u64 at line 1 column 12"},
      {R"({"f64":-5})", nullptr},
      {R"({"f64":1e300})", nullptr},
      {R"({"f64":"1"})", R"(invalid type: string, expected f64 at line 1 column 10)"},
      // a number that ends the text still reports where it ends
      {"[0,0,0,-1", "invalid value: integer, expected u64 at line 1 column 9"},
  };
  for (const Case& c : cases) {
    auto got = read_record<Numbers>(c.json);
    // A null error pointer marks a text that must be read; it has to be tested first, as the other
    // branch compares against it.
    if (!c.error) {
      EXPECT_TRUE(got) << c.json << "\n" << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.json;
      EXPECT_EQ(got.error().text(), c.error) << c.json;
    }
  }
  // Puts a limit of each integer type in one array, in declared order, to show that accepted
  // numbers also arrive unchanged. 2.5 has an exact binary form, so comparing the double for
  // equality is sound.
  auto n = read_record<Numbers>(R"([255,-128,-9223372036854775808,18446744073709551615,2.5])");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->u8, 255);
  EXPECT_EQ(n->i8, -128);
  EXPECT_EQ(n->i64, INT64_MIN);
  EXPECT_EQ(n->u64, UINT64_MAX);
  EXPECT_EQ(n->f64, 2.5);
}

// A value found where another type belongs is told by its kind and place,
// never quoted: replies and files carry passwords and session cookies.
TEST(ReadRecord, NamesTheKindFoundButNeverTheValue) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The whole message is compared, so a quoted part of the input appended to it would fail the
  // case. The last text has four fitting numbers first, which moves the string to the f64 place.
  const Case cases[] = {
      {R"(["session=c0ffee"])", "invalid type: string, expected u8"},
      {R"(["a\"b\\c\u0000"])", "invalid type: string, expected u8"},
      {"[424242]", "invalid value: integer, expected u8"},
      {"[-424242]", "invalid value: integer, expected u8"},
      {"[4242.5]", "invalid type: floating point, expected u8"},
      {"[true]", "invalid type: boolean, expected u8"},
      {R"([1,2,3,4,"session=c0ffee"])", "invalid type: string, expected f64"},
  };
  for (const Case& c : cases) {
    auto got = read_record<Numbers>(c.json);
    ASSERT_FALSE(got) << c.json;
    // message leaves out the position that text() adds, so these cases do not depend on columns.
    EXPECT_EQ(got.error().message, c.message) << c.json;
  }
}

TEST(ReadRecord, ReportsSyntaxFaultsWithLineAndColumn) {
  using K = ReadErrorKind;
  expect_failures(
      {
          {"", K::Eof, "EOF while parsing a value at line 1 column 0", ""},
          {" \n\t", K::Eof, "EOF while parsing a value at line 2 column 1", ""},
          {"{\"snapshot_id\":\"a\"", K::Eof, "EOF while parsing an object at line 1 column 18", "snapshot_id"},
          {"{\"snapshot_id\":\"a", K::Eof, "EOF while parsing a string at line 1 column 17", "snapshot_id"},
          {"{\"x\":[1,2", K::Eof, "EOF while parsing a list at line 1 column 9", ""},
          {"{\"x\":[", K::Eof, "EOF while parsing a list at line 1 column 6", ""},
          {"{\"snapshot_id\":\"a\"} x", K::TrailingCharacters, "trailing characters at line 1 column 21", ""},
          {"{\"snapshot_id\":\"a\"}\n\n  {}", K::TrailingCharacters, "trailing characters at line 3 column 3", ""},
          {"{\"snapshot_id\":\"a\"}}", K::TrailingCharacters, "trailing characters at line 1 column 20", ""},
          {"{\"snapshot_id\":\"a\",}", K::Syntax, "trailing comma at line 1 column 20", "snapshot_id"},
          {"{\"x\":[1,]}", K::Syntax, "trailing comma at line 1 column 9", ""},
          {"{\"x\" 1}", K::Syntax, "expected `:` at line 1 column 6", ""},
          {"{\"x\":1 \"y\"}", K::Syntax, "expected `,` or `}` at line 1 column 8", ""},
          {"{\"x\":[1 2]}", K::Syntax, "expected `,` or `]` at line 1 column 9", ""},
          {"{1:2}", K::Syntax, "key must be a string at line 1 column 2", ""},
          {"{\"x\":tru}", K::Syntax, "expected ident at line 1 column 9", ""},
          {"{\"x\":?}", K::Syntax, "expected value at line 1 column 6", ""},
          {"{\"x\":\"\\q\"}", K::Syntax, "invalid escape at line 1 column 8", ""},
          {"{\"x\":\"a\tb\"}", K::Syntax,
           "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8", ""},
          {"{\"x\":\"\xff\"}", K::Syntax, "invalid unicode code point at line 1 column 7", ""},
          {"{\"x\":01}", K::Syntax, "invalid number at line 1 column 7", ""},
          {"{\"x\":[-00]}", K::Syntax, "invalid number at line 1 column 9", ""},
          {"{\"x\":-}", K::Syntax, "invalid number at line 1 column 7", ""},
          {"\xEF\xBB\xBF{\"snapshot_id\":\"a\"}", K::Syntax, "expected value at line 1 column 1", ""},
          {"{\"snapshot_id\":\"a\"} // note", K::TrailingCharacters, "trailing characters at line 1 column 21", ""},
          // the position of a semantic fault counts lines and columns alike
          {"{\n  \"x\": [1,\n        2],\n  \"snapshot_id\": 12\n}", K::InvalidType,
           "invalid type: integer, expected a string at line 4 column 19", "snapshot_id"},
          {"{\n  \"other\": \"a\"\n}\n", K::MissingField, "missing field `snapshot_id` at line 3 column 1",
           "snapshot_id"},
      },
      [](const char* json) { return read_record<Single>(json); });
}

TEST(ReadRecord, LimitsNestingTo128Levels) {
  // The outer object is the first level, so one bracket fewer than the wanted depth is added.
  // levels must be at least 1, since a negative length would turn into a huge string size.
  auto nested = [](int levels) {
    return R"({"snapshot_id":"a","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // The nesting sits under an unknown key, so the limit holds for skipped values too and not only
  // for those that are stored.
  EXPECT_TRUE(read_record<Single>(nested(128)));
  auto deep = read_record<Single>(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ReadErrorKind::RecursionLimit);
  // The text before the brackets is 23 characters long and the 128th bracket opens level 129,
  // which gives column 23 + 128 = 151.
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 151");
}

TEST(ReadRecord, ReadsListsAndMapsAtTheTop) {
  auto list = read_record<std::vector<Part>>(R"([{"name":"a"},["b",2]])");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<Part>{{"a", std::nullopt}, {"b", 2}}));
  EXPECT_EQ(read_record<std::vector<Part>>("[]").value(), std::vector<Part>{});

  // A list is not unwrapped from an object around it. The column is 0 because a wrong container is
  // reported just before its opening bracket, which here is the first character.
  auto wrapped = read_record<std::vector<Part>>(R"({"items":[]})");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().text(), "invalid type: map, expected a sequence at line 1 column 0");

  // With no field above it, the path starts with the index of the element, counted from zero.
  auto bad_element = read_record<std::vector<Part>>(R"([{"name":"a"},{"name":1}])");
  ASSERT_FALSE(bad_element);
  EXPECT_EQ(bad_element.error().path, "[1].name");

  // A plain map takes a repeated key and keeps the last value, so b ends up as 3. A record refuses
  // the same thing unless it asks for keep_last_duplicate.
  auto map = read_record<std::map<std::string, std::uint64_t>>(R"({"b":2,"a":1,"b":3})");
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (std::map<std::string, std::uint64_t>{{"a", 1}, {"b", 3}}));
  auto map_as_array = read_record<std::map<std::string, std::string>>("[]");
  ASSERT_FALSE(map_as_array);
  EXPECT_EQ(map_as_array.error().message, "invalid type: sequence, expected a map");
  // For a map the key found in the data takes the place of a field name in the path.
  auto bad_value = read_record<std::map<std::string, std::string>>(R"({"tervox_session":1})");
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(bad_value.error().path, "tervox_session");
}

TEST(ReadRecord, DefaultedFieldsMayBeLeftOut) {
  struct Case {
    const char* json;
    Settings want;
  };
  // Leaving out sealed gives true from the struct's initializer, and giving false overrides it. An
  // array may be cut short only within the defaulted tail, so two, three or four elements all
  // read.
  const Case cases[] = {
      {R"({"target":"p","photos":true})", {"p", true, true, std::nullopt}},
      {R"({"targetPath":"p","photos":false,"sealed":false,"label":"l"})", {"p", false, false, "l"}},
      {R"(["p",true])", {"p", true, true, std::nullopt}},
      {R"(["p",true,false])", {"p", true, false, std::nullopt}},
      {R"(["p",true,false,null])", {"p", true, false, std::nullopt}},
  };
  for (const Case& c : cases) {
    auto got = read_record<Settings>(c.json);
    ASSERT_TRUE(got) << c.json << "\n" << got.error().text();
    EXPECT_EQ(*got, c.want) << c.json;
  }
  using K = ReadErrorKind;
  // One element is too few because photos has no default. The message still names the full count
  // of 4, not the 2 that would have been enough.
  expect_failures(
      {
          {R"(["p"])", K::InvalidLength,
           "invalid length 1, expected struct Settings with 4 elements at line 1 column 5", ""},
          {R"({"target":"p"})", K::MissingField, "missing field `photos` at line 1 column 14", "photos"},
          // a default is for absence only: null is still the wrong type
          {R"({"target":"p","photos":true,"sealed":null})", K::InvalidType,
           "invalid type: null, expected a boolean at line 1 column 41", "sealed"},
          {R"({"targetPath":"p","target":"q"})", K::DuplicateField, "duplicate field `target` at line 1 column 26",
           "target"},
      },
      [](const char* json) { return read_record<Settings>(json); });
}

TEST(ReadRecord, KeepLastDuplicateReplacesTheEarlierValue) {
  // The repeats are interleaved and differ in content, so a reader that added to the earlier list
  // or map instead of replacing it would leave "a", "b" or the key `s` behind.
  auto got = read_record<Lenient>(R"({"tags":["a","b"],"cookies":{"s":"1"},"tags":["c"],"cookies":{"t":"2"}})");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->tags, std::vector<std::string>{"c"});
  EXPECT_EQ(got->cookies, (std::map<std::string, std::string>{{"t", "2"}}));
}

TEST(ReadRecord, DenyUnknownFieldsRefusesAnyOtherMember) {
  EXPECT_TRUE(read_record<Sealed>(R"({"nonce":"n","ciphertext":"c","version":"1"})"));
  EXPECT_TRUE(read_record<Sealed>(R"(["1","n","c"])"));
  // The unknown key is reported as soon as it has been read, before the rest of the record: the
  // second text also lacks nonce and ciphertext, but fails on `Nonce`. The path is empty because
  // the key belongs to no field.
  expect_failures(
      {
          {R"({"version":"1","nonce":"n","salt":"","ciphertext":"c"})", ReadErrorKind::UnknownField,
           "unknown field `salt`, expected one of `version`, `nonce`, `ciphertext` at line 1 column 33", ""},
          {R"({"version":"1","Nonce":"n"})", ReadErrorKind::UnknownField,
           "unknown field `Nonce`, expected one of `version`, `nonce`, `ciphertext` at line 1 column 22", ""},
      },
      [](const char* json) { return read_record<Sealed>(json); });
}

// A reply looked at loosely: its members of any type, as they came.
struct Loose {
  std::string kind;
  // Takes a value of any type and shape, so a type error cannot arise here; the text inside must
  // still obey the reader's rules on repeated keys.
  nlohmann::json extra;
};
constexpr auto describe_record(Tag<Loose>) {
  return record<Loose>("Loose", field<&Loose::kind>("kind"), field<&Loose::extra>("extra").or_default());
}

TEST(ReadRecord, AnyValueKeepsWhatCameAndStaysStrict) {
  const std::string text = R"({"a":[1,-2,2.5,"s",null,true,{"b":{}}],"c":{"d":[]},"e":18446744073709551615})";
  auto any = read_record<nlohmann::json>(text);
  ASSERT_TRUE(any) << any.error().text();
  EXPECT_EQ(*any, nlohmann::json::parse(text));
  // The library compares numbers by value across its number types, so the equality above would not
  // notice a changed type. These two checks pin down that the large number stayed unsigned and the
  // negative one an integer.
  EXPECT_TRUE((*any)["e"].is_number_unsigned());
  EXPECT_TRUE((*any)["a"][1].is_number_integer());

  auto loose = read_record<Loose>(R"({"extra":{"n":[1,{"m":"x"}]},"kind":"k"})");
  ASSERT_TRUE(loose) << loose.error().text();
  EXPECT_EQ(loose->extra, nlohmann::json::parse(R"({"n":[1,{"m":"x"}]})"));
  // Writing follows the declared order of the fields, so kind comes first although extra came
  // first in the input.
  EXPECT_EQ(write_record(*loose).value(), R"({"kind":"k","extra":{"n":[1,{"m":"x"}]}})");

  // What a parser building the value itself lets through.
  const struct {
    const char* name;
    // A std::string rather than a character pointer, because one case contains a NUL and a pointer
    // would end there. That case passes its length of 5 for the same reason.
    std::string text;
    ReadErrorKind kind;
    std::string message;
  } refused[] = {
      {"repeated key", R"({"a":1,"a":2})", ReadErrorKind::DuplicateField, "duplicate field `a` at line 1 column 10"},
      {"repeated key inside", R"([{"x":{"y":1,"y":1}}])", ReadErrorKind::DuplicateField,
       "duplicate field `y` at line 1 column 16"},
      {"byte-order mark", "\xEF\xBB\xBF{}", ReadErrorKind::Syntax, "expected value at line 1 column 1"},
      {"NUL and more after the value", std::string("{}\0{}", 5), ReadErrorKind::TrailingCharacters,
       "trailing characters at line 1 column 3"},
      {"deeper than 128 levels", std::string(129, '[') + std::string(129, ']'), ReadErrorKind::RecursionLimit,
       "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : refused) {
    // Names the case in any failure below, which is easier to read than texts with a NUL or
    // hundreds of brackets.
    SCOPED_TRACE(c.name);
    auto got = read_record<nlohmann::json>(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().text(), c.message);
  }
  // The same check must hold when the loose value is only one field of a record, not the whole
  // document.
  auto nested = read_record<Loose>(R"({"kind":"k","extra":{"z":1,"z":2}})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().kind, ReadErrorKind::DuplicateField);
}

TEST(ReadRecordValue, ReadsBuiltValuesInKeyOrderWithoutPosition) {
  // A nlohmann::json object holds its members sorted: the alias sorts before
  // the key, so the key is the repeated one.
  nlohmann::json both = {{"targetPath", "p"}, {"target", "q"}, {"photos", true}};
  auto dup = read_record_value<Settings>(both);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "duplicate field `target`");
  // A built value has no text behind it, so the position is absent, and text() then ends without
  // the "at line" part.
  EXPECT_FALSE(dup.error().position);

  auto ok = read_record_value<Settings>(nlohmann::json{{"targetPath", "p"}, {"photos", false}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Settings{"p", false, true, std::nullopt}));

  using K = ReadErrorKind;
  // Members are visited in sorted order, so with both photos and target wrong the boolean is
  // reported first. An array that is too long is an invalid length here, while the same fault in
  // text is reported as trailing characters.
  const std::vector<std::pair<nlohmann::json, std::pair<K, const char*>>> cases = {
      {nlohmann::json::array({"p", true, false, nullptr, 1}),
       {K::InvalidLength, "invalid length 5, expected fewer elements in array"}},
      {nlohmann::json::array({"p"}), {K::InvalidLength, "invalid length 1, expected struct Settings with 4 elements"}},
      {nlohmann::json(nullptr), {K::InvalidType, "invalid type: null, expected struct Settings"}},
      {nlohmann::json(5), {K::InvalidType, "invalid type: integer, expected struct Settings"}},
      {nlohmann::json{{"photos", 1}, {"target", 2}}, {K::InvalidType, "invalid type: integer, expected a boolean"}},
      {nlohmann::json{{"photos", true}}, {K::MissingField, "missing field `target`"}},
      {nlohmann::json{{"target", 1.5}, {"photos", true}},
       {K::InvalidType, "invalid type: floating point, expected a string"}},
  };
  for (const auto& [value, want] : cases) {
    auto got = read_record_value<Settings>(value);
    ASSERT_FALSE(got) << value.dump();
    EXPECT_EQ(got.error().kind, want.first) << value.dump();
    EXPECT_EQ(got.error().text(), want.second) << value.dump();
  }

  // An ordered value is read in its own member order.
  nlohmann::ordered_json ordered = {{"target", "q"}, {"targetPath", "p"}, {"photos", true}};
  auto ordered_dup = read_record_value<Settings>(ordered);
  ASSERT_FALSE(ordered_dup);
  // The fault names the field by its key even though the alias came second here.
  EXPECT_EQ(ordered_dup.error().text(), "duplicate field `target`");
}

// Every cut and every single-byte change of a valid text either reads or fails
// with a position inside the text; no cut short of the end reads.
TEST(ReadRecord, DamagedTextsFailCleanlyWithinTheText) {
  // Packs escapes, a skipped nested value, both record forms and the largest u64 into one text, so
  // that damage can hit many parts of the reader. It is pure ASCII and has exactly one newline.
  const std::string body =
      "{\"id\":\"s\\u00e9\\\"1\",\"x\":[1.5e3,-0,{\"k\":[true,null]}],\n \"active\":true,\"count\":7,"
      "\"note\":null,\"parts\":[[\"a\",1],{\"name\":\"b\",\"size\":18446744073709551615}]}";
  // The undamaged text must read first; otherwise the cuts below would fail for the wrong reason
  // and prove nothing.
  ASSERT_TRUE(read_record<Sample>(body));
  auto check = [](const std::string& text, bool may_read) {
    auto got = read_record<Sample>(text);
    if (got) {
      EXPECT_TRUE(may_read) << text;
      return;
    }
    // Checked before the dereference on the next line, since the position is optional.
    ASSERT_TRUE(got.error().position) << text;
    const Position p = *got.error().position;
    EXPECT_GE(p.line, 1u) << text;
    // The body has two lines and no replacement character is a newline, so a higher line number
    // would lie outside the text. The column is held only to the total length, a looser bound than
    // the length of its line.
    EXPECT_LE(p.line, 2u) << text;
    EXPECT_LE(p.column, text.size()) << text;
  };
  // The body ends with its closing brace, so each shorter piece is incomplete. The first cut is
  // the empty text.
  for (std::size_t cut = 0; cut < body.size(); ++cut) check(body.substr(0, cut), false);
  for (std::size_t at = 0; at < body.size(); ++at) {
    // The characters start or end strings and containers, break numbers and words, or are not
    // allowed at all. The last is the first byte of a two-byte UTF-8 letter, and since the body is
    // ASCII no fitting second byte follows it.
    for (char c : {'"', '\\', ',', ']', '}', '0', 'x', ' ', '\0', '\xC3'}) {
      std::string changed = body;
      changed[at] = c;
      // Either outcome is allowed: a change inside a string can leave the text valid, and some
      // replacements equal the character already there.
      check(changed, true);
    }
  }
}

}  // namespace
}  // namespace tervox::json

namespace tervox::json {
namespace {

// A value of the wrong type is named by its kind alone, in text and in built
// values, in both forms, in a field of its own codec as in a plain one.
TEST(ReadRecord, WrongValuesAreNamedByTheirKindInTextAndBuiltValues) {
  // Each text has exactly one value of the wrong type, so the order in which members are visited
  // does not matter. The arrays with two elements are also too short for the three fields, but the
  // type fault comes first.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"user":"u","password":123456})", "invalid type: integer, expected a string at line 1 column 29"},
      {R"({"user":"u","password":-7})", "invalid type: integer, expected a string at line 1 column 25"},
      {R"(["u",1.5])", "invalid type: floating point, expected a string at line 1 column 8"},
      {R"(["u",true])", "invalid type: boolean, expected a string at line 1 column 9"},
      {R"(["u",null])", "invalid type: null, expected a string at line 1 column 9"},
      {R"(["u",["hunter2"]])", "invalid type: sequence, expected a string at line 1 column 5"},
      {R"({"user":"u","password":"p","spare":99})", "invalid type: integer, expected a string at line 1 column 37"},
      {R"({"user":5,"password":"p"})", "invalid type: integer, expected a string at line 1 column 9"},
  };
  for (const auto& [text, want] : cases) {
    auto got = read_record<Credentials>(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text(), want) << text;
    auto built = read_record_value<Credentials>(nlohmann::json::parse(text));
    ASSERT_FALSE(built) << text;
    // Cuts the position off the expected text, as a built value reports the same message without
    // one. This keeps a single table valid for both ways of reading.
    EXPECT_EQ(built.error().text(), std::string_view(want).substr(0, std::string_view(want).find(" at line"))) << text;
  }
  // The accepted counterpart: the password passes through its own codec, and null for the optional
  // gives none instead of the type error that null gives for password.
  auto ok = read_record<Credentials>(R"({"user":"u","password":"p","spare":null})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->password.text, "p");
  EXPECT_FALSE(ok->spare);
}

}  // namespace
}  // namespace tervox::json
