#pragma once
// Packing the page files at build time: the brotli stream of each file, the
// hash source of each script for the content security policy, and the C++
// source of the table (see page_table.h) that the program is built with.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tervox::page_files {

// Window of every packed stream, in bits (a 4 MiB window: a page file is
// always within one window).
inline constexpr int kBrotliWindowBits = 22;

// One brotli stream of `bytes` at the highest quality with a 22-bit window.
[[nodiscard]] std::expected<std::vector<unsigned char>, std::string> compress_page(std::string_view bytes);

// The hash source of a script: "'sha256-" + the standard base64 (padded) of
// the SHA-256 of `script` with every CR LF pair replaced by LF + "'". A file
// saved with Windows line ends and the same file with LF give one source.
std::string script_hash_source(std::string_view script);

// Whether a key names a script file (its extension is ".js").
bool is_script_key(std::string_view key);

struct PageFile {
  std::string key;    // "/" + the file's name
  std::string bytes;  // as read from the page folder
};

// The C++ source of the table: `files` compressed, sorted by key, with the
// hash sources of the scripts, defining page_files::embedded_pages().
// Fails on a repeated key or a failed compression.
[[nodiscard]] std::expected<std::string, std::string> table_source(std::vector<PageFile> files);

}  // namespace tervox::page_files
