#pragma once
// URLs of the schemes http and https, parsed and written as the WHATWG URL
// Standard does for special schemes:
//
//   - leading and trailing C0 controls and spaces are stripped, tabs and line
//     breaks anywhere are removed;
//   - the scheme is lower-cased; "\" counts as "/"; any run of slashes after
//     "scheme:" introduces the authority;
//   - user info is split at the last "@" of the authority, user name and
//     password at the first ":", both percent-encoded with the user-info set;
//   - the host is percent-decoded, lower-cased and checked for forbidden code
//     points; a host that ends in a number is an IPv4 address (decimal, octal
//     "0..." and hexadecimal "0x..." parts, 1 to 4 of them) written in dotted
//     decimal; "[...]" is an IPv6 address written compressed in lower case;
//   - the port is decimal (at most 65535) and dropped when it is the scheme's
//     default;
//   - the path has its "." and ".." segments (also written "%2e") removed and
//     is never empty ("/");
//   - query and fragment are kept as given (percent-encoded by their sets); an
//     empty query or fragment ("?" or "#" alone) is present, not absent.
//
// Hosts holding non-ASCII characters are refused: the client never needs
// international domain names, and refusing them is safer than a partial
// IDNA mapping. Other schemes are refused as well.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tervox::url {

struct UrlError {
  std::string message;
  std::string text() const { return message; }
};

struct Url {
  std::string scheme;                   // "http" or "https"
  std::string username;                 // percent-encoded; empty when none
  std::string password;                 // percent-encoded; empty when none
  std::string host;                     // serialised host: domain, dotted IPv4 or "[ipv6]"
  std::optional<std::uint16_t> port;    // absent for the scheme's default port
  std::string path;                     // starts with "/"
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // The URL as the standard serialises it.
  std::string serialize() const;
  // Removes the query, the fragment, the user name and the password.
  void strip_query_fragment_credentials();
  // The port in effect: the explicit one or the scheme's default.
  std::uint16_t effective_port() const;

  friend bool operator==(const Url&, const Url&) = default;
};

[[nodiscard]] std::expected<Url, UrlError> parse(std::string_view input);

// The IPv4 address of an IPv4 literal (dotted, or in the shorter forms the
// standard accepts), as a number; none when `text` is no IPv4 literal.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
// The eight pieces of an IPv6 literal without brackets; none when invalid.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text);

// Percent-encodes `value` so that it is one path segment: every byte except
// ASCII letters, digits and "-", ".", "_", "~" is written as "%XX" (so "/",
// "\\", "?", "#" and "%" are all encoded). Values that would still name another
// resource after decoding ("", "." and "..") are refused.
[[nodiscard]] std::expected<std::string, UrlError> encode_path_segment(std::string_view value);

// application/x-www-form-urlencoded serialisation of name/value pairs.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tervox::url
