#pragma once
// Key bundles: the account's Master Key sealed with AES-256-GCM under a key
// encryption key (KEK), as a small JSON envelope text. A password envelope
// is opened with the user's encryption passphrase (PBKDF2-HMAC-SHA256,
// 600000 iterations), a recovery envelope with a random 32-byte recovery key
// that the user writes down. The format is described in key_bundles.cpp.
//
// Every failure is `Invalid` with one text, whatever check failed, so a
// wrong passphrase, a wrong recovery key and a foreign or damaged envelope
// look alike. Owner, purpose, passphrase and recovery key are taken as their
// exact bytes (no trimming, case folding or normalisation).
//
// Key material (KEKs, the recovery key bytes, decrypted plaintext) lives in
// buffers that are wiped when released, on success and on failure. The
// operations keep no state and may run on any thread at once. PBKDF2 is the
// one slow step: once per create_key_bundles and per open_with_password.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "tervox/secrets/secret_bytes.h"

namespace tervox::keys {

inline constexpr std::string_view kKeyBundleSuite = "TERVOX-KEY-BUNDLE-V1";
inline constexpr std::string_view kPasswordPurpose = "password-pbkdf2-sha256-600000";
inline constexpr std::string_view kRecoveryPurpose = "recovery-random-256";

// The iteration count the password purpose names; fixed, never a setting.
inline constexpr int kPasswordKdfIterations = 600000;
inline constexpr std::size_t kKekSize = 32;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSealedKeySize = secrets::kMasterKeySize + kTagSize;  // 48
inline constexpr std::size_t kMaxOwnerSize = 128;
inline constexpr std::size_t kMaxPassphraseSize = 1024;
inline constexpr std::size_t kMaxEnvelopeTextSize = 2048;
// The recovery key text: 32 bytes in URL-safe base64 without padding.
inline constexpr std::size_t kRecoveryKeyTextSize = 43;

using Kek = secrets::SecretArray<kKekSize>;

struct KeyBundleError {
  enum class Kind {
    Invalid,  // "Invalid key bundle or credentials"
    Random,   // "Secure random generator failed"; the random source aborts
              // instead of failing, so no operation answers it
  };
  Kind kind = Kind::Invalid;

  static KeyBundleError invalid() { return {Kind::Invalid}; }
  std::string text() const;
  bool operator==(const KeyBundleError&) const = default;
};

std::string key_bundle_error_text(const KeyBundleError& error);

// The six texts of an envelope, in the key order of its JSON form.
struct Envelope {
  std::string suite;
  std::string purpose;
  std::string owner;
  std::string salt;        // URL-safe base64 of 16 bytes, or empty (recovery)
  std::string nonce;       // URL-safe base64 of 12 bytes
  std::string ciphertext;  // URL-safe base64 of the 32 sealed bytes and the 16-byte tag

  bool operator==(const Envelope&) const = default;
};

// What create_key_bundles makes; never stored as a whole.
struct KeyBundles {
  std::string password_bundle;
  std::string recovery_bundle;
  secrets::SecretString recovery_key;  // 43 characters
};

// "TERVOX-KEY-BUNDLE-V1\n{owner}\n{purpose}\n". Invalid when the owner is
// empty, longer than 128 bytes, or holds a line feed or carriage return; the
// purpose is not checked.
[[nodiscard]] std::expected<std::string, KeyBundleError> bundle_aad(std::string_view owner, std::string_view purpose);

// Seals `master_key` under `kek` with a fresh nonce; `salt` (may be empty)
// is recorded as given. Answers the envelope text.
[[nodiscard]] std::expected<std::string, KeyBundleError> seal_envelope(std::string_view owner, std::string_view purpose,
                                                                       std::span<const unsigned char> salt,
                                                                       const Kek& kek,
                                                                       const secrets::MasterKey& master_key);

// Reads an envelope text made for `expected_owner` and `expected_purpose`.
[[nodiscard]] std::expected<Envelope, KeyBundleError> parse_envelope(std::string_view text,
                                                                     std::string_view expected_owner,
                                                                     std::string_view expected_purpose);

[[nodiscard]] std::expected<secrets::MasterKey, KeyBundleError> open_envelope(const Envelope& envelope, const Kek& kek);

[[nodiscard]] std::expected<secrets::MasterKey, KeyBundleError> open_with_password(std::string_view envelope_text,
                                                                                   std::string_view owner,
                                                                                   std::string_view passphrase);

[[nodiscard]] std::expected<secrets::MasterKey, KeyBundleError> open_with_recovery_key(std::string_view envelope_text,
                                                                                       std::string_view owner,
                                                                                       std::string_view recovery_key);

// A fresh pair for `master_key`: new salt, nonces and recovery key on every
// call.
[[nodiscard]] std::expected<KeyBundles, KeyBundleError> create_key_bundles(std::string_view owner,
                                                                           std::string_view passphrase,
                                                                           const secrets::MasterKey& master_key);

}  // namespace tervox::keys
