/*
 * Computes SHA-256 through OpenSSL and gives it as lower-case hex, fed in pieces or in one call.
 * In the piecewise form ok_ carries a failure from construction or an update through to finish, so
 * checking the result of finish is enough.
 */
#include "tervox/foundation/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <utility>

#include "tervox/foundation/ids.h"

namespace tervox {

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
}

// The source's ok_ turns false, so a later update or finish on it stops before using its null
// context.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::move(other.ctx_)), ok_(std::exchange(other.ok_, false)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  ctx_ = std::move(other.ctx_);
  ok_ = std::exchange(other.ok_, false);
  return *this;
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, size) == 1;
}

std::optional<std::string> Sha256::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) {
    ok_ = false;
    return std::nullopt;
  }
  ok_ = false;  // a finished context takes no more input
  return hex_lower(std::span<const unsigned char>(digest, length));
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // This form has no way to report an error, so a failure ends the process.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) std::abort();
  return hex_lower(std::span<const unsigned char>(digest, length));
}

}  // namespace tervox
