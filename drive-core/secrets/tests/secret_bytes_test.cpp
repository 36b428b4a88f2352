/*
 * Checks who holds the bytes after a copy, a move or the adoption of a vector, and that wiping
 * sets them to zero.
 */
#include "tervox/secrets/secret_bytes.h"

#include <gtest/gtest.h>

namespace tervox::secrets {
namespace {

TEST(SecretBytes, MovesLeaveNoSecondHolderAndCopiesAreIndependent) {
  SecretBytes a = SecretBytes::from_text("passphrase");
  SecretBytes copy = a;
  // Writing through the copy shows that it has a buffer of its own: only its first letter becomes
  // upper case.
  copy.data()[0] = 'P';
  EXPECT_EQ(a.text(), "passphrase");
  EXPECT_EQ(copy.text(), "Passphrase");

  SecretBytes moved = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(moved.text(), "passphrase");

  SecretBytes assigned(3);
  assigned = std::move(moved);
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(assigned.text(), "passphrase");

  std::vector<unsigned char> raw = {1, 2, 3};
  const unsigned char* buffer = raw.data();
  SecretBytes adopted(std::move(raw));
  EXPECT_EQ(adopted.data(), buffer) << "an adopted buffer is not copied";
  EXPECT_TRUE(raw.empty());  // NOLINT(bugprone-use-after-move)

  // A size alone gives that many zero bytes, so it equals a vector of four zeros.
  EXPECT_EQ(SecretBytes(4), SecretBytes(std::vector<unsigned char>(4, 0)));
  EXPECT_EQ(SecretString("abc"), std::string_view("abc"));
}

TEST(SecretBytes, WipeZeroesTheBytes) {
  unsigned char key[5] = {1, 2, 3, 4, 5};
  wipe(std::span(key));
  for (unsigned char b : key) EXPECT_EQ(b, 0);
  MasterKey k;
  for (auto& b : k.span()) b = 0xab;
  MasterKey copy = k;
  EXPECT_EQ(copy, k);
  EXPECT_NE(copy, MasterKey());
}

}  // namespace
}  // namespace tervox::secrets
