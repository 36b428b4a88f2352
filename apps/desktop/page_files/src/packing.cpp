/*
 * Turns a set of page files into the text of a C++ source that holds each one as a Brotli stream,
 * next to the hash sources of the scripts. table_source drives the work: it orders the files by
 * key, refuses a repeated key, packs each file through compress_page and collects a hash for each
 * script key. The ordering is part of the contract with the resolver, whose lookup is a binary
 * search over the emitted rows. No state is kept between calls.
 */
#include "tervox/page_files/packing.h"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "tervox/foundation/base64.h"

namespace tervox::page_files {

// The buffer starts at the encoder's upper bound for this input length, so one call is enough and
// no growth loop is needed. The bound is 0 when the length is too large to represent, which the
// empty check turns into a failure.
std::expected<std::vector<unsigned char>, std::string> compress_page(std::string_view bytes) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(bytes.size()));
  std::size_t size = out.size();
  if (out.empty() || !BrotliEncoderCompress(BROTLI_MAX_QUALITY, kBrotliWindowBits, BROTLI_MODE_TEXT, bytes.size(),
                                            reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data())) {
    return std::unexpected(std::string("brotli compression failed"));
  }
  // The encoder takes size as the capacity and leaves the number of bytes written in it; without
  // this cut the stream would carry unused bytes, which the resolver refuses.
  out.resize(size);
  return out;
}

std::string script_hash_source(std::string_view script) {
  std::string text;
  text.reserve(script.size());
  for (std::size_t i = 0; i < script.size(); ++i) {
    // Single pass: only the CR directly before an LF is dropped, so "a\r\r\nb" is hashed as
    // "a\r\nb".
    if (script[i] == '\r' && i + 1 < script.size() && script[i + 1] == '\n') continue;
    text.push_back(script[i]);
  }
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return "'sha256-" + base64_encode(digest, Base64Form::Standard) + "'";
}

// The length test comes first because the subtraction is unsigned and would wrap for a key shorter
// than three bytes.
bool is_script_key(std::string_view key) { return key.size() >= 3 && key.substr(key.size() - 3) == ".js"; }

namespace {

// A key as a C++ string literal: printable ASCII kept, anything else escaped
// in octal so that no following character can extend the escape.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\{:03o}", c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::expected<std::string, std::string> table_source(std::vector<PageFile> files) {
  // Sorting also puts equal keys side by side, so comparing neighbours finds every repeat.
  std::sort(files.begin(), files.end(), [](const PageFile& a, const PageFile& b) { return a.key < b.key; });
  for (std::size_t i = 1; i < files.size(); ++i) {
    if (files[i].key == files[i - 1].key) return std::unexpected("page file " + files[i].key + " is given twice");
  }

  std::string out =
      "// Written by tervox_pack_pages from the page folder when the program is built; not to be edited.\n"
      "#include \"tervox/page_files/embedded_pages.h\"\n\n"
      "namespace tervox::page_files {\n\nnamespace {\n\n";
  std::vector<std::string> hashes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto stream = compress_page(files[i].bytes);
    if (!stream) return std::unexpected(files[i].key + ": " + stream.error());
    out += fmt::format("// {} ({} bytes, {} packed)\nconstexpr unsigned char kStream{}[] = {{", files[i].key,
                       files[i].bytes.size(), stream->size(), i);
    for (std::size_t b = 0; b < stream->size(); ++b) {
      out += (b % 24 == 0) ? "\n    " : " ";
      out += fmt::format("{},", (*stream)[b]);
    }
    out += "\n};\n\n";
    if (is_script_key(files[i].key)) hashes.push_back(script_hash_source(files[i].bytes));
  }

  out += "constexpr PackedPage kPages[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out += fmt::format("    {{{}, kStream{}}},\n", literal(files[i].key), i);
  }
  if (files.empty()) out += "    {\"\", {}},\n";  // an array cannot be empty; spanned away below
  out += "};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
  for (const std::string& hash : hashes) out += fmt::format("    {},\n", literal(hash));
  if (hashes.empty()) out += "    \"\",\n";
  // The spans take their lengths from the real counts, not from the arrays: with no files kPages
  // has one row but its span covers zero. Doubled braces are fmt's escape for a single one.
  out += fmt::format(
      "}};\n\n}}  // namespace\n\n"
      "const PageTable& embedded_pages() {{\n"
      "  static const PageTable table{{std::span<const PackedPage>(kPages, {}),\n"
      "                               std::span<const std::string_view>(kScriptHashes, {})}};\n"
      "  return table;\n}}\n\n}}  // namespace tervox::page_files\n",
      files.size(), hashes.size());
  return out;
}

}  // namespace tervox::page_files
