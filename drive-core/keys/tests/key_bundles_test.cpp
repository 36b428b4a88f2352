/*
 * Checks the key bundle envelopes in both directions against plain OpenSSL: what the library seals
 * is opened by reference code, and what the reference code seals is opened by the library.
 * Deterministic byte patterns supply keys, salts and nonces, so an opened Master Key can be
 * compared with a freshly built copy. Refusal cases change one property of an otherwise working
 * envelope, passphrase, owner or key, and pass the result to one helper that demands the single
 * shared error. Most of these cases use recovery envelopes, since password ones cost a
 * 600000-iteration derivation.
 */
#include "tervox/keys/key_bundles.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tervox/foundation/base64.h"

namespace tervox::keys {
namespace {

using secrets::MasterKey;
using Bytes = std::vector<unsigned char>;

// Ten bytes of plain ASCII, so its written length equals its size: a password envelope comes to
// 224 + 10 = 234 bytes and a recovery envelope to 192 + 10 = 202. The expected texts below repeat
// it as a literal and must change with it.
constexpr std::string_view kOwner = "acc_7f3a9c";
constexpr std::string_view kPassphrase = "correct horse battery staple";

// Repeatable test bytes that wrap modulo 256: seed 90 gives 90, 119, 148, 177, 206, 235, then 264
// - 256 = 8. As 29 is odd, the first 256 bytes are all different, so swapped or shifted bytes show
// up in a comparison.
Bytes pattern(std::size_t size, unsigned char seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(seed + i * 29);
  return out;
}

// Equal seeds give equal keys, so tests rebuild the expected key instead of keeping it. A test
// that passes another seed makes sure the result came from its own envelope and not from one
// sealed with the default key.
MasterKey master_key(unsigned char seed = 1) {
  const Bytes b = pattern(32, seed);
  return MasterKey(std::span<const unsigned char, 32>(b.data(), 32));
}

// The default seed differs from the one of master_key, so the sealing key and the sealed key are
// never the same bytes by default. Another seed shifts each byte and gives a wrong KEK of the
// right size.
Kek kek(unsigned char seed = 5) {
  const Bytes b = pattern(32, seed);
  return Kek(std::span<const unsigned char, 32>(b.data(), 32));
}

// URL-safe base64 without padding through OpenSSL's encoder, independent of
// the codec under test.
std::string reference_b64url(const Bytes& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes at the end. For a 16-byte salt that is 4 * 6 + 1 = 25; the resize to n
  // = 24 drops the NUL and removing two '=' leaves 22 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), bytes.size());
  out.resize(n);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Maps the URL-safe alphabet back to the standard one and restores the padding, because
// EVP_DecodeBlock takes only whole groups of four characters.
Bytes reference_b64url_decode(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // The outer % 4 turns a pad of 4 into 0 when the length is already a multiple of four. A
  // 43-character recovery key gets one '=', a 22-character salt two, and a 64-character ciphertext
  // none.
  const std::size_t pad = (4 - text.size() % 4) % 4;
  text.append(pad, '=');
  Bytes out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  EXPECT_GE(n, 0);
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: 43 characters
  // padded to 44 decode to 33 bytes, less one gives the 32 of the key.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// AES-256-GCM straight through OpenSSL: ciphertext followed by the tag.
Bytes reference_seal(const Bytes& key, const Bytes& nonce, const std::string& aad, const Bytes& plaintext) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plaintext.size() + 16);
  int len = 0;
  // No nonce length is set, so GCM's default of 12 bytes applies and the nonce must have that
  // size. The key must have 32 bytes, as OpenSSL reads both through bare pointers.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  // A null output pointer marks the input as associated data: the tag covers it, but it adds
  // nothing to the output. It has to go in before the plaintext.
  EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), aad.size());
  EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), plaintext.size());
  EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The reverse of reference_seal; `sealed` must hold at least the 16 tag bytes, since both sizes
// below are computed by subtracting them. A tag mismatch gives nullopt.
std::optional<Bytes> reference_open(const Bytes& key, const Bytes& nonce, const std::string& aad, const Bytes& sealed) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(sealed.size() - 16);
  Bytes tag(sealed.end() - 16, sealed.end());
  int len = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), aad.size());
  EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), out.size());
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  // GCM releases the plaintext before the tag is compared, so this call's result decides whether
  // `out` may be used. The expected tag must be set before it.
  const int ok = EVP_DecryptFinal_ex(ctx, out.data() + len, &len);
  EVP_CIPHER_CTX_free(ctx);
  if (ok != 1) return std::nullopt;
  return out;
}

Bytes key_bytes(const MasterKey& k) { return Bytes(k.data(), k.data() + k.size()); }

// Writes the members in the library's own order but without its JSON writer, so a fault there
// cannot hide itself. Values go in unescaped: one with a quote or a backslash would change the
// structure of the text.
std::string envelope_json(const std::string& suite, const std::string& purpose, const std::string& owner,
                          const std::string& salt, const std::string& nonce, const std::string& ciphertext) {
  return R"({"suite":")" + suite + R"(","purpose":")" + purpose + R"(","owner":")" + owner + R"(","salt":")" + salt +
         R"(","nonce":")" + nonce + R"(","ciphertext":")" + ciphertext + R"("})";
}

// A password envelope sealed exactly as a valid one would be for
// `passphrase` and `salt`: its KEK derived by OpenSSL alone. A refusal of it
// can only come from the passphrase or salt rule, not from a wrong key.
std::string sealed_for(std::string_view passphrase, const Bytes& salt, const MasterKey& key) {
  Bytes kek_bytes(32);
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                              static_cast<int>(salt.size()), 600000, EVP_sha256(), 32, kek_bytes.data()),
            1);
  // seal_envelope checks neither the salt length nor where the KEK came from, which is what lets
  // this helper make envelopes with a salt or passphrase that the opening side must refuse.
  auto text =
      seal_envelope(kOwner, kPasswordPurpose, salt, Kek(std::span<const unsigned char, 32>(kek_bytes.data(), 32)), key);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// The ASSERT leaves just this helper, before error() is read from a result that holds a value; the
// calling test goes on. Comparing the text as well as the kind holds all refusals to the same
// wording.
void expect_invalid(const auto& result) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), KeyBundleError::invalid());
  EXPECT_EQ(result.error().text(), "Invalid key bundle or credentials");
}

// The same character with its lowest bit set: for the last character of a
// canonical text, the same data bits with an unused bit set.
std::string with_unused_bit_set(std::string text) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Canonical texts leave the unused low bits at zero, so setting the lowest one always changes
  // the character. A 16-byte salt is 128 bits, 21 full characters and 2 bits more, so its last
  // character has 4 unused bits: 'Q' (16) becomes 'R' (17) with the same data. A text without
  // unused bits, such as the 64-character ciphertext, would not suit this helper.
  text.back() = kAlphabet[kAlphabet.find(text.back()) | 1];
  return text;
}

TEST(KeyBundles, ErrorTextsAndAssociatedData) {
  EXPECT_EQ(key_bundle_error_text(KeyBundleError::invalid()), "Invalid key bundle or credentials");
  // Built by hand because no operation answers this kind; its text can be checked in no other way.
  EXPECT_EQ(key_bundle_error_text({KeyBundleError::Kind::Random}), "Secure random generator failed");

  EXPECT_EQ(bundle_aad("acc", "recovery-random-256"), "TERVOX-KEY-BUNDLE-V1\nacc\nrecovery-random-256\n");
  EXPECT_EQ(bundle_aad(std::string(128, 'o'), "anything, unchecked"),
            "TERVOX-KEY-BUNDLE-V1\n" + std::string(128, 'o') + "\nanything, unchecked\n");
  // Line feeds separate the parts of the associated data, so an owner holding one could blur them:
  // owner "a\nb" with purpose "c" would give the same bytes as owner "a" with purpose "b\nc". The
  // 129-byte owner is one over the limit that the 128-byte one above just meets.
  for (std::string owner :
       {std::string(), std::string(129, 'o'), std::string("a\nb"), std::string("a\rb"), std::string("owner\n")}) {
    SCOPED_TRACE(owner);
    expect_invalid(bundle_aad(owner, kRecoveryPurpose));
  }
}

TEST(KeyBundles, CreatedBundlesOpenWithTheirSecretsAndHaveTheDocumentedShape) {
  auto bundles = create_key_bundles(kOwner, kPassphrase, master_key());
  ASSERT_TRUE(bundles.has_value());

  // The two fixed sizes differ by 32: the password purpose is 10 characters longer (29 against
  // 19), and the salt adds 22 where the recovery envelope has an empty string.
  EXPECT_EQ(bundles->password_bundle.size(), 224 + kOwner.size());
  EXPECT_EQ(bundles->recovery_bundle.size(), 192 + kOwner.size());
  EXPECT_TRUE(bundles->password_bundle.starts_with(
      R"({"suite":"TERVOX-KEY-BUNDLE-V1","purpose":"password-pbkdf2-sha256-600000","owner":"acc_7f3a9c","salt":")"));
  EXPECT_TRUE(bundles->recovery_bundle.starts_with(
      R"({"suite":"TERVOX-KEY-BUNDLE-V1","purpose":"recovery-random-256","owner":"acc_7f3a9c","salt":"","nonce":")"));
  EXPECT_EQ(bundles->recovery_key.size(), 43u);
  EXPECT_EQ(reference_b64url_decode(std::string(bundles->recovery_key.view())).size(), 32u);

  auto password = parse_envelope(bundles->password_bundle, kOwner, kPasswordPurpose);
  ASSERT_TRUE(password.has_value());
  // 16, 12 and 48 bytes in unpadded base64. Only the salt ends in a partial group; 12 and 48 are
  // multiples of three, so those texts fill their last character completely.
  EXPECT_EQ(password->salt.size(), 22u);
  EXPECT_EQ(password->nonce.size(), 16u);
  EXPECT_EQ(password->ciphertext.size(), 64u);

  auto by_recovery = open_with_recovery_key(bundles->recovery_bundle, kOwner, bundles->recovery_key.view());
  ASSERT_TRUE(by_recovery.has_value());
  EXPECT_EQ(*by_recovery, master_key());
  auto by_password = open_with_password(bundles->password_bundle, kOwner, kPassphrase);
  ASSERT_TRUE(by_password.has_value());
  EXPECT_EQ(*by_password, master_key());

  // The recovery envelope is sealed exactly as documented: OpenSSL alone,
  // with the associated-data text written out here, opens it.
  auto recovery = parse_envelope(bundles->recovery_bundle, kOwner, kRecoveryPurpose);
  ASSERT_TRUE(recovery.has_value());
  const Bytes kek_bytes = reference_b64url_decode(std::string(bundles->recovery_key.view()));
  auto plain = reference_open(kek_bytes, reference_b64url_decode(recovery->nonce),
                              "TERVOX-KEY-BUNDLE-V1\nacc_7f3a9c\nrecovery-random-256\n",
                              reference_b64url_decode(recovery->ciphertext));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, key_bytes(master_key()));

  // A password envelope does not open as a recovery envelope and the other
  // way round (purpose mismatch), and a wrong passphrase fails alike.
  expect_invalid(open_with_recovery_key(bundles->password_bundle, kOwner, bundles->recovery_key.view()));
  // The purpose check in parse_envelope stops this call before any key is derived. The wrong
  // passphrase on the next line passes the labels, goes through the whole derivation and fails at
  // the tag, yet gives the same error.
  expect_invalid(open_with_password(bundles->recovery_bundle, kOwner, kPassphrase));
  expect_invalid(open_with_password(bundles->password_bundle, kOwner, "correct horse battery stapler"));
}

TEST(KeyBundles, EveryCallDrawsFreshRandomness) {
  // Recovery halves only: sealing is what draws, and no derivation is needed.
  const auto a = seal_envelope(kOwner, kRecoveryPurpose, {}, kek(), master_key());
  const auto b = seal_envelope(kOwner, kRecoveryPurpose, {}, kek(), master_key());
  ASSERT_TRUE(a.has_value() && b.has_value());
  const auto ea = parse_envelope(*a, kOwner, kRecoveryPurpose);
  const auto eb = parse_envelope(*b, kOwner, kRecoveryPurpose);
  EXPECT_NE(ea->nonce, eb->nonce);
  // Key, plaintext and labels are the same in both calls, so the fresh nonce alone makes the
  // ciphertexts differ. Under one KEK a repeated nonce would break GCM's guarantees.
  EXPECT_NE(ea->ciphertext, eb->ciphertext);

  // One byte is the shortest passphrase accepted. Here the KEKs differ too, because each call
  // draws its own salt.
  auto first = create_key_bundles(kOwner, "p", master_key());
  auto second = create_key_bundles(kOwner, "p", master_key());
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->recovery_key, second->recovery_key);
  const auto p1 = parse_envelope(first->password_bundle, kOwner, kPasswordPurpose);
  const auto p2 = parse_envelope(second->password_bundle, kOwner, kPasswordPurpose);
  EXPECT_NE(p1->salt, p2->salt);
  EXPECT_NE(p1->nonce, p2->nonce);
  EXPECT_NE(p1->ciphertext, p2->ciphertext);
}

// Covers the direction from the documented layout to the library: if sealing and opening drifted
// from the format together, a round trip would still pass, but this text would no longer open.
TEST(KeyBundles, PasswordEnvelopeBuiltByHandFromTheDocumentedLayoutOpens) {
  const Bytes salt = pattern(16, 40);
  const Bytes nonce = pattern(12, 90);
  Bytes kek_bytes(32);
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(kPassphrase.data(), kPassphrase.size(), salt.data(), salt.size(), 600000, EVP_sha256(),
                              32, kek_bytes.data()),
            1);
  const Bytes sealed = reference_seal(
      kek_bytes, nonce, "TERVOX-KEY-BUNDLE-V1\nacc_7f3a9c\npassword-pbkdf2-sha256-600000\n", key_bytes(master_key(3)));
  const std::string text = envelope_json("TERVOX-KEY-BUNDLE-V1", "password-pbkdf2-sha256-600000", "acc_7f3a9c",
                                         reference_b64url(salt), reference_b64url(nonce), reference_b64url(sealed));
  ASSERT_EQ(text.size(), 224 + kOwner.size());
  auto opened = open_with_password(text, kOwner, kPassphrase);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, master_key(3));

  // A salt that differs in one character derives another KEK.
  Bytes other_salt = salt;
  // Flips the top bit of byte 0, from 40 to 168, so the first base64 character goes from 'K' to
  // 'q'. The salt is not part of the associated data; the change is caught because the derived KEK
  // is another one and the tag no longer fits.
  other_salt[0] ^= 0x80;
  const std::string changed =
      envelope_json("TERVOX-KEY-BUNDLE-V1", "password-pbkdf2-sha256-600000", "acc_7f3a9c", reference_b64url(other_salt),
                    reference_b64url(nonce), reference_b64url(sealed));
  expect_invalid(open_with_password(changed, kOwner, kPassphrase));
}

TEST(KeyBundles, PassphraseLimitsCountBytes) {
  const std::string longest(1024, 'p');
  auto bundles = create_key_bundles(kOwner, longest, master_key());
  ASSERT_TRUE(bundles.has_value());
  auto opened = open_with_password(bundles->password_bundle, kOwner, longest);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, master_key());

  // A salt whose last character has an unused bit set decodes to the same
  // bytes under a lenient decoder; it must be refused.
  auto envelope = *parse_envelope(bundles->password_bundle, kOwner, kPasswordPurpose);
  const std::string lenient = envelope_json(envelope.suite, envelope.purpose, envelope.owner,
                                            with_unused_bit_set(envelope.salt), envelope.nonce, envelope.ciphertext);
  expect_invalid(open_with_password(lenient, kOwner, longest));

  // Each refused passphrase opens nothing, not even an envelope sealed under
  // the key it derives: the limit is on bytes, not characters.
  std::string cyrillic;
  for (int i = 0; i < 600; ++i) cyrillic += "ж";  // 600 characters, 1200 bytes
  const Bytes salt = pattern(16, 40);
  // One case for each side of the range, 0 and 1025 bytes, and one whose 600 characters would fit
  // a limit of 1024 if characters were counted. Creating and opening are both tried, as each makes
  // its own size check.
  for (const std::string& passphrase : {std::string(), std::string(1025, 'p'), cyrillic}) {
    SCOPED_TRACE(passphrase.size());
    expect_invalid(create_key_bundles(kOwner, passphrase, master_key()));
    expect_invalid(open_with_password(sealed_for(passphrase, salt, master_key()), kOwner, passphrase));
  }
  // The counterpart to the refusals above: an envelope from sealed_for does open when the
  // passphrase is within the limit, so those refusals come from the size rule and not from how the
  // helper seals.
  EXPECT_EQ(open_with_password(sealed_for(longest, salt, master_key(4)), kOwner, longest).value(), master_key(4));
}

TEST(KeyBundles, OwnerRules) {
  const std::string longest(128, 'o');
  auto bundles = create_key_bundles(longest, "p", master_key());
  ASSERT_TRUE(bundles.has_value());
  EXPECT_EQ(bundles->password_bundle.size(), 224 + 128u);
  // The recovery half is enough to show that the longest owner opens again, and it spares another
  // derivation.
  EXPECT_TRUE(open_with_recovery_key(bundles->recovery_bundle, longest, bundles->recovery_key.view()).has_value());

  for (std::string owner : {std::string(129, 'o'), std::string(), std::string("acc\n1"), std::string("acc\r1")}) {
    SCOPED_TRACE(owner.size());
    // The owner is checked before the derivation, so these calls cost little. seal_envelope is
    // tested separately because it can be called directly and has to apply the rule itself.
    expect_invalid(create_key_bundles(owner, "p", master_key()));
    expect_invalid(seal_envelope(owner, kRecoveryPurpose, {}, kek(), master_key()));
  }

  // Texts outside ASCII are written as UTF-8, quotes and backslashes escaped;
  // both open again. A text that is not UTF-8 cannot be written.
  const struct {
    std::string owner;
    // The owner's length inside the JSON text, in bytes: eight Cyrillic letters of two bytes make
    // 16, two escaped characters turn 5 bytes into 7, and a tab written as two characters turns 8
    // into 9.
    std::size_t written;
  } texts[] = {{"владелец", 16}, {"a\"b\\c", 7}, {"tab\there", 9}};
  for (const auto& t : texts) {
    SCOPED_TRACE(t.owner);
    auto text = seal_envelope(t.owner, kRecoveryPurpose, {}, kek(), master_key());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->size(), 192 + t.written);
    // The parser compares the owner after undoing the JSON escapes, so the raw owner is passed
    // here, not its written form.
    auto opened = open_envelope(*parse_envelope(*text, t.owner, kRecoveryPurpose), kek());
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, master_key());
  }
  EXPECT_NE(seal_envelope("владелец", kRecoveryPurpose, {}, kek(), master_key())->find("владелец"), std::string::npos);
  // The owner rule looks at size and line breaks and lets this byte through; it is the JSON writer
  // that fails, after sealing, and the caller still sees the common error.
  expect_invalid(seal_envelope("acc\xff", kRecoveryPurpose, {}, kek(), master_key()));
}

// A recovery envelope and its key, made once per test without derivation.
class RecoveryEnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto text = seal_envelope(kOwner, kRecoveryPurpose, {}, kek(), master_key());
    // A fatal failure in SetUp keeps the test body from running, so no test works on empty fields.
    ASSERT_TRUE(text.has_value());
    text_ = *text;
    envelope_ = *parse_envelope(text_, kOwner, kRecoveryPurpose);
    const Kek k = kek();
    recovery_key_ = base64_encode(k.span(), Base64Form::UrlSafe);
  }

  // Changes a copy of the parsed envelope and writes it out without sealing again. The tag
  // therefore still belongs to the original owner, purpose, nonce and ciphertext, and tests in one
  // fixture cannot affect each other.
  std::string with(const std::function<void(Envelope&)>& change) const {
    Envelope e = envelope_;
    change(e);
    return envelope_json(e.suite, e.purpose, e.owner, e.salt, e.nonce, e.ciphertext);
  }
  static std::string flip_char(std::string s, std::size_t at) {
    // The choice between 'A' and 'B' guarantees a different character whatever random nonce or
    // ciphertext was drawn, and both are in the alphabet, so the text still decodes unless its
    // last character has unused bits.
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return s;
  }
  static std::string replace(std::string s, std::string_view from, std::string_view to) {
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // Replaces the first match only. If `from` is missing, `at` is npos and std::string::replace
    // throws, so a case cannot run on with an unchanged text.
    return s.replace(at, from.size(), to);
  }

  std::string text_;
  Envelope envelope_;
  std::string recovery_key_;
};

TEST_F(RecoveryEnvelopeTest, AcceptedForms) {
  // The array has no names, so position decides the meaning: suite, purpose, owner, salt, nonce,
  // ciphertext.
  const std::string as_array = R"([")" + envelope_.suite + R"(",")" + envelope_.purpose + R"(",")" + envelope_.owner +
                               R"(","",")" + envelope_.nonce + R"(",")" + envelope_.ciphertext + R"("])";
  const std::string reordered = R"({"ciphertext":")" + envelope_.ciphertext + R"(","owner":")" + envelope_.owner +
                                R"(","nonce":")" + envelope_.nonce + R"(","salt":"","purpose":")" + envelope_.purpose +
                                R"(","suite":")" + envelope_.suite + R"("})";
  // All of these open because the associated data is rebuilt from the decoded values, not from the
  // text as written; spacing, order and escapes are not covered by the tag. The padded case adds
  // 2048 - 202 = 1846 spaces and sits exactly on the size limit.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"as written", text_},
      {"white space around", " \n\t" + text_ + "\r\n "},
      {"white space inside", replace(text_, R"("owner":)", " \"owner\" :\n ")},
      {"padded to 2048 bytes", text_ + std::string(2048 - text_.size(), ' ')},
      {"array form", as_array},
      {"members in another order", reordered},
      {"escaped characters", replace(text_, "\"suite\":\"TERVOX", "\"s\\u0075ite\":\"\\u0054ERVOX")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_with_recovery_key(c.text, kOwner, recovery_key_);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, master_key());
  }
}

TEST_F(RecoveryEnvelopeTest, BrokenEnvelopesAreInvalid) {
  const std::string& n = envelope_.nonce;
  const std::string& c = envelope_.ciphertext;
  // In the ciphertext, character 5 lies in the encrypted key, while characters 60 and 63 fall in
  // bytes 45 and 47, inside the tag at bytes 32 to 47. The non-empty recovery salt is neither
  // authenticated nor used for the KEK, so just the explicit emptiness check refuses it. The
  // 2049-byte case is one space over the accepted maximum. The case with a NUL and text after it
  // passes a length, as a plain literal would end at the NUL.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      // Damaged sealed values.
      {"nonce character changed", with([](Envelope& e) { e.nonce = flip_char(e.nonce, 3); })},
      {"ciphertext character changed", with([](Envelope& e) { e.ciphertext = flip_char(e.ciphertext, 5); })},
      {"tag character changed", with([](Envelope& e) { e.ciphertext = flip_char(e.ciphertext, 60); })},
      {"nonce of 11 bytes", with([&](Envelope& e) { e.nonce = base64_encode(pattern(11, 1), Base64Form::UrlSafe); })},
      {"nonce of 13 bytes", with([&](Envelope& e) { e.nonce = base64_encode(pattern(13, 1), Base64Form::UrlSafe); })},
      {"ciphertext of 47 bytes", with([&](Envelope& e) { e.ciphertext = e.ciphertext.substr(0, 63); })},
      {"ciphertext of 49 bytes",
       with([&](Envelope& e) { e.ciphertext = base64_encode(pattern(49, 1), Base64Form::UrlSafe); })},
      {"nonce with padding", with([&](Envelope& e) { e.nonce = e.nonce + "=="; })},
      {"nonce in standard alphabet", with([&](Envelope& e) { e.nonce[0] = '+'; })},
      {"ciphertext in standard alphabet", with([&](Envelope& e) { e.ciphertext[10] = '/'; })},
      {"last tag character changed", with([&](Envelope& e) { e.ciphertext = flip_char(e.ciphertext, 63); })},
      {"recovery salt not empty", with([](Envelope& e) { e.salt = "AAAAAAAAAAAAAAAAAAAAAA"; })},
      // Altered labels.
      {"other suite", with([](Envelope& e) { e.suite = "TERVOX-KEY-BUNDLE-V2"; })},
      {"suite in lower case", with([](Envelope& e) { e.suite = "tervox-key-bundle-v1"; })},
      {"other owner", with([](Envelope& e) { e.owner = "acc_7f3a9d"; })},
      {"owner in upper case", with([](Envelope& e) { e.owner = "ACC_7F3A9C"; })},
      {"owner with a trailing space", with([](Envelope& e) { e.owner += " "; })},
      {"password purpose", with([](Envelope& e) { e.purpose = std::string(kPasswordPurpose); })},
      // Malformed texts.
      {"empty", ""},
      {"truncated", text_.substr(0, text_.size() / 2)},
      {"last brace missing", text_.substr(0, text_.size() - 1)},
      {"trailing text", text_ + "x"},
      {"two objects", text_ + text_},
      {"2049 bytes", text_ + std::string(2049 - text_.size(), ' ')},
      {"extra member", replace(text_, "{", R"({"version":"1",)")},
      {"missing member", replace(text_, R"("salt":"",)", "")},
      {"member twice", replace(text_, R"("salt":"",)", R"("salt":"","salt":"",)")},
      {"number for a string", replace(text_, R"("salt":"")", R"("salt":0)")},
      {"null for a string", replace(text_, R"("salt":"")", R"("salt":null)")},
      {"nested object", replace(text_, R"("salt":"")", R"("salt":{})")},
      {"array of five", R"([")" + envelope_.suite + R"(",")" + envelope_.purpose + R"(",")" + envelope_.owner +
                            R"(","",")" + n + R"("])"},
      {"array of seven", R"([")" + envelope_.suite + R"(",")" + envelope_.purpose + R"(",")" + envelope_.owner +
                             R"(","",")" + n + R"(",")" + c + R"(",""])"},
      {"array in another order", R"([")" + envelope_.purpose + R"(",")" + envelope_.suite + R"(",")" + envelope_.owner +
                                     R"(","",")" + n + R"(",")" + c + R"("])"},
      {"bare string", R"(")" + c + R"(")"},
      {"not UTF-8", replace(text_, "acc_7f3a9c", "acc_7f3a9\xff")},
      {"comment", "/* */" + text_},
      // Mended: taken for the envelope before them or after it.
      {"byte-order mark", "\xEF\xBB\xBF" + text_},
      {"NUL and text after it", text_ + std::string("\0{}", 3)},
      {"NUL at the end", text_ + std::string(1, '\0')},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The owner and recovery key are the right ones in each case, so the altered text alone causes
    // the refusal.
    expect_invalid(open_with_recovery_key(tc.text, kOwner, recovery_key_));
  }

  // Owner changed inside the text and passed as the expected owner: the
  // labels match, the associated data does not.
  const std::string moved = with([](Envelope& e) { e.owner = "acc_7f3a9d"; });
  // Asserting that parsing succeeds shows that the next refusal comes from the tag: it was
  // computed over the owner ending in 9c, while opening rebuilds the data with 9d.
  ASSERT_TRUE(parse_envelope(moved, "acc_7f3a9d", kRecoveryPurpose).has_value());
  expect_invalid(open_with_recovery_key(moved, "acc_7f3a9d", recovery_key_));
}

TEST_F(RecoveryEnvelopeTest, RecoveryKeyTextMustBeExact) {
  const Kek other = kek(6);
  // Cut to 43 characters so that the length check passes and the foreign alphabet is what gets
  // refused. The case with a leading space keeps 43 characters for the same reason.
  std::string standard = base64_encode(kek().span(), Base64Form::Standard).substr(0, 43);
  const struct {
    const char* name;
    std::string key;
  } cases[] = {
      {"42 characters", recovery_key_.substr(0, 42)},
      {"44 characters", recovery_key_ + "A"},
      {"with padding", recovery_key_ + "="},
      {"unused bits set", with_unused_bit_set(recovery_key_)},
      {"another key", base64_encode(other.span(), Base64Form::UrlSafe)},
      {"surrounded by a space", " " + recovery_key_.substr(1)},
      {"standard alphabet", standard},
  };
  // Without a '+' or '/' both alphabets give the same text, and the last case would then be a
  // valid key.
  ASSERT_NE(standard, recovery_key_) << "the test key must use '+' or '/' in the standard alphabet";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_invalid(open_with_recovery_key(text_, kOwner, c.key));
  }
  // Shows that the envelope and the unaltered key do work together, so the refusals above are due
  // to the altered key texts.
  EXPECT_TRUE(open_with_recovery_key(text_, kOwner, recovery_key_).has_value());
}

TEST_F(RecoveryEnvelopeTest, OpenEnvelopeChecksLengthsAndTheKek) {
  EXPECT_EQ(*open_envelope(envelope_, kek()), master_key());
  expect_invalid(open_envelope(envelope_, kek(6)));
  Envelope short_nonce = envelope_;
  // Fifteen characters hold 90 bits, enough for 11 bytes and not 12. open_envelope takes a struct
  // that need not have come from parse_envelope, so it has to check the decoded lengths itself.
  short_nonce.nonce.pop_back();
  expect_invalid(open_envelope(short_nonce, kek()));
  Envelope empty_cipher = envelope_;
  empty_cipher.ciphertext.clear();
  expect_invalid(open_envelope(empty_cipher, kek()));
}

TEST(KeyBundles, PasswordSaltMustBeSixteenBytes) {
  // Sealed under the key that passphrase and salt derive, so only the salt
  // rule can refuse them.
  for (std::size_t size : {0u, 15u, 17u}) {
    SCOPED_TRACE(size);
    // The salts are written as 0, 20 and 23 characters, and the exact decoding into 16 bytes
    // refuses them before the passphrase is used.
    expect_invalid(open_with_password(sealed_for(kPassphrase, pattern(size, 2), master_key()), kOwner, kPassphrase));
  }
  EXPECT_EQ(open_with_password(sealed_for(kPassphrase, pattern(16, 2), master_key()), kOwner, kPassphrase).value(),
            master_key());
}

}  // namespace
}  // namespace tervox::keys
