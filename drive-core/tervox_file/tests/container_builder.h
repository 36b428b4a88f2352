#pragma once
// Builds container bytes independently of the writer, from OpenSSL calls and
// the documented layout, so tests (and the fuzz target) can craft valid and
// deliberately broken containers: another version, another header text,
// frames with chosen lengths, indexes or nonces.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tervox::tervox_file::testing {

using Bytes = std::vector<unsigned char>;

Bytes aes_gcm_seal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain);

struct FrameSpec {
  Bytes plain;
  // Overrides of what a correct frame holds.
  std::optional<std::uint32_t> plain_length;
  std::optional<std::uint32_t> cipher_length;
  std::optional<std::uint64_t> aad_index;
};

inline FrameSpec frame(Bytes plain) { return FrameSpec{std::move(plain), std::nullopt, std::nullopt, std::nullopt}; }

struct ContainerSpec {
  Bytes master_key;  // 32 bytes
  Bytes file_key = Bytes(32, 0x11);
  Bytes file_id = Bytes(16, 0x22);
  Bytes key_nonce = Bytes(12, 0x33);
  std::uint8_t version = 1;
  std::string magic;                           // empty: the magic of `version`
  std::optional<std::uint64_t> original_size;  // default: sum of the frames' plain bytes
  // The key AAD's original_size (version 2); default: the header's.
  std::optional<std::uint64_t> aad_original_size;
  std::vector<FrameSpec> frames;
  // Replaces the whole header text when set.
  std::optional<std::string> header_text;
};

// base64 helpers for hand-written headers.
std::string b64(const Bytes& bytes);
Bytes key_aad(std::uint8_t version, const Bytes& file_id, std::uint64_t original_size);
// The header the writer would produce for these values (compact, in order).
std::string header_json(std::uint8_t version, const Bytes& file_id, const Bytes& key_nonce, const Bytes& wrapped,
                        std::uint64_t original_size);
Bytes wrapped_key(const ContainerSpec& spec);
Bytes build_container(const ContainerSpec& spec);

}  // namespace tervox::tervox_file::testing
