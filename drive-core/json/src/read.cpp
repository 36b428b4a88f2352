// The two fronts of the record reader: nlohmann-json's SAX parser over text,
// and a walk over a JSON value already built.
//
// Positions in text: the parser reads the bytes through an iterator that
// moves one shared cursor, so at every event the reader knows how many bytes
// the parser has consumed. The parser consumes exactly the bytes of a token
// before it reports the token, except after a number, where it has read one
// byte ahead (unless the text ended). Positions follow the usual convention of
// typed JSON readers: line from 1, column = bytes of that line up to and
// including the last byte considered.

#include <fmt/format.h>

#include <exception>
#include <iterator>
#include <nlohmann/json.hpp>

#include "reader.h"

namespace tervox::json {

std::string ReadError::text() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

namespace detail {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

Position position_at(std::string_view bytes, std::size_t offset) {
  Position p{1, 0};
  for (std::size_t i = 0; i < offset && i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

// An input iterator over the text that advances a cursor shared by all its
// copies, so the reader sees how far the parser has read.
struct CursorIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char** at;

  reference operator*() const { return **at; }
  CursorIterator& operator++() {
    ++*at;
    return *this;
  }
  CursorIterator operator++(int) {
    CursorIterator before = *this;
    ++*at;
    return before;
  }
  friend bool operator==(const CursorIterator& a, const CursorIterator& b) { return *a.at == *b.at; }
};

enum class Token : std::uint8_t { Other, String, Number, True, False, Null };

class TextFront {
 public:
  using Json = nlohmann::json;

  TextFront(std::string_view bytes, Slot root) : bytes_(bytes), reader_(root), cursor_(bytes.data()) {}

  std::expected<void, ReadError> run() {
    // A byte-order mark is not white space: the text must start with the value.
    if (!bytes_.empty() && static_cast<unsigned char>(bytes_[0]) == 0xEF) {
      reader_.fail(ReadErrorKind::Syntax, "expected value", 1);
    } else {
      const char* end = bytes_.data() + bytes_.size();
      CursorIterator first{&cursor_};
      CursorIterator last{&end};
      Json::sax_parse(first, last, this, Json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
      // The parser takes a NUL byte for the end of the text: whatever follows
      // the value must still be white space only.
      if (!reader_.failure() && reader_.done()) {
        std::size_t at = reader_.done_offset();
        while (at < bytes_.size() && is_space(bytes_[at])) ++at;
        if (at < bytes_.size()) reader_.fail(ReadErrorKind::TrailingCharacters, "trailing characters", at + 1);
      }
    }
    if (!reader_.failure()) return {};
    ReadError error = *reader_.failure();
    std::size_t offset = reader_.failure_offset();
    // An element beyond the end of a positional record is reported where it starts.
    if (error.kind == ReadErrorKind::TrailingCharacters && !reader_.done() && last_ != Token::Other)
      offset = token_start(offset, last_) + 1;
    error.position = position_at(bytes_, offset);
    return std::unexpected(std::move(error));
  }

  // nlohmann-json SAX interface.
  bool null() {
    last_ = Token::Null;
    Scalar v;
    return reader_.scalar(v, consumed());
  }
  bool boolean(bool b) {
    last_ = b ? Token::True : Token::False;
    Scalar v{.kind = Scalar::Kind::Bool, .flag = b};
    return reader_.scalar(v, consumed());
  }
  bool number_integer(Json::number_integer_t i) {
    last_ = Token::Number;
    // The parser reports only negative integers this way, so 0 here was
    // written "-0": a negative zero, which no integer field accepts.
    Scalar v = i == 0 ? Scalar{.kind = Scalar::Kind::Float, .float_value = -0.0}
                      : Scalar{.kind = Scalar::Kind::Signed, .signed_value = i};
    return reader_.scalar(v, number_end());
  }
  bool number_unsigned(Json::number_unsigned_t u) {
    last_ = Token::Number;
    Scalar v{.kind = Scalar::Kind::Unsigned, .unsigned_value = u};
    return reader_.scalar(v, number_end());
  }
  bool number_float(Json::number_float_t f, const Json::string_t&) {
    last_ = Token::Number;
    Scalar v{.kind = Scalar::Kind::Float, .float_value = f};
    return reader_.scalar(v, number_end());
  }
  bool string(Json::string_t& s) {
    last_ = Token::String;
    Scalar v{.kind = Scalar::Kind::String, .text = &s};
    return reader_.scalar(v, consumed());
  }
  bool binary(Json::binary_t&) { return true; }  // never produced from JSON text
  bool start_object(std::size_t) {
    last_ = Token::Other;
    return reader_.start(true, kUnknownSize, consumed());
  }
  bool key(Json::string_t& k) { return reader_.key(k, consumed()); }
  bool end_object() { return reader_.end(consumed()); }
  bool start_array(std::size_t) {
    last_ = Token::Other;
    return reader_.start(false, kUnknownSize, consumed());
  }
  bool end_array() { return reader_.end(consumed()); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    syntax_error(position, ex.what());
    return false;
  }

 private:
  std::size_t consumed() const { return static_cast<std::size_t>(cursor_ - bytes_.data()); }

  std::size_t number_end() const {
    const std::size_t n = consumed();
    const bool read_ahead = n < bytes_.size() || (n > 0 && !is_digit(bytes_[n - 1]));
    return read_ahead ? n - 1 : n;
  }

  char previous_significant(std::size_t before) const {
    while (before > 0) {
      const char c = bytes_[--before];
      if (!is_space(c)) return c;
    }
    return '\0';
  }

  // The index of the first byte of the token of kind `token` that ends just
  // before `end`.
  std::size_t token_start(std::size_t end, Token token) const {
    std::size_t k = end == 0 ? 0 : end - 1;  // the token's last byte
    if (token == Token::String) {
      while (k > 0) {
        --k;
        std::size_t backslashes = 0;
        while (backslashes < k && bytes_[k - 1 - backslashes] == '\\') ++backslashes;
        if (bytes_[k] == '"' && backslashes % 2 == 0) break;
      }
    } else if (token == Token::Number) {
      auto in_number = [](char c) { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; };
      while (k > 0 && in_number(bytes_[k - 1])) --k;
    } else if (token == Token::True || token == Token::Null) {
      k = k >= 3 ? k - 3 : 0;
    } else if (token == Token::False) {
      k = k >= 4 ? k - 4 : 0;
    }
    return k;
  }

  // True when the byte at `at` follows the start of a true, false or null.
  bool inside_literal(std::size_t at) const {
    std::size_t k = at;
    while (k > 0 && bytes_[k - 1] >= 'a' && bytes_[k - 1] <= 'z') --k;
    return k < at && (bytes_[k] == 't' || bytes_[k] == 'f' || bytes_[k] == 'n');
  }

  // Turns the parser's complaint into the usual wording. `position` counts
  // the bytes read, the end of the text counting as one more. The complaint
  // texts matched here are those of nlohmann-json 3.11; the syntax cases of
  // the tests pin the mapping.
  void syntax_error(std::size_t position, std::string_view what) {
    const std::size_t size = bytes_.size();
    if (reader_.done()) {
      std::size_t at = reader_.done_offset();
      while (at < size && is_space(bytes_[at])) ++at;
      reader_.fail(ReadErrorKind::TrailingCharacters, "trailing characters", std::min(at + 1, size));
      return;
    }
    auto says = [&](std::string_view part) { return what.find(part) != std::string_view::npos; };
    const bool lexer = says("; last read: '");
    std::string_view context = "value";
    if (says("while parsing object key"))
      context = "key";
    else if (says("while parsing object separator"))
      context = "separator";
    else if (says("while parsing object "))
      context = "object";
    else if (says("while parsing array "))
      context = "array";

    if (position > size) {
      std::string_view message = "EOF while parsing a value";
      if (lexer && says("missing closing quote"))
        message = "EOF while parsing a string";
      else if (context == "array" || (context == "value" && previous_significant(size) == '['))
        message = "EOF while parsing a list";
      else if (context == "key" || context == "separator" || context == "object")
        message = "EOF while parsing an object";
      reader_.fail(ReadErrorKind::Eof, std::string(message), size);
      return;
    }

    std::string_view message = "expected value";
    if (context == "array") {
      message = "expected `,` or `]`";
    } else if (context == "object") {
      message = "expected `,` or `}`";
    } else if (context == "separator") {
      message = "expected `:`";
    } else if (context == "key") {
      message = says("unexpected '}'") ? "trailing comma" : "key must be a string";
    } else if (lexer) {
      if (says("control character"))
        message = "control character (\\u0000-\\u001F) found while parsing a string";
      else if (says("forbidden character after backslash") || says("must be followed by 4 hex digits"))
        message = "invalid escape";
      else if (says("must be followed by U+DC00"))
        message = "lone leading surrogate in hex escape";
      else if (says("ill-formed UTF-8") || says("must follow U+D800"))
        message = "invalid unicode code point";
      else if (says("invalid number"))
        message = "invalid number";
      else if (says("invalid literal") && inside_literal(position - 1))
        message = "expected ident";
    } else if (says("unexpected ']'") && previous_significant(position - 1) == ',') {
      message = "trailing comma";
    }
    // A lexer failure is reported at the offending byte, an unexpected token
    // at its first byte.
    Token unexpected = Token::Other;
    if (says("unexpected string literal"))
      unexpected = Token::String;
    else if (says("unexpected number literal"))
      unexpected = Token::Number;
    else if (says("unexpected true literal"))
      unexpected = Token::True;
    else if (says("unexpected false literal"))
      unexpected = Token::False;
    else if (says("unexpected null literal"))
      unexpected = Token::Null;
    std::size_t offset = lexer ? position : token_start(position, unexpected) + 1;
    if (!lexer && unexpected == Token::Number) {
      // "01" reaches the parser as the numbers 0 and 1: a leading zero.
      std::size_t zero = offset - 1;
      if (bytes_[zero] == '-') ++zero;
      if (zero + 1 < size && bytes_[zero] == '0' && is_digit(bytes_[zero + 1])) {
        message = "invalid number";
        offset = zero + 2;
      }
    }
    reader_.fail(ReadErrorKind::Syntax, std::string(message), std::min(offset, size));
  }

  std::string_view bytes_;
  Reader reader_;
  const char* cursor_;
  Token last_ = Token::Other;  // the kind of the last value reported
};

template <class J>
bool walk(Reader& reader, const J& v) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::null: {
      Scalar s;
      return reader.scalar(s, 0);
    }
    case T::boolean: {
      Scalar s{.kind = Scalar::Kind::Bool, .flag = v.template get<bool>()};
      return reader.scalar(s, 0);
    }
    case T::number_integer: {
      Scalar s{.kind = Scalar::Kind::Signed, .signed_value = v.template get<std::int64_t>()};
      return reader.scalar(s, 0);
    }
    case T::number_unsigned: {
      Scalar s{.kind = Scalar::Kind::Unsigned, .unsigned_value = v.template get<std::uint64_t>()};
      return reader.scalar(s, 0);
    }
    case T::number_float: {
      Scalar s{.kind = Scalar::Kind::Float, .float_value = v.template get<double>()};
      return reader.scalar(s, 0);
    }
    case T::string: {
      Scalar s{.kind = Scalar::Kind::String, .text = &v.template get_ref<const std::string&>()};
      return reader.scalar(s, 0);
    }
    case T::object:
      if (!reader.start(true, v.size(), 0)) return false;
      for (auto it = v.begin(); it != v.end(); ++it)
        if (!reader.key(it.key(), 0) || !walk(reader, it.value())) return false;
      return reader.end(0);
    case T::array:
      if (!reader.start(false, v.size(), 0)) return false;
      for (const auto& element : v)
        if (!walk(reader, element)) return false;
      return reader.end(0);
    case T::binary: {
      const auto& bytes = v.get_binary();
      if (!reader.start(false, bytes.size(), 0)) return false;
      for (std::uint8_t b : bytes) {
        Scalar s{.kind = Scalar::Kind::Unsigned, .unsigned_value = b};
        if (!reader.scalar(s, 0)) return false;
      }
      return reader.end(0);
    }
    case T::discarded:
      break;
  }
  reader.fail(ReadErrorKind::Syntax, "expected value", 0);
  return false;
}

template <class J>
std::expected<void, ReadError> read_built(const J& value, Slot root) {
  Reader reader(root);
  try {
    walk(reader, value);
  } catch (const std::exception& e) {
    reader.fail(ReadErrorKind::Syntax, e.what(), 0);
  }
  if (!reader.failure()) return {};
  return std::unexpected(*reader.failure());
}

}  // namespace

std::expected<void, ReadError> read_text(std::string_view bytes, Slot root) {
  try {
    TextFront front(bytes, root);
    return front.run();
  } catch (const std::exception& e) {
    return std::unexpected(ReadError{ReadErrorKind::Syntax, e.what(), std::nullopt, {}});
  }
}

std::expected<void, ReadError> read_value(const nlohmann::json& value, Slot root) { return read_built(value, root); }

std::expected<void, ReadError> read_value(const nlohmann::ordered_json& value, Slot root) {
  return read_built(value, root);
}

}  // namespace detail
}  // namespace tervox::json
