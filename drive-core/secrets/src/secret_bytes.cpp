/*
 * Wipes secret buffers with OpenSSL's cleanse and passes their bytes between holders; both
 * assignments end in the move, which clears the old contents first.
 */
#include "tervox/secrets/secret_bytes.h"

#include <openssl/crypto.h>

namespace tervox::secrets {

void wipe(std::span<unsigned char> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(std::span<char> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

SecretBytes::SecretBytes(std::size_t size) : bytes_(size) {}

SecretBytes::SecretBytes(std::span<const unsigned char> bytes) : bytes_(bytes.begin(), bytes.end()) {}

SecretBytes SecretBytes::from_text(std::string_view text) {
  return SecretBytes(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    // Copied before anything changes here, so an allocation that throws leaves the old secret
    // whole.
    SecretBytes copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // Has to come before the move, after which the old buffer can no longer be reached.
    wipe(std::span(bytes_));
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

}  // namespace tervox::secrets
