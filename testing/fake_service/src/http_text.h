#pragma once
// Small text helpers of the service double: URL decoding, query and cookie
// parsing, path patterns.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/fake_service/request_log.h"

namespace tervox::fake_service {

// Percent-decodes `text`; a "%" not followed by two hexadecimal digits stays
// as it is. With `plus_as_space` a "+" becomes a space (form encoding).
std::string percent_decode(std::string_view text, bool plus_as_space);

// The pairs of an application/x-www-form-urlencoded text, in order: split at
// "&" (empty pieces skipped), each at its first "=" (no "=": empty value).
Pairs parse_form(std::string_view text);

// name=value pairs of every Cookie header value, in order; pieces are split at
// ";" and trimmed of spaces and tabs, pieces without "=" are skipped.
Pairs parse_cookies(const std::vector<std::string>& header_values);

// A path pattern: literal segments, "{name}" segments that match any one
// non-empty segment, and an optional final "*" segment that matches any rest
// (also nothing). Matching works on the raw path split at "/", so an encoded
// "/" inside a segment stays inside it; captures and literals compare
// percent-decoded.
class PathPattern {
 public:
  explicit PathPattern(std::string text);
  const std::string& text() const { return text_; }
  std::optional<std::map<std::string, std::string>> match(std::string_view raw_path) const;

 private:
  struct Segment {
    std::string literal;  // or the capture name
    bool capture = false;
  };
  std::string text_;
  std::vector<Segment> segments_;
  bool any_rest_ = false;
};

}  // namespace tervox::fake_service
