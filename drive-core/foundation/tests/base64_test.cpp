/*
 * Pins down the base64 functions in both forms, standard with padding and URL-safe without. Known
 * pairs fix the alphabets, round trips tie the size functions to the real output, and a table of
 * refused texts requires that the decoder accept only the canonical spelling of some bytes. The
 * last test covers decoding into a caller's buffer, where a failure must leave zeros behind.
 */
#include "tervox/foundation/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tervox {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Gives bytes that depend on their position, beginning 89, 240, 135. The factor is odd, so no
// value repeats within 256 bytes, and a swapped or dropped byte shows in the comparison.
Bytes pattern(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>((i * 151 + 89) & 0xff);
  return out;
}

TEST(Base64, KnownEncodingsInBothForms) {
  // RFC 4648 section 10, plus bytes that use the two alphabet-specific
  // characters.
  const struct {
    Bytes bytes;
    std::string standard;
    // The same six-bit groups in the other alphabet, without padding. The bytes fb ff split into
    // 62, 63 and 60, which is "+/8=" in the standard form and "-_8" here.
    std::string url_safe;
  } cases[] = {
      {bytes_of(""), "", ""},
      {bytes_of("f"), "Zg==", "Zg"},
      {bytes_of("fo"), "Zm8=", "Zm8"},
      {bytes_of("foo"), "Zm9v", "Zm9v"},
      {bytes_of("foob"), "Zm9vYg==", "Zm9vYg"},
      {bytes_of("fooba"), "Zm9vYmE=", "Zm9vYmE"},
      {bytes_of("foobar"), "Zm9vYmFy", "Zm9vYmFy"},
      {Bytes{0xfb, 0xff}, "+/8=", "-_8"},
      {Bytes{0xff, 0xef, 0xbe}, "/+++", "_---"},
      {Bytes{0x00, 0x00, 0x00, 0x00}, "AAAAAA==", "AAAAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64_encode(c.bytes, Base64Form::Standard), c.standard);
    EXPECT_EQ(base64_encode(c.bytes, Base64Form::UrlSafe), c.url_safe);
    EXPECT_EQ(base64_decode(c.standard, Base64Form::Standard), c.bytes);
    EXPECT_EQ(base64_decode(c.url_safe, Base64Form::UrlSafe), c.bytes);
  }
}

TEST(Base64, EveryLengthRoundTripsWithTheRightSizes) {
  // Covers the remainders 0, 1 and 2 of a division by three many times over, and so the different
  // endings a text can have.
  for (std::size_t size = 0; size <= 70; ++size) {
    SCOPED_TRACE(size);
    const Bytes bytes = pattern(size);
    for (Base64Form form : {Base64Form::Standard, Base64Form::UrlSafe}) {
      const std::string text = base64_encode(bytes, form);
      EXPECT_EQ(text.size(), base64_encoded_size(size, form));
      // The decoded size is worked out from the text, so it has to allow for padding in the
      // standard form and for its absence in the other.
      EXPECT_EQ(base64_decoded_size(text, form), size);
      EXPECT_EQ(base64_decode(text, form), bytes);
    }
  }
  // The envelope fields' sizes.
  EXPECT_EQ(base64_encoded_size(12, Base64Form::UrlSafe), 16u);
  // 16 bytes are 128 bits, so 22 characters of six bits, the last one partly unused.
  EXPECT_EQ(base64_encoded_size(16, Base64Form::UrlSafe), 22u);
  EXPECT_EQ(base64_encoded_size(32, Base64Form::UrlSafe), 43u);
  // 48 divides by three, so there is no partial group: 16 groups of four characters.
  EXPECT_EQ(base64_encoded_size(48, Base64Form::UrlSafe), 64u);
  // The 22 characters of the URL-safe form plus two of padding.
  EXPECT_EQ(base64_encoded_size(16, Base64Form::Standard), 24u);
}

// If several texts decoded to the same bytes, comparing texts would not be comparing values. "Zg"
// is the letter f; "Zh" differs only in the last four bits, which belong to no byte, so it must be
// refused and not rounded down to f.
TEST(Base64, NonCanonicalTextsAreRefused) {
  const struct {
    Base64Form form;
    // A std::string, so that the NUL case can carry its zero byte by giving an explicit length.
    std::string text;
    const char* why;
  } cases[] = {
      {Base64Form::UrlSafe, "Zg==", "padding"},
      {Base64Form::UrlSafe, "Zm8=", "padding"},
      {Base64Form::UrlSafe, "Zg=", "padding"},
      {Base64Form::UrlSafe, "+/8", "standard alphabet"},
      {Base64Form::UrlSafe, "ab/c", "standard alphabet"},
      {Base64Form::UrlSafe, "Z", "impossible length"},
      {Base64Form::UrlSafe, "Zm9vY", "impossible length"},
      {Base64Form::UrlSafe, "Zh", "unused bits set"},
      {Base64Form::UrlSafe, "Zm9", "unused bits set"},
      {Base64Form::UrlSafe, " Zg", "white space"},
      {Base64Form::UrlSafe, "Zm9v\n", "white space"},
      {Base64Form::UrlSafe, std::string("Zm\0v", 4), "NUL"},
      {Base64Form::UrlSafe, "Zm9v\xc3\xa9", "non-ASCII"},
      {Base64Form::Standard, "Zg", "missing padding"},
      {Base64Form::Standard, "Zm8", "missing padding"},
      {Base64Form::Standard, "Zg=", "short padding"},
      {Base64Form::Standard, "Zg===", "long padding"},
      {Base64Form::Standard, "Z===", "three pad characters"},
      {Base64Form::Standard, "====", "only padding"},
      {Base64Form::Standard, "Zg=a", "padding inside"},
      {Base64Form::Standard, "Zg==Zg==", "padding inside"},
      {Base64Form::Standard, "=Zg=", "padding first"},
      {Base64Form::Standard, "Zh==", "unused bits set"},
      {Base64Form::Standard, "Zm9=", "unused bits set"},
      {Base64Form::Standard, "-_8=", "URL-safe alphabet"},
      {Base64Form::Standard, "Zm9v\r\n", "white space"},
      {Base64Form::Standard, "Zm 9v", "white space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.why) + ": " + c.text);
    // A refusal is nullopt, which differs from the empty bytes that an empty text decodes to.
    EXPECT_EQ(base64_decode(c.text, c.form), std::nullopt);
  }
}

TEST(Base64, DecodingIntoABufferNeedsTheExactSizeAndClearsItOnFailure) {
  // The buffers start filled with 9, so zeros found after a failure were written by the call.
  unsigned char out[3] = {9, 9, 9};
  EXPECT_TRUE(base64_decode_into("Zm9v", out, Base64Form::UrlSafe));
  EXPECT_EQ(Bytes(out, out + 3), bytes_of("foo"));

  unsigned char small[2] = {9, 9};
  // The text itself is valid but holds three bytes, so a buffer of two is refused and not filled
  // with a part.
  EXPECT_FALSE(base64_decode_into("Zm9v", small, Base64Form::UrlSafe));
  EXPECT_EQ(Bytes(small, small + 2), Bytes(2, 0));

  unsigned char partial[3] = {9, 9, 9};
  EXPECT_FALSE(base64_decode_into("Zm9*", partial, Base64Form::UrlSafe)) << "bad last character";
  EXPECT_EQ(Bytes(partial, partial + 3), Bytes(3, 0)) << "bytes decoded before the failure are cleared";
}

}  // namespace
}  // namespace tervox
