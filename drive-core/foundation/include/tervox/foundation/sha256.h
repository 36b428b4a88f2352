#pragma once
// SHA-256 digests as 64 lower-case hexadecimal characters, the form of every
// content hash, blob hash and hashed identity the system keeps or sends.
//
// A Sha256 is one digest fed piece by piece; it belongs to one thread at a
// time. Feeding it allocates nothing, so it serves hot loops over file blocks.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace tervox {

class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  // False once starting or feeding the digest failed (the library could not
  // allocate its state), after finish(), and in a moved-from digest; the
  // digest is then lost and finish() answers none.
  bool ok() const { return ok_; }

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  void update(std::span<const unsigned char> bytes) { update(bytes.data(), bytes.size()); }

  // The digest of everything fed, or none when a step failed. Ends the
  // digest: nothing may be fed or finished after it.
  [[nodiscard]] std::optional<std::string> finish();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
  bool ok_ = false;
};

// The digest of bytes held in memory. A digest the library cannot compute
// (it could not allocate its state) is a broken invariant and aborts, since
// every caller uses the result as an identity.
std::string sha256_hex(std::string_view bytes);

// True when `text` has the form of a digest: exactly 64 lower-case
// hexadecimal characters.
inline bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace tervox
