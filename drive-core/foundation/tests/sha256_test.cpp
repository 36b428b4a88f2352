/*
 * Pins the SHA-256 wrapper to fixed digests and checks that one-shot hashing, piecewise hashing
 * and the form check agree on the same lower-case hex text. A hash object takes bytes through
 * update and gives its digest once through finish. After that, or after a move out of it, it is no
 * longer ok and finish gives nullopt.
 */
#include "tervox/foundation/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tervox {
namespace {

constexpr std::string_view kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The two-block message of the standard's examples.
constexpr std::string_view kTwoBlockMessage = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
constexpr std::string_view kTwoBlockDigest = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";

TEST(Sha256, KnownDigestsInOneGoAndInPieces) {
  struct Case {
    std::string_view message;
    std::string_view digest;
  };
  for (const Case& c : {Case{"", kEmptyDigest}, Case{"abc", kAbcDigest}, Case{kTwoBlockMessage, kTwoBlockDigest}}) {
    EXPECT_EQ(sha256_hex(c.message), c.digest) << c.message;
    // Fed one byte at a time and split at every point: pieces never change it.
    for (std::size_t split = 0; split <= c.message.size(); ++split) {
      // Each split needs an object of its own, since finish ends the digest.
      Sha256 hash;
      ASSERT_TRUE(hash.ok());
      // For "abc" split at 2 the updates are "ab" and then "c"; at split 0 the first update is
      // empty and must change nothing.
      hash.update(c.message.substr(0, split));
      for (const char ch : c.message.substr(split)) hash.update(&ch, 1);
      EXPECT_EQ(hash.finish(), std::optional<std::string>(c.digest)) << c.message << " split at " << split;
    }
  }
}

TEST(Sha256, FinishEndsTheDigestAndAMoveTakesIt) {
  Sha256 hash;
  hash.update(std::string_view("ab"));
  // The bytes fed so far must travel with the move: "ab" here and "c" below give the digest of
  // "abc".
  Sha256 moved = std::move(hash);
  EXPECT_FALSE(hash.ok());
  EXPECT_EQ(hash.finish(), std::nullopt);
  moved.update(std::string_view("c"));
  EXPECT_EQ(moved.finish(), std::optional<std::string>(kAbcDigest));
  EXPECT_FALSE(moved.ok());
  EXPECT_EQ(moved.finish(), std::nullopt);
}

TEST(Sha256, DigestFormIsSixtyFourLowerCaseHexDigits) {
  EXPECT_TRUE(is_sha256_hex(kAbcDigest));
  EXPECT_TRUE(is_sha256_hex(sha256_hex("x")));
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  // Still 64 characters long, so only a look at the digits themselves can refuse it.
  const std::string not_hex = "g" + std::string(kAbcDigest.substr(1));
  const std::string too_long = std::string(kAbcDigest) + "0";
  for (const std::string_view text : {std::string_view(""), kAbcDigest.substr(1), std::string_view(upper),
                                      std::string_view(not_hex), std::string_view(too_long)}) {
    EXPECT_FALSE(is_sha256_hex(text)) << text;
  }
}

TEST(Sha256, BinaryBytesAreHashedAsTheyAre) {
  // The explicit length keeps the zero byte; without it the string would end after "a".
  const std::string bytes("a\0b", 3);
  EXPECT_NE(sha256_hex(bytes), sha256_hex("ab"));
  EXPECT_EQ(sha256_hex(bytes), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
}

}  // namespace
}  // namespace tervox
