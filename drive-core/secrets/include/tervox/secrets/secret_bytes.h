#pragma once
// Buffers for key material (the Master Key, derived keys, passphrases,
// recovery codes, the session text) that overwrite their bytes with zeros
// (OPENSSL_cleanse) whenever they let go of them: on destruction, on
// assignment and when moved from. A buffer never grows, so no copy of its
// bytes is ever left behind in memory that was released unwiped.
//
// These types print nothing and have no stream operators, so their content
// cannot end up in a log line or an error text by accident.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace tervox::secrets {

// Overwrites `bytes` with zeros in a way the compiler does not remove.
void wipe(std::span<unsigned char> bytes);
void wipe(std::span<char> bytes);

// A byte buffer of a size fixed at construction.
class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes.
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(std::span<const unsigned char> bytes);
  // Takes over the buffer of `bytes` without copying it.
  explicit SecretBytes(std::vector<unsigned char>&& bytes) : bytes_(std::move(bytes)) { bytes.clear(); }
  static SecretBytes from_text(std::string_view text);

  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(std::span(bytes_)); }

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<unsigned char> span() { return bytes_; }
  std::span<const unsigned char> span() const { return bytes_; }
  // The bytes as text (not checked to be UTF-8).
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

  bool operator==(const SecretBytes& other) const { return bytes_ == other.bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

// A secret text: SecretBytes read as characters.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : bytes_(SecretBytes::from_text(text)) {}
  explicit SecretString(SecretBytes bytes) : bytes_(std::move(bytes)) {}

  std::string_view view() const { return bytes_.text(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const SecretBytes& bytes() const { return bytes_; }

  bool operator==(const SecretString& other) const = default;
  bool operator==(std::string_view text) const { return view() == text; }

 private:
  SecretBytes bytes_;
};

// A secret of exactly N bytes held inline: a key.
template <std::size_t N>
class SecretArray {
 public:
  static constexpr std::size_t kSize = N;

  SecretArray() = default;
  explicit SecretArray(std::span<const unsigned char, N> bytes) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { wipe(std::span(bytes_)); }

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<unsigned char, N> span() { return bytes_; }
  std::span<const unsigned char, N> span() const { return bytes_; }

  bool operator==(const SecretArray& other) const = default;

 private:
  std::array<unsigned char, N> bytes_{};
};

// The account's Master Key: 32 raw bytes.
inline constexpr std::size_t kMasterKeySize = 32;
using MasterKey = SecretArray<kMasterKeySize>;

}  // namespace tervox::secrets
