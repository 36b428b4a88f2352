#pragma once
// The page files packed into the program and how a request of the web view
// is answered from them.
//
// A table holds one entry per file: its key (the file's path below the page
// folder with a leading "/", e.g. "/main.js") and its bytes as one brotli
// stream (RFC 7932, 22-bit window), sorted by key in byte order. Beside the
// entries it keeps the hash source of every script file, computed when the
// table was packed (see packing.h). Nothing is ever decompressed ahead of a
// request and nothing decompressed is kept.
//
//   auto page = resolve_page(embedded_pages(), "/m%61in.js/");
//   page->key;           // "/main.js"
//   page->content_type;  // "text/javascript"
//
// Every function here is pure: no file system, no clock, no global state.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tervox::page_files {

struct PackedPage {
  std::string_view key;
  std::span<const unsigned char> brotli;
};

struct PageTable {
  // Sorted by key, keys unique.
  std::span<const PackedPage> pages;
  // One "'sha256-<base64>'" source per script file, in key order.
  std::span<const std::string_view> script_hashes;
};

// The policy every HTML response carries before the script hashes are added.
inline constexpr std::string_view kBasePolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'";
// What an empty path or a path that names no file is answered with.
inline constexpr std::string_view kDocumentKey = "/index.html";

// One answer of the page scheme.
struct ServedPage {
  std::string key;           // the entry that was served
  std::string body;          // its decompressed bytes
  std::string content_type;  // by the key's extension
  // Present for an HTML document: kBasePolicy with the script-src directive.
  std::optional<std::string> content_security_policy;

  bool operator==(const ServedPage&) const = default;
};

enum class PageError {
  NotFound,  // neither the path nor any fallback is in the table
  Corrupt,   // the entry's stream does not decompress (a broken build)
};

// The key a request path names, before any fallback: one trailing "/"
// removed, percent-escapes decoded (ill-formed UTF-8 then replaced by
// U+FFFD), one leading "/" removed, empty and "." segments left out, what
// remains joined by "/" after a leading "/"; nothing left names the
// document. ".." is an ordinary segment: keys are looked up in the table,
// never on a disk, so no path reaches anything but a packed file.
std::string page_key(std::string_view request_path);

// Answers `request_path`: the key of page_key, else that key with ".html",
// else with "/index.html", else the document itself. NotFound only when the
// table has none of them.
[[nodiscard]] std::expected<ServedPage, PageError> resolve_page(const PageTable& table, std::string_view request_path);

// kBasePolicy followed by "; script-src 'self'" and every script hash of the
// table, separated by blanks.
std::string content_security_policy(const PageTable& table);

// "text/html", "text/javascript", "text/css" and a few more by the key's
// extension (case-sensitive); "application/octet-stream" for any other.
std::string_view content_type_of(std::string_view key);

}  // namespace tervox::page_files
