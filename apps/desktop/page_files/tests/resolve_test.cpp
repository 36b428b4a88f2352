// The resolver over a small table packed here, and the table of this build.

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tervox/page_files/embedded_pages.h"
#include "tervox/page_files/packing.h"
#include "tervox/page_files/page_table.h"

namespace tervox::page_files {
namespace {

// A table of the given files, owning its streams.
class FixtureTable {
 public:
  // Works in two passes because pages_ and hash_views_ only point into the other members. Views
  // are taken once files_, streams_ and hashes_ have stopped growing; a string moved by a later
  // push_back could leave its view dangling. Sorting comes first, as the resolver needs rows in
  // key order.
  explicit FixtureTable(std::vector<PageFile> files) : files_(std::move(files)) {
    std::sort(files_.begin(), files_.end(), [](const PageFile& a, const PageFile& b) { return a.key < b.key; });
    for (const PageFile& file : files_) {
      streams_.push_back(compress_page(file.bytes).value());
      if (is_script_key(file.key)) hashes_.push_back(script_hash_source(file.bytes));
    }
    for (std::size_t i = 0; i < files_.size(); ++i) pages_.push_back({files_[i].key, streams_[i]});
    for (const std::string& hash : hashes_) hash_views_.push_back(hash);
  }
  // The result refers to this object's vectors, so the fixture must outlive every use of the
  // table.
  PageTable table() const { return {pages_, hash_views_}; }

 private:
  std::vector<PageFile> files_;
  std::vector<std::vector<unsigned char>> streams_;
  std::vector<std::string> hashes_;
  std::vector<PackedPage> pages_;
  std::vector<std::string_view> hash_views_;
};

// The fixture is built directly in the caller's variable, without a copy whose views would still
// point into the source object. The files are listed out of key order, and /i18n.js ends in CR LF
// so that the policy test covers line-end handling.
FixtureTable site() {
  return FixtureTable({{"/index.html", "<!doctype html><title>doc</title>"},
                       {"/main.js", "export const a = 1;\n"},
                       {"/i18n.js", "export const b = 2;\r\n"},
                       {"/style.css", "body { margin: 0 }"},
                       {"/about.html", "<p>about</p>"},
                       {"/guide/index.html", "<p>guide</p>"}});
}

TEST(PageResolver, AnswersEachRequestPathFromTheTable) {
  const FixtureTable fixture = site();
  struct Case {
    std::string path;
    std::string key;
  };
  // Matches no key at any length tried, so it ends at the document like any other unknown path.
  const std::string long_path = "/" + std::string(100000, 'a');
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/main.js", "/main.js"},
      {"/main.js/", "/main.js"},   // one trailing slash removed
      {"/m%61in.js", "/main.js"},  // a percent-escaped letter
      {"/%6D%61%69%6E%2E%6A%73", "/main.js"},
      {"//main.js", "/main.js"},  // empty segments left out
      {"/./main.js", "/main.js"},
      {"/style.css", "/style.css"},
      {"/about", "/about.html"},        // the path with ".html"
      {"/guide", "/guide/index.html"},  // the path with "/index.html"
      {"/guide/", "/guide/index.html"},
      {"/nothing", "/index.html"},  // neither: the document
      {"/nothing/", "/index.html"},
      {"/%2e%2e/main.js", "/index.html"},  // ".." is a segment, not a way out
      {"/..%2Fmain.js", "/index.html"},
      {"/../../etc/passwd", "/index.html"},
      {"/%2F", "/index.html"},
      {"/%ff%fe", "/index.html"},  // ill-formed UTF-8
      {"/%zz", "/index.html"},     // a "%" without two hex digits stays
      {long_path, "/index.html"},
  };
  for (const Case& c : cases) {
    auto page = resolve_page(fixture.table(), c.path);
    // The path is cut to 40 characters in messages because one case is 100001 characters long.
    ASSERT_TRUE(page.has_value()) << c.path.substr(0, 40);
    EXPECT_EQ(page->key, c.key) << c.path.substr(0, 40);
  }
}

// Checks the keys themselves, which the table test cannot show: there every unmatched path ends as
// /index.html, whatever key was formed.
TEST(PageResolver, FormsKeysFromDecodedSegments) {
  EXPECT_EQ(page_key("/m%61in.js/"), "/main.js");
  EXPECT_EQ(page_key("/a//b/./c"), "/a/b/c");
  EXPECT_EQ(page_key("/%2e%2e/x"), "/../x");
  EXPECT_EQ(page_key("/%ff"), "/\xEF\xBF\xBD");  // U+FFFD
  EXPECT_EQ(page_key("/%"), "/%");
  // One slash goes as the trailing one and the other as the leading one; no segment remains, so
  // the document key is used.
  EXPECT_EQ(page_key("//"), "/index.html");
}

TEST(PageResolver, GivesBodyContentTypeAndPolicyByKind) {
  const FixtureTable fixture = site();
  auto document = resolve_page(fixture.table(), "/");
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->body, "<!doctype html><title>doc</title>");
  EXPECT_EQ(document->content_type, "text/html");
  ASSERT_TRUE(document->content_security_policy.has_value());
  // Hashes come in key order, so /i18n.js precedes /main.js although the fixture lists it later.
  // Its expected hash is taken over the LF text while the file holds CR LF.
  EXPECT_EQ(*document->content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' " +
                script_hash_source("export const b = 2;\n") + " " + script_hash_source("export const a = 1;\n"));

  auto script = resolve_page(fixture.table(), "/main.js/");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->body, "export const a = 1;\n");
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_FALSE(script->content_security_policy.has_value());

  auto style = resolve_page(fixture.table(), "/style.css");
  ASSERT_TRUE(style.has_value());
  EXPECT_EQ(style->content_type, "text/css");
  EXPECT_FALSE(style->content_security_policy.has_value());

  // An unknown path is answered with the document and its policy.
  auto fallback = resolve_page(fixture.table(), "/nothing");
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->content_security_policy, document->content_security_policy);
}

TEST(PageResolver, FailsWithoutDocumentOrOnABrokenStream) {
  const FixtureTable scripts_only(std::vector<PageFile>{{"/main.js", "1"}});
  EXPECT_EQ(resolve_page(scripts_only.table(), "/nothing").error(), PageError::NotFound);
  // An exact match needs no document in the table, since the document is only the last candidate.
  EXPECT_TRUE(resolve_page(scripts_only.table(), "/main.js").has_value());

  const unsigned char garbage[] = {0xff, 0x00, 0x12, 0x34};
  auto valid = compress_page("<p>x</p>").value();
  // With the last byte gone the decoder still asks for input after consuming everything, so the
  // result is not a success.
  auto truncated = std::vector<unsigned char>(valid.begin(), valid.end() - 1);
  auto trailing = valid;
  // Here the decoder itself succeeds but leaves one byte unread; only the check on the remaining
  // input refuses the stream.
  trailing.push_back(0);
  for (std::span<const unsigned char> stream :
       {std::span<const unsigned char>(garbage), std::span<const unsigned char>(truncated),
        std::span<const unsigned char>(trailing)}) {
    // The row sits under the document key so that "/" finds it at once and the error can only come
    // from unpacking.
    const PackedPage pages[] = {{"/index.html", stream}};
    EXPECT_EQ(resolve_page(PageTable{pages, {}}, "/").error(), PageError::Corrupt);
  }
}

TEST(EmbeddedPages, HoldEveryPageFileDecodableWithItsScriptHashes) {
  const PageTable& table = embedded_pages();
  // Also keeps the loop below from passing without having checked a single page.
  ASSERT_FALSE(table.pages.empty());
  // This order is the precondition of the resolver's binary search; out of order, a page could be
  // present and still not be found.
  ASSERT_TRUE(std::is_sorted(table.pages.begin(), table.pages.end(),
                             [](const PackedPage& a, const PackedPage& b) { return a.key < b.key; }));

  std::vector<std::string> expected_hashes;
  bool has_document = false;
  for (const PackedPage& page : table.pages) {
    // The stream header announces a 22-bit window (see packing_test).
    ASSERT_FALSE(page.brotli.empty());
    // The flag in bit 0 gives 1 and the value 5 in the next three bits gives 10, together 11 or
    // 0x0B. The mask drops the upper four bits, which are not part of the window size.
    EXPECT_EQ(page.brotli[0] & 0x0F, 0x0B) << page.key;
    // Using the key as a request path also requires it to be in normal form: page_key must return
    // it unchanged, so a key with an escape such as "%41" or an empty segment would not come back
    // as itself.
    auto served = resolve_page(table, page.key);
    ASSERT_TRUE(served.has_value()) << page.key;
    EXPECT_EQ(served->key, page.key);
    if (page.key == kDocumentKey) has_document = true;
    // Recomputed from the unpacked body, so a hash that no longer belongs to the embedded script
    // is noticed.
    if (is_script_key(page.key)) expected_hashes.push_back(script_hash_source(served->body));
  }
  EXPECT_TRUE(has_document);

  // The search below only proves that each expected hash is present; equal counts rule out extra
  // entries in the table.
  ASSERT_EQ(table.script_hashes.size(), expected_hashes.size());
  const std::string policy = content_security_policy(table);
  for (const std::string& hash : expected_hashes) {
    EXPECT_NE(policy.find(" " + hash), std::string::npos) << hash;
  }
  auto document = resolve_page(table, "/");
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->content_security_policy, policy);
}

}  // namespace
}  // namespace tervox::page_files
