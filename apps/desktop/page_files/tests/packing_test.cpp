// Packing: the brotli stream of a page file and the hash source of a script.

#include "tervox/page_files/packing.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <string>

namespace tervox::page_files {
namespace {

TEST(ScriptHash, IsTheBase64Sha256OfTheTextWithLfLineEnds) {
  // SHA-256 of the empty text, standard base64 with padding.
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  const std::string lf = "import { tr } from './i18n.js';\nconsole.log(tr('x'));\n";
  const std::string crlf = "import { tr } from './i18n.js';\r\nconsole.log(tr('x'));\r\n";
  EXPECT_EQ(script_hash_source(crlf), script_hash_source(lf));
  // Only CR LF pairs change: a lone CR is part of the text.
  EXPECT_NE(script_hash_source("a\rb"), script_hash_source("a\nb"));
  EXPECT_NE(script_hash_source("a\r\r\nb"), script_hash_source("a\nb"));
}

TEST(PageStream, DecompressesToTheFileWithA22BitWindow) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "<div class=\"row\">Строка " + std::to_string(i) + "</div>\n";
  auto stream = compress_page(text);
  ASSERT_TRUE(stream.has_value());
  EXPECT_LT(stream->size(), text.size() / 4);
  // Header of a 22-bit window: WBITS flag set, then 22 - 17 = 5 in three bits.
  EXPECT_EQ((*stream)[0] & 0x0F, 0x0B);

  std::string out(text.size(), '\0');
  std::size_t out_size = out.size();
  ASSERT_EQ(
      BrotliDecoderDecompress(stream->size(), stream->data(), &out_size, reinterpret_cast<std::uint8_t*>(out.data())),
      BROTLI_DECODER_RESULT_SUCCESS);
  EXPECT_EQ(out_size, text.size());
  EXPECT_EQ(out, text);
}

TEST(TableSource, RefusesARepeatedKey) {
  auto source = table_source({{"/main.js", "1"}, {"/index.html", "2"}, {"/main.js", "3"}});
  ASSERT_FALSE(source.has_value());
  EXPECT_EQ(source.error(), "page file /main.js is given twice");
  EXPECT_TRUE(table_source({{"/main.js", "1"}, {"/index.html", "2"}}).has_value());
}

}  // namespace
}  // namespace tervox::page_files
