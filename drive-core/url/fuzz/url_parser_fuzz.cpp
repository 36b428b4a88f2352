// Fuzz target of the URL parser and the path-segment encoder. The whole
// input is one URL text (and one segment value). Promises checked:
//   - a parsed URL has the scheme http or https, a path that starts with
//     "/", no port equal to the scheme's default, and a host that is a
//     domain, a dotted IPv4 address that reads as one, or "[...]" around an
//     IPv6 address that reads as one;
//   - its serialisation parses again to the same URL and serialises to the
//     same text (parsing what we write gives back what we read);
//   - the serialisation holds no control character, blank or non-ASCII
//     byte, so it is safe in a request line and a header;
//   - without query, fragment and credentials it still round-trips;
//   - an encoded path segment holds only unreserved characters and "%XX",
//     and decodes back to the value.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tervox/testing/fuzz_support.h"
#include "tervox/url/url.h"

namespace {

using tervox::fuzz::broken;
namespace url = tervox::url;

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // the encoder writes upper-case digits only
}

bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The standard's test: the last label (one empty label at the end left out)
// is decimal digits, or "0x" and hexadecimal digits.
bool ends_in_a_number(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  const std::string_view last = host.substr(host.rfind('.') == std::string_view::npos ? 0 : host.rfind('.') + 1);
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) return true;
  return (last.starts_with("0x") || last.starts_with("0X")) &&
         std::all_of(last.begin() + 2, last.end(), [](unsigned char c) { return is_hex(c); });
}

void check_round_trip(const url::Url& parsed, std::string_view what) {
  const std::string text = parsed.serialize();
  for (const unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) broken("a serialised URL holds an unsafe byte", text);
  }
  auto again = url::parse(text);
  if (!again) broken("a serialised URL does not parse", std::string(what) + ": " + text);
  if (!(*again == parsed)) broken("a serialised URL parses to another URL", text);
  if (again->serialize() != text) broken("a serialised URL serialises differently", text);
}

void check_url(const url::Url& u) {
  if (u.scheme != "http" && u.scheme != "https") broken("a URL of another scheme", u.scheme);
  if (!u.path.starts_with('/')) broken("a path without its leading slash", u.path);
  const std::uint16_t fallback = u.scheme == "https" ? 443 : 80;
  if (u.port && *u.port == fallback) broken("the default port kept", u.serialize());
  if (u.effective_port() != u.port.value_or(fallback)) broken("the effective port is wrong", u.serialize());
  if (u.host.empty()) broken("a URL without a host", u.serialize());
  if (u.host.front() == '[') {
    if (u.host.back() != ']' || !url::parse_ipv6(std::string_view(u.host).substr(1, u.host.size() - 2)))
      broken("a bracketed host that is no IPv6 address", u.host);
  } else if (ends_in_a_number(u.host) && !url::parse_ipv4(u.host)) {
    broken("a host ending in a number that is no IPv4 address", u.host);
  }
  check_round_trip(u, "parsed");
  url::Url bare = u;
  bare.strip_query_fragment_credentials();
  if (bare.query || bare.fragment || !bare.username.empty() || !bare.password.empty())
    broken("stripping kept a part", bare.serialize());
  check_round_trip(bare, "stripped");
}

void check_segment(std::string_view value) {
  auto encoded = url::encode_path_segment(value);
  if (!encoded) {
    if (value != "" && value != "." && value != "..") broken("a segment refused", value);
    return;
  }
  std::string decoded;
  for (std::size_t i = 0; i < encoded->size(); ++i) {
    const char c = (*encoded)[i];
    if (c == '%') {
      if (i + 2 >= encoded->size()) broken("a cut escape", *encoded);
      const int hi = hex_value((*encoded)[i + 1]), lo = hex_value((*encoded)[i + 2]);
      if (hi < 0 || lo < 0) broken("an escape that is no upper-case hex pair", *encoded);
      decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (is_unreserved(static_cast<unsigned char>(c))) {
      decoded += c;
    } else {
      broken("a reserved character left in a segment", *encoded);
    }
  }
  if (decoded != value) broken("a segment decodes to another value", *encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tervox::fuzz::as_text(data, size);
  if (auto parsed = url::parse(text)) {
    check_url(*parsed);
  } else if (parsed.error().text().empty()) {
    broken("a refusal without a text");
  }
  check_segment(text);
  // Both readers of literals must answer without fault, whatever the text.
  if (auto v4 = url::parse_ipv4(text)) {
    const std::string dotted = std::to_string(*v4 >> 24) + "." + std::to_string(*v4 >> 16 & 255) + "." +
                               std::to_string(*v4 >> 8 & 255) + "." + std::to_string(*v4 & 255);
    if (url::parse_ipv4(dotted) != v4) broken("a dotted IPv4 address reads differently", dotted);
  }
  if (auto v6 = url::parse_ipv6(text)) {
    std::string full;
    for (std::size_t i = 0; i < v6->size(); ++i) {
      char piece[8];
      std::snprintf(piece, sizeof piece, "%s%x", i == 0 ? "" : ":", (*v6)[i]);
      full += piece;
    }
    if (url::parse_ipv6(full) != v6) broken("a full IPv6 address reads differently", full);
  }
  return 0;
}
