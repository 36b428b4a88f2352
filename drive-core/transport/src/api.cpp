/*
 * Turns raw HTTP replies into plain values: the head of a reply (status, URL, content type,
 * request id) and its body as JSON. Header text is kept only if it is printable ASCII or tab, and
 * is cut to a fixed length. The URL loses its query, fragment and credentials before it is written
 * out, and a parse failure is reduced to a short text.
 */
#include "tervox/transport/api.h"

#include <algorithm>
#include <cctype>

namespace tervox::transport {
namespace {

constexpr std::size_t kContentTypeLimit = 120;
constexpr std::size_t kRequestIdLimit = 100;

bool is_visible_or_tab(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return (c >= 32 && c <= 126) || c == 9; });
}

std::optional<std::string> request_id_from(const http::HttpResponse& reply) {
  // The first header with a printable value wins, even if the filter below then leaves nothing of
  // it, which gives an empty id and not nullopt.
  for (std::string_view name : {"x-request-id", "x-correlation-id"}) {
    const auto value = reply.header(name);
    if (!value || !is_visible_or_tab(*value)) continue;
    std::string id;
    for (unsigned char c : *value) {
      // The limit counts kept characters, not those read: "req 1/2" becomes "req12".
      if (id.size() == kRequestIdLimit) break;
      if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.') id.push_back(static_cast<char>(c));
    }
    return id;
  }
  return std::nullopt;
}

}  // namespace

ApiReplyHead read_api_reply_head(const http::HttpResponse& reply) {
  ApiReplyHead head;
  head.status = reply.status();
  url::Url answered = reply.url();
  answered.strip_query_fragment_credentials();
  head.url = answered.serialize();
  const auto content_type = reply.header("Content-Type");
  // A missing or unprintable value gives "unknown", while an empty one passes the check and stays
  // empty.
  head.content_type = content_type && is_visible_or_tab(*content_type)
                          ? std::string(content_type->substr(0, kContentTypeLimit))
                          : std::string("unknown");
  head.request_id = request_id_from(reply);
  return head;
}

std::expected<nlohmann::json, std::string> decode_json_value(std::string_view body) {
  try {
    return nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string_view what = e.what();
    if (const auto end = what.find("] "); what.starts_with("[json.") && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    // The library quotes the bytes it read last ("; last read: '...'"), which
    // are the reply's; the failure keeps only where and what went wrong.
    constexpr std::string_view kLastRead = "; last read: '";
    constexpr std::string_view kExpected = "'; expected ";
    if (const auto quoted = what.find(kLastRead); quoted != std::string_view::npos) {
      // Searching from the back lets the last marker win over a copy of it inside the quoted
      // bytes.
      const auto expected = what.rfind(kExpected);
      std::string text(what.substr(0, quoted));
      if (expected != std::string_view::npos && expected >= quoted + kLastRead.size()) {
        // The + 1 skips the closing quote, so "; last read: 'x'; expected ']'" shrinks to ";
        // expected ']'".
        text += what.substr(expected + 1);
      }
      return std::unexpected(std::move(text));
    }
    return std::unexpected(std::string(what));
  }
}

}  // namespace tervox::transport
