/*
 * Splits request text into views first and percent-decodes the pieces afterwards, so an encoded
 * separator stays data. Form, cookie and path parsing share one splitter; form and path parsing
 * also share the decoder. A path pattern is cut into segments once, at construction, and each
 * match compares a path with them by position.
 */
#include "http_text.h"

#include <algorithm>

namespace tervox::fake_service {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps empty pieces: n separators give n + 1 pieces, and empty text gives one. The views point
// into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%4a" gives 4 * 16 + 10 = 74, "J". Decoded output is not scanned again, so "%2541"
        // becomes "%41".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

Pairs parse_form(std::string_view text) {
  Pairs pairs;
  for (std::string_view piece : split(text, '&')) {
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // Without "=", `eq` is npos and the name is the whole piece.
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    pairs.emplace_back(percent_decode(name, true), percent_decode(value, true));
  }
  return pairs;
}

Pairs parse_cookies(const std::vector<std::string>& header_values) {
  Pairs cookies;
  for (const std::string& value : header_values) {
    for (std::string_view piece : split(value, ';')) {
      piece = trim(piece);
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) continue;
      // Unlike form values, cookie text is not percent-decoded; repeated names all stay.
      cookies.emplace_back(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    }
  }
  return cookies;
}

PathPattern::PathPattern(std::string text) : text_(std::move(text)) {
  std::vector<std::string_view> parts = split(text_, '/');
  if (!parts.empty() && parts.back() == "*") {
    any_rest_ = true;
    parts.pop_back();
  }
  for (std::string_view part : parts) {
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      // Segments own copies, so they don't depend on the buffer of `text_` when a pattern is
      // copied or moved.
      segments_.push_back({std::string(part.substr(1, part.size() - 2)), true});
    } else {
      segments_.push_back({std::string(part), false});
    }
  }
}

std::optional<std::map<std::string, std::string>> PathPattern::match(std::string_view raw_path) const {
  const std::vector<std::string_view> parts = split(raw_path, '/');
  if (any_rest_ ? parts.size() < segments_.size() : parts.size() != segments_.size()) return std::nullopt;
  std::map<std::string, std::string> captures;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    std::string decoded = percent_decode(parts[i], false);
    if (segments_[i].capture) {
      if (decoded.empty()) return std::nullopt;
      // A capture name used twice keeps the later segment's value.
      captures[segments_[i].literal] = std::move(decoded);
    } else if (decoded != segments_[i].literal) {
      return std::nullopt;
    }
  }
  return captures;
}

}  // namespace tervox::fake_service
