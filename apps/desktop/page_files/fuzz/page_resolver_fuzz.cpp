// Fuzz target of the page scheme's resolver (tervox/page_files/page_table.h).
// The whole input is one request path, answered from a small table packed
// here (with and without the document). Promises checked:
//   - the key of a path starts with "/", holds no empty or "." segment and
//     no trailing "/", is valid UTF-8, and every byte of it written as
//     "%XX" gives back the same key;
//   - the answer is the first of the key, the key with ".html", with
//     "/index.html", and the document that the table holds, with its exact
//     bytes and the type of its name; an HTML answer, and only one, carries
//     the table's policy; NotFound only when the table holds none of them;
//   - an input whose length is a multiple of 8, packed as a page file, is
//     answered with exactly its bytes (what the packer writes, the resolver
//     reads back equal); packing at the highest quality costs a thousand
//     resolutions, so only those inputs are packed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/foundation/unicode.h"
#include "tervox/page_files/packing.h"
#include "tervox/page_files/page_table.h"
#include "tervox/testing/fuzz_support.h"

namespace {

namespace pages = tervox::page_files;
using tervox::fuzz::broken;

struct File {
  std::string_view key;
  std::string_view bytes;
};
constexpr File kFiles[] = {
    {"/..", "dots"},
    {"/a b/\xc3\xbc.css", "body { color: red }"},
    {"/docs.html", "<!doctype html><p>docs</p>"},
    {"/help/index.html", "<!doctype html><p>help</p>"},
    {"/index.html", "<!doctype html><script src=\"main.js\"></script>"},
    {"/main.js", "export const x = 1;\r\n"},
    {"/\xef\xbf\xbd", "replacement"},
};

// A packed table of kFiles, the document left out when `with_document` is
// false; it keeps the streams it points at.
struct Table {
  std::vector<std::vector<unsigned char>> streams;
  std::vector<pages::PackedPage> entries;
  std::vector<std::string> hash_texts;
  std::vector<std::string_view> hashes;
  pages::PageTable table;

  explicit Table(bool with_document) {
    for (const File& file : kFiles) {
      if (!with_document && file.key == pages::kDocumentKey) continue;
      auto stream = pages::compress_page(file.bytes);
      if (!stream) broken("a page does not compress", stream.error());
      streams.push_back(std::move(*stream));
      if (pages::is_script_key(file.key)) hash_texts.push_back(pages::script_hash_source(file.bytes));
    }
    std::size_t i = 0;
    for (const File& file : kFiles) {
      if (!with_document && file.key == pages::kDocumentKey) continue;
      entries.push_back({file.key, streams[i++]});
    }
    hashes.assign(hash_texts.begin(), hash_texts.end());
    table = {entries, hashes};
  }
};

const File* file_of(const Table& t, std::string_view key) {
  for (const auto& entry : t.entries) {
    if (entry.key == key) {
      for (const File& file : kFiles) {
        if (file.key == key) return &file;
      }
    }
  }
  return nullptr;
}

void check_key(std::string_view path, const std::string& key) {
  if (key.empty() || key.front() != '/') broken("a key without its leading slash", key);
  if (key.size() > 1 && key.back() == '/') broken("a key with a trailing slash", key);
  if (key.find("//") != std::string::npos) broken("a key with an empty segment", key);
  if (key == "/." || key.find("/./") != std::string::npos || key.ends_with("/.")) broken("a key with a . segment", key);
  if (!tervox::is_valid_utf8(key)) broken("a key that is not UTF-8", key);
  std::string encoded;
  for (unsigned char c : key) {
    constexpr const char* kDigits = "0123456789ABCDEF";
    encoded += '%';
    encoded += kDigits[c >> 4];
    encoded += kDigits[c & 15];
  }
  if (pages::page_key(encoded) != key) broken("an escaped key names another key", path);
}

void check_answer(const Table& t, std::string_view path, const std::string& key) {
  auto served = pages::resolve_page(t.table, path);
  const File* want = nullptr;
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string(pages::kDocumentKey)}) {
    if ((want = file_of(t, candidate)) != nullptr) break;
  }
  if (!served) {
    if (served.error() != pages::PageError::NotFound || want != nullptr) broken("a path not answered", path);
    return;
  }
  if (want == nullptr || served->key != want->key) broken("a path answered by another file", served->key);
  if (served->body != want->bytes) broken("a file answered with other bytes", served->key);
  if (served->content_type != pages::content_type_of(served->key)) broken("a file of another type", served->key);
  const bool html = served->key.ends_with(".html");
  if (html != served->content_security_policy.has_value()) broken("a policy on the wrong answer", served->key);
  if (html && *served->content_security_policy != pages::content_security_policy(t.table))
    broken("another policy than the table's", *served->content_security_policy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Table with_document(true);
  static const Table without_document(false);
  const std::string_view path = tervox::fuzz::as_text(data, size);
  const std::string key = pages::page_key(path);
  check_key(path, key);
  check_answer(with_document, path, key);
  check_answer(without_document, path, key);

  if (size % 8 != 0) return 0;
  auto stream = pages::compress_page(path);
  if (!stream) broken("a page does not compress", stream.error());
  const pages::PackedPage packed[] = {{"/data.bin", *stream}};
  auto served = pages::resolve_page(pages::PageTable{packed, {}}, "/data.bin");
  if (!served || served->body != path) broken("a packed page reads back otherwise");
  return 0;
}
