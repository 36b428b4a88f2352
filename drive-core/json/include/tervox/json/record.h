#pragma once
// Strict JSON records: every record type is described once, by a small field
// table, and that one description both reads the record straight from bytes
// and writes it back in its declared key order.
//
// Describing a record: next to the structure, in its own namespace (found by
// argument-dependent lookup), define `describe_record` for its tag:
//
//   struct ManifestItem {
//     std::string path;
//     std::uint64_t original_size = 0;
//     std::optional<std::string> content_hash;
//   };
//   constexpr auto describe_record(json::Tag<ManifestItem>) {
//     return json::record<ManifestItem>("ManifestItem",
//                                       json::field<&ManifestItem::path>("path"),
//                                       json::field<&ManifestItem::original_size>("original_size"),
//                                       json::field<&ManifestItem::content_hash>("content_hash"));
//   }
//
// The name given to `record` is the one failure texts use ("struct
// ManifestItem with 5 elements"). The order of the fields is the declared
// order: the order of the positional (array) form and the key order of the
// writer. Field options:
//   .alias("device_id")  another key that fills the same field (at most three);
//                        both keys in one object are a repeated field
//   .or_default()        may be absent (and may be left out at the end of the
//                        array form): keeps the value the structure starts with
//   .omit_when_none()    the writer leaves out an optional field that is none
// Record options: `.keep_last_duplicate()` makes a repeated key replace the
// earlier value instead of failing the read; `.deny_unknown_fields()` makes a
// key that names no field fail the read ("unknown field `x`, expected one of
// `a`, `b`") instead of being skipped.
//
// A field's type decides what it accepts:
//   std::string                   a JSON string
//   bool                          true or false only
//   integers (u8 .. u64, i8 .. i64) an integer literal in the type's range: no
//                                 fraction, no exponent, no "-0", no string,
//                                 no boolean
//   double, float                 any JSON number
//   std::optional<T>              null or T; absent in the object form means
//                                 none, but the array form must hold its place
//   std::vector<T>                a JSON array of T, order and repeats kept
//   std::map<std::string, T>      a JSON object of T, sorted by key; a repeated
//                                 key keeps its last value
//   a described record            a JSON object or a positional JSON array
//   nlohmann::json                any JSON value, kept as it came (for replies
//                                 whose members are looked at loosely); a key
//                                 repeated inside it fails the read as well
// A field that is neither optional nor `.or_default()` is required: absent,
// or null, fails the read.
//
// Reading (`read_record`): one pass of nlohmann-json's SAX parser straight into
// the typed value, no document tree. Keys match byte for byte; unknown keys are
// skipped with their values (which must still be well-formed); white space may
// surround the value and anything else after it fails; nesting deeper than 128
// levels fails. The first failure ends the read and no partial value survives.
// Failure texts follow the usual wording of typed JSON readers, except that a
// value found is described by its kind alone, never quoted (the text read may
// be a service's reply or a file holding a password or a session cookie):
//   missing field `id`                duplicate field `id`
//   invalid type: string, expected u64
//   invalid value: integer, expected u64 (out of the type's range)
//   invalid length 2, expected struct ManifestItem with 5 elements
//   trailing characters (after the value, and for a positional array longer
//                        than its record)
//   EOF while parsing a value, expected `,` or `}`, ... (text that is not JSON)
// and `ReadError::text()` adds " at line L column C" when the read came from
// text. `read_record_value` reads the same way from a JSON value already built
// (the members of a nlohmann::json object come sorted by key); its failures
// have no position, and a positional array that is too long fails with
// "invalid length N, expected fewer elements in array".
//
// Reading and writing keep no state and need no lock; they may run on any
// thread at once.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tervox::json {

struct Position {
  std::size_t line = 0;    // from 1
  std::size_t column = 0;  // bytes into the line; 0 before its first byte
  friend bool operator==(const Position&, const Position&) = default;
};

enum class ReadErrorKind : std::uint8_t {
  Syntax,              // not well-formed JSON
  Eof,                 // the text ended inside a value (also an empty text)
  TrailingCharacters,  // something other than white space after the value
  RecursionLimit,      // nested deeper than 128 levels
  InvalidType,         // a value of the wrong JSON type
  InvalidValue,        // an integer outside its field's range
  InvalidLength,       // a positional array of the wrong length
  MissingField,
  DuplicateField,
  UnknownField,  // only for records that deny unknown fields
};

struct ReadError {
  ReadErrorKind kind = ReadErrorKind::Syntax;
  std::string message;               // the description, without position
  std::optional<Position> position;  // where the read stopped; set when read from text
  std::string path;                  // where in the value, as in "items[3].revision"; empty at the top

  // The description followed by " at line L column C" when there is a position.
  [[nodiscard]] std::string text() const;
};

struct WriteError {
  std::string message;  // such as text that is not valid UTF-8
  [[nodiscard]] std::string text() const { return message; }
};

// The tag through which `describe_record` is found for a record type.
template <class T>
struct Tag {};

namespace detail {

enum class Shape : std::uint8_t { Text, Flag, Signed, Unsigned, Float, Optional, Sequence, Map, Record, Any };

struct RecordMeta;

// How one C++ type is read and written; one constant table per type.
struct Ops {
  Shape shape;
  std::string_view expecting;  // "a string", "u64", ...; a record's name for records
  std::int64_t min = 0;        // integer range
  std::uint64_t max = 0;
  void (*set_text)(void*, std::string_view) = nullptr;
  void (*set_flag)(void*, bool) = nullptr;
  void (*set_signed)(void*, std::int64_t) = nullptr;
  void (*set_unsigned)(void*, std::uint64_t) = nullptr;
  void (*set_float)(void*, double) = nullptr;
  const Ops* inner = nullptr;                               // held type of optional, element of list, value of map
  void* (*emplace)(void*) = nullptr;                        // optional: engage; list: append; answers the new value
  void* (*emplace_key)(void*, std::string_view) = nullptr;  // map: the value of a key, reset
  void (*reset)(void*) = nullptr;                           // back to the type's default value
  const RecordMeta* record = nullptr;
  void (*write)(const void*, nlohmann::ordered_json&) = nullptr;
  // Appends the compact JSON text of the value straight to `out`; false when
  // it cannot (text that is not UTF-8, a part without a direct form), and the
  // caller writes the value through `write` instead. Null: no direct form.
  bool (*write_text)(const void*, std::string& out) = nullptr;
};

inline constexpr std::size_t kMaxAliases = 3;
inline constexpr std::size_t kMaxFields = 64;

struct FieldInfo {
  std::string_view key;
  std::array<std::string_view, kMaxAliases> aliases{};
  std::size_t alias_count = 0;
  bool defaulted = false;
  bool omit_none = false;
  const Ops* ops = nullptr;
  void* (*address)(void* record) = nullptr;
  const void* (*const_address)(const void* record) = nullptr;

  [[nodiscard]] constexpr bool required() const { return !defaulted && ops->shape != Shape::Optional; }
  [[nodiscard]] constexpr bool answers_to(std::string_view k) const {
    if (k == key) return true;
    for (std::size_t i = 0; i < alias_count; ++i)
      if (k == aliases[i]) return true;
    return false;
  }
};

struct RecordMeta {
  std::string_view name;
  const FieldInfo* fields;
  std::size_t count;
  bool keep_last_duplicate;
  bool deny_unknown_fields;
  // The writer's text before each field's value, `,"key":`, made once from
  // the description (a key needs no escaping, see keys_are_plain); the
  // first field written leaves out the comma.
  const std::string_view* key_texts;
};

template <class M>
struct MemberPointer;
template <class C, class M>
struct MemberPointer<M C::*> {
  using Class = C;
  using Type = M;
};

void write_record_object(const RecordMeta& meta, const void* record, nlohmann::ordered_json& out);
bool write_record_text(const RecordMeta& meta, const void* record, std::string& out);
// `text` as a JSON string, escaped as the compact dump escapes it; false when
// it is not UTF-8.
bool write_string_text(std::string_view text, std::string& out);
void write_unsigned_text(std::uint64_t v, std::string& out);
void write_signed_text(std::int64_t v, std::string& out);

}  // namespace detail

// The description of one field of record `C`; made by `field`.
template <class C>
struct Field {
  detail::FieldInfo info;

  [[nodiscard]] constexpr Field alias(std::string_view other) const {
    Field f = *this;
    if (f.info.alias_count == detail::kMaxAliases) throw "a field has at most three aliases";
    f.info.aliases[f.info.alias_count++] = other;
    return f;
  }
  [[nodiscard]] constexpr Field or_default() const {
    Field f = *this;
    f.info.defaulted = true;
    return f;
  }
  [[nodiscard]] constexpr Field omit_when_none() const {
    Field f = *this;
    f.info.omit_none = true;
    return f;
  }
};

template <class C, std::size_t N>
struct RecordDescription {
  std::string_view name;
  std::array<detail::FieldInfo, N> fields;
  bool keep_last = false;
  bool deny_unknown = false;

  [[nodiscard]] constexpr RecordDescription keep_last_duplicate() const {
    RecordDescription d = *this;
    d.keep_last = true;
    return d;
  }
  [[nodiscard]] constexpr RecordDescription deny_unknown_fields() const {
    RecordDescription d = *this;
    d.deny_unknown = true;
    return d;
  }
};

// How a type is read and written. Specialised below for the value types the
// header comment lists and for every described record.
template <class T>
struct Codec;

template <class T>
concept Described = requires {
  describe_record(Tag<T>{});
};

template <class T>
concept Readable = requires {
  Codec<T>::ops;
};

template <auto Member>
[[nodiscard]] constexpr Field<typename detail::MemberPointer<decltype(Member)>::Class> field(std::string_view key) {
  using C = typename detail::MemberPointer<decltype(Member)>::Class;
  using M = typename detail::MemberPointer<decltype(Member)>::Type;
  static_assert(Readable<M>, "this member type has no JSON form");
  detail::FieldInfo info;
  info.key = key;
  info.ops = &Codec<M>::ops;
  info.address = [](void* r) -> void* { return &(static_cast<C*>(r)->*Member); };
  info.const_address = [](const void* r) -> const void* { return &(static_cast<const C*>(r)->*Member); };
  return Field<C>{info};
}

template <class C, class... Fs>
requires(std::same_as<Fs, Field<C>>&&...)
    [[nodiscard]] constexpr RecordDescription<C, sizeof...(Fs)> record(std::string_view name, Fs... fields) {
  static_assert(sizeof...(Fs) <= detail::kMaxFields, "a record has at most 64 fields");
  return RecordDescription<C, sizeof...(Fs)>{name, {fields.info...}};
}

namespace detail {

template <class C, std::size_t N>
constexpr bool keys_are_unique(const RecordDescription<C, N>& d) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < N; ++j) {
      if (i != j && d.fields[j].answers_to(d.fields[i].key)) return false;
      for (std::size_t a = 0; a < d.fields[i].alias_count; ++a)
        if (i != j && d.fields[j].answers_to(d.fields[i].aliases[a])) return false;
    }
  }
  return true;
}

// Keys are written as they are: printable ASCII without the quotation mark
// and the backslash, so no key needs escaping.
template <class C, std::size_t N>
constexpr bool keys_are_plain(const RecordDescription<C, N>& d) {
  for (const auto& f : d.fields) {
    for (const char c : f.key) {
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    }
  }
  return true;
}

template <class T>
struct RecordTraits {
  static constexpr auto description = describe_record(Tag<T>{});
  static_assert(keys_are_unique(description), "two fields of a record answer to the same key");
  static_assert(keys_are_plain(description), "a key is printable ASCII without a quotation mark or a backslash");
  static constexpr std::size_t kFields = description.fields.size();
  static constexpr std::size_t kKeyChars = [] {
    std::size_t n = 0;
    for (const auto& f : description.fields) n += f.key.size() + 4;  // ,"key":
    return n;
  }();
  static constexpr std::array<char, kKeyChars> key_chars = [] {
    std::array<char, kKeyChars> chars{};
    std::size_t at = 0;
    for (const auto& f : description.fields) {
      chars[at++] = ',';
      chars[at++] = '"';
      for (const char c : f.key) chars[at++] = c;
      chars[at++] = '"';
      chars[at++] = ':';
    }
    return chars;
  }();
  static constexpr std::array<std::string_view, kFields> key_texts = [] {
    std::array<std::string_view, kFields> texts{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < kFields; ++i) {
      const std::size_t size = description.fields[i].key.size() + 4;
      texts[i] = std::string_view(key_chars.data() + at, size);
      at += size;
    }
    return texts;
  }();
  static constexpr RecordMeta meta{description.name,      description.fields.data(), kFields,
                                   description.keep_last, description.deny_unknown,  key_texts.data()};
};

template <class T>
constexpr void reset_value(void* p) {
  *static_cast<T*>(p) = T{};
}

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

}  // namespace detail

template <>
struct Codec<std::string> {
  static constexpr detail::Ops ops{
      .shape = detail::Shape::Text,
      .expecting = "a string",
      .set_text = [](void* p, std::string_view s) { static_cast<std::string*>(p)->assign(s); },
      .reset = &detail::reset_value<std::string>,
      .write = [](const void* p, nlohmann::ordered_json& out) { out = *static_cast<const std::string*>(p); },
      .write_text =
          [](const void* p, std::string& out) {
            return detail::write_string_text(*static_cast<const std::string*>(p), out);
          },
  };
};

template <>
struct Codec<bool> {
  static constexpr detail::Ops ops{
      .shape = detail::Shape::Flag,
      .expecting = "a boolean",
      .set_flag = [](void* p, bool b) { *static_cast<bool*>(p) = b; },
      .reset = &detail::reset_value<bool>,
      .write = [](const void* p, nlohmann::ordered_json& out) { out = *static_cast<const bool*>(p); },
      .write_text =
          [](const void* p, std::string& out) {
            out += *static_cast<const bool*>(p) ? "true" : "false";
            return true;
          },
  };
};

template <class T>
requires(std::integral<T> && !std::same_as<T, bool> && sizeof(T) <= 8) struct Codec<T> {
  static constexpr detail::Ops ops{
      .shape = std::is_signed_v<T> ? detail::Shape::Signed : detail::Shape::Unsigned,
      .expecting = detail::integer_name<T>(),
      .min = static_cast<std::int64_t>(std::numeric_limits<T>::min()),
      .max = static_cast<std::uint64_t>(std::numeric_limits<T>::max()),
      .set_signed = [](void* p, std::int64_t v) { *static_cast<T*>(p) = static_cast<T>(v); },
      .set_unsigned = [](void* p, std::uint64_t v) { *static_cast<T*>(p) = static_cast<T>(v); },
      .reset = &detail::reset_value<T>,
      .write = [](const void* p, nlohmann::ordered_json& out) { out = *static_cast<const T*>(p); },
      .write_text =
          [](const void* p, std::string& out) {
            if constexpr (std::is_signed_v<T>) {
              detail::write_signed_text(*static_cast<const T*>(p), out);
            } else {
              detail::write_unsigned_text(*static_cast<const T*>(p), out);
            }
            return true;
          },
  };
};

template <std::floating_point T>
struct Codec<T> {
  static constexpr detail::Ops ops{
      .shape = detail::Shape::Float,
      .expecting = sizeof(T) == 4 ? "f32" : "f64",
      .set_float = [](void* p, double v) { *static_cast<T*>(p) = static_cast<T>(v); },
      .reset = &detail::reset_value<T>,
      .write = [](const void* p, nlohmann::ordered_json& out) { out = *static_cast<const T*>(p); },
  };
};

namespace detail {
inline void reset_any(void* p) { *static_cast<nlohmann::json*>(p) = nlohmann::json(); }
}  // namespace detail

template <>
struct Codec<nlohmann::json> {
  static constexpr detail::Ops ops{
      .shape = detail::Shape::Any,
      .expecting = "any value",
      .reset = &detail::reset_any,
      .write =
          [](const void* p, nlohmann::ordered_json& out) {
            out = nlohmann::ordered_json(*static_cast<const nlohmann::json*>(p));
          },
  };
};

template <Readable T>
struct Codec<std::optional<T>> {
  static constexpr detail::Ops ops{
      .shape = detail::Shape::Optional,
      .expecting = Codec<T>::ops.expecting,
      .inner = &Codec<T>::ops,
      .emplace = [](void* p) -> void* { return &static_cast<std::optional<T>*>(p)->emplace(); },
      .reset = &detail::reset_value<std::optional<T>>,
      .write =
          [](const void* p, nlohmann::ordered_json& out) {
            const auto& v = *static_cast<const std::optional<T>*>(p);
            if (v)
              Codec<T>::ops.write(&*v, out);
            else
              out = nullptr;
          },
      .write_text = Codec<T>::ops.write_text == nullptr
                        ? nullptr
                        : +[](const void* p, std::string& out) {
                            const auto& v = *static_cast<const std::optional<T>*>(p);
                            if (!v) {
                              out += "null";
                              return true;
                            }
                            return Codec<T>::ops.write_text(&*v, out);
                          },
  };
};

template <Readable T, class A>
requires(!std::same_as<T, bool>) struct Codec<std::vector<T, A>> {
  using List = std::vector<T, A>;
  static constexpr detail::Ops ops{
      .shape = detail::Shape::Sequence,
      .expecting = "a sequence",
      .inner = &Codec<T>::ops,
      .emplace = [](void* p) -> void* { return &static_cast<List*>(p)->emplace_back(); },
      .reset = &detail::reset_value<List>,
      .write =
          [](const void* p, nlohmann::ordered_json& out) {
            out = nlohmann::ordered_json::array();
            for (const T& e : *static_cast<const List*>(p)) Codec<T>::ops.write(&e, out.emplace_back());
          },
      .write_text = Codec<T>::ops.write_text == nullptr
                        ? nullptr
                        : +[](const void* p, std::string& out) {
                            out += '[';
                            bool first = true;
                            for (const T& e : *static_cast<const List*>(p)) {
                              if (!first) out += ',';
                              first = false;
                              if (!Codec<T>::ops.write_text(&e, out)) return false;
                            }
                            out += ']';
                            return true;
                          },
  };
};

template <Readable V, class Cmp, class A>
struct Codec<std::map<std::string, V, Cmp, A>> {
  using Map = std::map<std::string, V, Cmp, A>;
  static constexpr detail::Ops ops{
      .shape = detail::Shape::Map,
      .expecting = "a map",
      .inner = &Codec<V>::ops,
      .emplace_key = [](void* p, std::string_view key) -> void* {
        V& v = (*static_cast<Map*>(p))[std::string(key)];
        v = V{};
        return &v;
      },
      .reset = &detail::reset_value<Map>,
      .write =
          [](const void* p, nlohmann::ordered_json& out) {
            out = nlohmann::ordered_json::object();
            for (const auto& [k, v] : *static_cast<const Map*>(p)) Codec<V>::ops.write(&v, out[k]);
          },
      .write_text = Codec<V>::ops.write_text == nullptr
                        ? nullptr
                        : +[](const void* p, std::string& out) {
                            out += '{';
                            bool first = true;
                            for (const auto& [k, v] : *static_cast<const Map*>(p)) {
                              if (!first) out += ',';
                              first = false;
                              if (!detail::write_string_text(k, out)) return false;
                              out += ':';
                              if (!Codec<V>::ops.write_text(&v, out)) return false;
                            }
                            out += '}';
                            return true;
                          },
  };
};

template <Described T>
struct Codec<T> {
  static constexpr detail::Ops ops{
      .shape = detail::Shape::Record,
      .expecting = detail::RecordTraits<T>::description.name,
      .reset = &detail::reset_value<T>,
      .record = &detail::RecordTraits<T>::meta,
      .write = [](const void* p,
                  nlohmann::ordered_json& out) { detail::write_record_object(detail::RecordTraits<T>::meta, p, out); },
      .write_text = [](const void* p,
                       std::string& out) { return detail::write_record_text(detail::RecordTraits<T>::meta, p, out); },
  };
};

namespace detail {

struct Slot {
  const Ops* ops;
  void* target;
};

[[nodiscard]] std::expected<void, ReadError> read_text(std::string_view bytes, Slot root);
[[nodiscard]] std::expected<void, ReadError> read_value(const nlohmann::json& value, Slot root);
[[nodiscard]] std::expected<void, ReadError> read_value(const nlohmann::ordered_json& value, Slot root);
[[nodiscard]] std::expected<std::string, WriteError> dump(const nlohmann::ordered_json& value, int indent);

}  // namespace detail

// Reads one value of `T` (a described record, a list of them, or any type
// above) from the complete bytes of a JSON text.
template <Readable T>
[[nodiscard]] std::expected<T, ReadError> read_record(std::string_view bytes) {
  T value{};
  if (auto r = detail::read_text(bytes, {&Codec<T>::ops, &value}); !r) return std::unexpected(std::move(r).error());
  return value;
}

// Reads one value of `T` from a JSON value already built, by the same rules.
template <Readable T, class J>
requires(std::same_as<J, nlohmann::json> || std::same_as<J, nlohmann::ordered_json>)
    [[nodiscard]] std::expected<T, ReadError> read_record_value(const J& json) {
  T value{};
  if (auto r = detail::read_value(json, {&Codec<T>::ops, &value}); !r) return std::unexpected(std::move(r).error());
  return value;
}

// The compact JSON text of `value` written straight from it, without a JSON
// value in between; none when some part of it has no direct form or a text
// in it is not UTF-8 (write_record then takes the slower road).
template <Readable T>
[[nodiscard]] std::optional<std::string> write_compact_text(const T& value) {
  if (Codec<T>::ops.write_text == nullptr) return std::nullopt;
  std::string out;
  if (!Codec<T>::ops.write_text(&value, out)) return std::nullopt;
  return out;
}

// The JSON form of `value`: records as objects with their keys in declared
// order. Never fails; text that is not valid UTF-8 fails only when dumped.
template <Readable T>
[[nodiscard]] nlohmann::ordered_json to_ordered_json(const T& value) {
  nlohmann::ordered_json out;
  Codec<T>::ops.write(&value, out);
  return out;
}

// Compact JSON text of `value` (no white space), UTF-8 kept as it is.
// Written straight from the value where every part has a direct form, else
// through the JSON value; both give the same text.
template <Readable T>
[[nodiscard]] std::expected<std::string, WriteError> write_record(const T& value) {
  if (auto direct = write_compact_text(value)) return std::move(*direct);
  return detail::dump(to_ordered_json(value), -1);
}

// Pretty JSON text: two spaces per level, one member or element per line,
// "key": value, "[]" and "{}" when empty, no trailing line feed.
template <Readable T>
[[nodiscard]] std::expected<std::string, WriteError> write_record_pretty(const T& value) {
  return detail::dump(to_ordered_json(value), 2);
}

}  // namespace tervox::json
