/*
 * Answers a request path from a table of Brotli-packed pages. page_key reduces the path to a key,
 * resolve_page tries that key and its fallbacks in the table, and the page found is unpacked and
 * given a content type and, for HTML, a security policy. The table is only read and nothing is
 * cached, so each request unpacks its page again. Its rows must be sorted by key, as the binary
 * search in find_page depends on it.
 */
#include <brotli/decode.h>

#include <algorithm>
#include <vector>

#include "tervox/foundation/unicode.h"
#include "tervox/page_files/page_table.h"

namespace tervox::page_files {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two more characters, so a "%" among the last two stays literal. Decoded
    // bytes are not scanned again: "%2561" gives "%61", not "a".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// lower_bound stops at the first key not less than the wanted one, which may be a different key,
// hence the equality test. The pointer refers to the table's own rows and lives no longer than
// they do.
const PackedPage* find_page(const PageTable& table, std::string_view key) {
  auto it = std::lower_bound(table.pages.begin(), table.pages.end(), key,
                             [](const PackedPage& page, std::string_view k) { return page.key < k; });
  if (it == table.pages.end() || it->key != key) return nullptr;
  return &*it;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::expected<std::string, PageError> decompress(std::span<const unsigned char> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  // A decoder that cannot be created is reported as Corrupt too, so that error does not always
  // mean bad data.
  if (state == nullptr) return std::unexpected(PageError::Corrupt);
  std::string out;
  std::vector<unsigned char> buffer(64 * 1024);
  std::size_t available_in = stream.size();
  const unsigned char* next_in = stream.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // All input is handed over at the start, so the only reason to go round again is a full buffer.
  // A request for more input means the stream was cut short; it ends the loop and fails below. A
  // page of 200000 bytes needs at least four rounds of 65536.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = buffer.size();
    unsigned char* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // A stream that ends early or carries bytes after its end is not ours.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::unexpected(PageError::Corrupt);
  return out;
}

}  // namespace

// Decoding comes before splitting, so an escaped slash separates segments: "/a%2Fb" gives "/a/b".
// UTF-8 repair must follow decoding, since escapes can produce ill-formed bytes. A ".." segment is
// kept as plain text and never climbs; it simply has to match a key.
std::string page_key(std::string_view request_path) {
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = utf8_lossy(percent_decode(request_path));
  std::string_view rest = path;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string key;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    // Without a further slash the count is npos, and substr then takes the whole remainder as the
    // last segment.
    const std::string_view segment = rest.substr(0, slash);
    if (!segment.empty() && segment != ".") {
      key.push_back('/');
      key.append(segment);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (key.empty()) return std::string(kDocumentKey);
  return key;
}

// The first match wins: with both "/guide.html" and "/guide/index.html" in the table, "/guide"
// gets the former. NotFound therefore means that the document itself is absent. A page that does
// not unpack fails the request without trying the next candidate.
std::expected<ServedPage, PageError> resolve_page(const PageTable& table, std::string_view request_path) {
  const std::string key = page_key(request_path);
  const PackedPage* page = find_page(table, key);
  if (page == nullptr) page = find_page(table, key + ".html");
  if (page == nullptr) page = find_page(table, key + "/index.html");
  if (page == nullptr) page = find_page(table, kDocumentKey);
  if (page == nullptr) return std::unexpected(PageError::NotFound);

  auto body = decompress(page->brotli);
  if (!body) return std::unexpected(body.error());
  ServedPage served;
  served.key = std::string(page->key);
  served.body = std::move(*body);
  served.content_type = std::string(content_type_of(page->key));
  // The test uses the key that was found, not the requested path, so the document served for an
  // unknown path carries the policy as well.
  if (ends_with(page->key, ".html")) served.content_security_policy = content_security_policy(table);
  return served;
}

// Hash sources follow 'self' in table order. The base policy must not end in a semicolon, because
// the separator is added here.
std::string content_security_policy(const PageTable& table) {
  std::string policy(kBasePolicy);
  policy += "; script-src 'self'";
  for (std::string_view source : table.script_hashes) {
    policy.push_back(' ');
    policy.append(source);
  }
  return policy;
}

// Matching is case-sensitive, so "/a.PNG" is served as application/octet-stream.
std::string_view content_type_of(std::string_view key) {
  struct Kind {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html"}, {".js", "text/javascript"},    {".css", "text/css"},     {".svg", "image/svg+xml"},
      {".png", "image/png"},  {".json", "application/json"}, {".woff2", "font/woff2"},
  };
  for (const Kind& kind : kKinds) {
    if (ends_with(key, kind.extension)) return kind.content_type;
  }
  return "application/octet-stream";
}

}  // namespace tervox::page_files
