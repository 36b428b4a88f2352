// Key bundle envelopes.
//
// Envelope text: one compact JSON object, keys in this order, every value a
// JSON string, no white space; standard JSON escaping, non-ASCII written as
// UTF-8:
//
//   {"suite":"TERVOX-KEY-BUNDLE-V1","purpose":P,"owner":O,"salt":S,"nonce":N,"ciphertext":C}
//
//   P  "password-pbkdf2-sha256-600000" or "recovery-random-256"
//   O  the account id, 1..128 bytes, no LF, no CR
//   S  password: the 16-byte PBKDF2 salt, 22 characters; recovery: ""
//   N  the 12-byte AES-GCM nonce, 16 characters
//   C  AES-256-GCM of the 32-byte Master Key: 32 ciphertext bytes then the
//      16-byte tag, 48 bytes, 64 characters
//
// S, N and C are URL-safe base64 without padding (base64.h, strictly
// decoded). A password envelope is 224 bytes plus the owner's written
// length, a recovery envelope 192 plus that length.
//
// Associated data (authenticated, never stored):
//   "TERVOX-KEY-BUNDLE-V1" LF owner LF purpose LF
// so an envelope whose owner or purpose was changed no longer opens.
//
// KEK: password: PBKDF2-HMAC-SHA256(passphrase bytes (1..1024), salt,
// 600000 iterations, 32 bytes); recovery: the 32 recovery-key bytes as they
// are. The recovery key text is those bytes in URL-safe base64 (43 chars).
//
// A text is read as an envelope if and only if: it is at most 2048 bytes;
// it is one JSON object with exactly the six members above, each once, each
// a string, in any order, or one JSON array of exactly six strings in the
// order above; only white space surrounds it (no byte-order mark, nothing
// after a NUL). Then the suite must be
// "TERVOX-KEY-BUNDLE-V1", owner and purpose must equal the expected ones
// byte for byte, and the owner must pass the associated-data rule.

#include "tervox/keys/key_bundles.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <optional>

#include "tervox/foundation/base64.h"
#include "tervox/foundation/expected.h"
#include "tervox/json/record.h"
#include "tervox/platform/random.h"

namespace tervox::keys {

// Read with the strict record reader: exactly these members, each once, in
// any order, or the positional array of the six; only white space around.
constexpr auto describe_record(json::Tag<Envelope>) {
  return json::record<Envelope>("Envelope", json::field<&Envelope::suite>("suite"),
                                json::field<&Envelope::purpose>("purpose"), json::field<&Envelope::owner>("owner"),
                                json::field<&Envelope::salt>("salt"), json::field<&Envelope::nonce>("nonce"),
                                json::field<&Envelope::ciphertext>("ciphertext"))
      .deny_unknown_fields();
}

namespace {

using secrets::MasterKey;
using secrets::SecretBytes;
using Salt = std::array<unsigned char, kSaltSize>;
using Nonce = std::array<unsigned char, kNonceSize>;

std::unexpected<KeyBundleError> invalid() { return std::unexpected(KeyBundleError::invalid()); }

std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// ---- AES-256-GCM and PBKDF2 (OpenSSL) ----

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

int int_size(std::size_t size) { return static_cast<int>(size); }

// A context for AES-256-GCM with a 12-byte nonce under `kek`, or null.
CipherContext gcm_context(const Kek& kek, const Nonce& nonce, bool encrypt) {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int_size(kNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, kek.data(), nonce.data(), encrypt ? 1 : 0) != 1) {
    return nullptr;
  }
  return ctx;
}

// Seals the Master Key: 32 ciphertext bytes, then the 16-byte tag.
bool aes_gcm_seal(const Kek& kek, const Nonce& nonce, std::string_view aad, const MasterKey& plaintext,
                  std::span<unsigned char, kSealedKeySize> out) {
  CipherContext ctx = gcm_context(kek, nonce, /*encrypt=*/true);
  if (ctx == nullptr) return false;
  int len = 0;
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(aad).data(), int_size(aad.size())) != 1) return false;
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), int_size(plaintext.size())) != 1 ||
      len != int_size(plaintext.size())) {
    return false;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len) != 1 || len != 0) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int_size(kTagSize),
                             out.data() + secrets::kMasterKeySize) == 1;
}

// Opens the sealed bytes into `plaintext`; false on a tag mismatch.
bool aes_gcm_open(const Kek& kek, const Nonce& nonce, std::string_view aad,
                  std::span<const unsigned char, kSealedKeySize> sealed, MasterKey& plaintext) {
  CipherContext ctx = gcm_context(kek, nonce, /*encrypt=*/false);
  if (ctx == nullptr) return false;
  std::array<unsigned char, kTagSize> tag;
  std::copy(sealed.begin() + secrets::kMasterKeySize, sealed.end(), tag.begin());
  int len = 0;
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(aad).data(), int_size(aad.size())) != 1) return false;
  if (EVP_DecryptUpdate(ctx.get(), plaintext.data(), &len, sealed.data(), int_size(secrets::kMasterKeySize)) != 1 ||
      len != int_size(secrets::kMasterKeySize)) {
    return false;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int_size(kTagSize), tag.data()) != 1) return false;
  return EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + len, &len) == 1 && len == 0;
}

bool passphrase_size_ok(std::string_view passphrase) {
  return !passphrase.empty() && passphrase.size() <= kMaxPassphraseSize;
}

// The password KEK; the passphrase size must have been checked.
std::optional<Kek> derive_password_kek(std::string_view passphrase, std::span<const unsigned char> salt) {
  Kek kek;
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), int_size(passphrase.size()), salt.data(), int_size(salt.size()),
                        kPasswordKdfIterations, EVP_sha256(), int_size(kKekSize), kek.data()) != 1) {
    return std::nullopt;
  }
  return kek;
}

// ---- The envelope text ----

std::optional<Envelope> read_envelope_text(std::string_view text) {
  auto envelope = json::read_record<Envelope>(text);
  if (!envelope) return std::nullopt;
  return std::move(*envelope);
}

std::optional<std::string> write_envelope_text(const Envelope& e) {
  auto text = json::write_record(e);  // fails for an owner or purpose that is not UTF-8
  if (!text) return std::nullopt;
  return std::move(*text);
}

template <std::size_t N>
bool decode_exact(std::string_view text, std::span<unsigned char, N> out) {
  return base64_decode_into(text, out, Base64Form::UrlSafe);
}

}  // namespace

std::string KeyBundleError::text() const {
  return kind == Kind::Random ? "Secure random generator failed" : "Invalid key bundle or credentials";
}

std::string key_bundle_error_text(const KeyBundleError& error) { return error.text(); }

std::expected<std::string, KeyBundleError> bundle_aad(std::string_view owner, std::string_view purpose) {
  if (owner.empty() || owner.size() > kMaxOwnerSize || owner.find_first_of("\n\r") != std::string_view::npos) {
    return invalid();
  }
  std::string aad;
  aad.reserve(kKeyBundleSuite.size() + owner.size() + purpose.size() + 3);
  aad.append(kKeyBundleSuite).append("\n").append(owner).append("\n").append(purpose).append("\n");
  return aad;
}

std::expected<std::string, KeyBundleError> seal_envelope(std::string_view owner, std::string_view purpose,
                                                         std::span<const unsigned char> salt, const Kek& kek,
                                                         const MasterKey& master_key) {
  Nonce nonce;
  platform::fill_random(std::span(nonce));
  const std::string aad = TERVOX_TRY(bundle_aad(owner, purpose));
  std::array<unsigned char, kSealedKeySize> sealed;
  if (!aes_gcm_seal(kek, nonce, aad, master_key, sealed)) return invalid();
  const Envelope envelope{
      .suite = std::string(kKeyBundleSuite),
      .purpose = std::string(purpose),
      .owner = std::string(owner),
      .salt = base64_encode(salt, Base64Form::UrlSafe),
      .nonce = base64_encode(nonce, Base64Form::UrlSafe),
      .ciphertext = base64_encode(sealed, Base64Form::UrlSafe),
  };
  auto text = write_envelope_text(envelope);
  if (!text) return invalid();
  return std::move(*text);
}

std::expected<Envelope, KeyBundleError> parse_envelope(std::string_view text, std::string_view expected_owner,
                                                       std::string_view expected_purpose) {
  if (text.size() > kMaxEnvelopeTextSize) return invalid();
  auto envelope = read_envelope_text(text);
  if (!envelope) return invalid();
  if (envelope->suite != kKeyBundleSuite || envelope->owner != expected_owner ||
      envelope->purpose != expected_purpose) {
    return invalid();
  }
  TERVOX_TRY(bundle_aad(envelope->owner, envelope->purpose));
  return std::move(*envelope);
}

std::expected<MasterKey, KeyBundleError> open_envelope(const Envelope& envelope, const Kek& kek) {
  Nonce nonce;
  std::array<unsigned char, kSealedKeySize> sealed;
  if (!decode_exact(envelope.nonce, std::span(nonce)) || !decode_exact(envelope.ciphertext, std::span(sealed))) {
    return invalid();
  }
  const std::string aad = TERVOX_TRY(bundle_aad(envelope.owner, envelope.purpose));
  MasterKey plaintext;  // wiped when released, on every path
  if (!aes_gcm_open(kek, nonce, aad, sealed, plaintext)) return invalid();
  return plaintext;
}

std::expected<MasterKey, KeyBundleError> open_with_password(std::string_view envelope_text, std::string_view owner,
                                                            std::string_view passphrase) {
  const Envelope envelope = TERVOX_TRY(parse_envelope(envelope_text, owner, kPasswordPurpose));
  Salt salt;
  if (!decode_exact(envelope.salt, std::span(salt))) return invalid();
  if (!passphrase_size_ok(passphrase)) return invalid();
  const auto kek = derive_password_kek(passphrase, salt);
  if (!kek) return invalid();
  return open_envelope(envelope, *kek);
}

std::expected<MasterKey, KeyBundleError> open_with_recovery_key(std::string_view envelope_text, std::string_view owner,
                                                                std::string_view recovery_key) {
  const Envelope envelope = TERVOX_TRY(parse_envelope(envelope_text, owner, kRecoveryPurpose));
  if (recovery_key.size() != kRecoveryKeyTextSize || !envelope.salt.empty()) return invalid();
  Kek kek;
  if (!decode_exact(recovery_key, kek.span())) return invalid();
  return open_envelope(envelope, kek);
}

std::expected<KeyBundles, KeyBundleError> create_key_bundles(std::string_view owner, std::string_view passphrase,
                                                             const MasterKey& master_key) {
  Salt salt;
  platform::fill_random(std::span(salt));
  if (!passphrase_size_ok(passphrase)) return invalid();
  // The owner is checked again by each seal; checking it first spares a
  // 600000-iteration derivation whose result could not be used.
  TERVOX_TRY(bundle_aad(owner, kPasswordPurpose));
  const auto password_kek = derive_password_kek(passphrase, salt);
  if (!password_kek) return invalid();
  Kek recovery_kek;
  platform::fill_random(recovery_kek.span());

  KeyBundles bundles;
  bundles.password_bundle = TERVOX_TRY(seal_envelope(owner, kPasswordPurpose, salt, *password_kek, master_key));
  bundles.recovery_bundle = TERVOX_TRY(seal_envelope(owner, kRecoveryPurpose, {}, recovery_kek, master_key));
  SecretBytes recovery_text(kRecoveryKeyTextSize);
  base64_encode_into(recovery_kek.span(),
                     std::span(reinterpret_cast<char*>(recovery_text.data()), recovery_text.size()),
                     Base64Form::UrlSafe);
  bundles.recovery_key = secrets::SecretString(std::move(recovery_text));
  return bundles;
}

}  // namespace tervox::keys
