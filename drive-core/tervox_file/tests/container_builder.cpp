/*
 * Seals plaintext frames and a wrapped file key with AES-256-GCM and lays them out as container
 * bytes: magic, big-endian header length, JSON header, then the frames. build_container drives the
 * work: it settles original_size, has wrapped_key seal the file key under the master key, puts the
 * result in the header, and then seals each frame under the file key. Optional spec fields replace
 * derived values just where they are used, so a test can make one field disagree with the rest.
 * The same spec gives the same bytes, since nonces are given or computed, not drawn.
 */
#include "container_builder.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <string_view>

namespace tervox::tervox_file::testing {
namespace {

void put_be(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

}  // namespace

Bytes aes_gcm_seal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plain.size() + 16);
  int len = 0;
  // The nonce length must be set before the key and nonce go in, and the AAD, passed with a null
  // output, before the plaintext; the tag can be read only after the final call.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) std::abort();
  return out;
}

std::string b64(const Bytes& bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // adds: 16 bytes need 25, and the resize leaves 24.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Bytes key_aad(std::uint8_t version, const Bytes& file_id, std::uint64_t original_size) {
  Bytes aad;
  if (version == 2) {
    append(aad, "TERVOX-FILE-KEY-V2:");
    aad.insert(aad.end(), file_id.begin(), file_id.end());
    put_be(aad, original_size, 8);
    put_be(aad, 8388608, 4);
  } else {
    append(aad, "TERVOX-FILE-KEY-V1:");
    aad.insert(aad.end(), file_id.begin(), file_id.end());
  }
  return aad;
}

std::string header_json(std::uint8_t version, const Bytes& file_id, const Bytes& key_nonce, const Bytes& wrapped,
                        std::uint64_t original_size) {
  return "{\"version\":" + std::to_string(version) +
         ",\"cipher\":\"AES-256-GCM\",\"chunk_size\":8388608,\"file_id\":\"" + b64(file_id) + "\",\"key_nonce\":\"" +
         b64(key_nonce) + "\",\"wrapped_file_key\":\"" + b64(wrapped) +
         "\",\"original_size\":" + std::to_string(original_size) + "}";
}

static std::uint64_t plain_total(const ContainerSpec& spec) {
  std::uint64_t total = 0;
  for (const auto& f : spec.frames) total += f.plain.size();
  return total;
}

Bytes wrapped_key(const ContainerSpec& spec) {
  std::uint64_t size = spec.original_size.value_or(plain_total(spec));
  return aes_gcm_seal(spec.master_key, spec.key_nonce,
                      key_aad(spec.version, spec.file_id, spec.aad_original_size.value_or(size)), spec.file_key);
}

Bytes build_container(const ContainerSpec& spec) {
  std::uint64_t size = spec.original_size.value_or(plain_total(spec));
  std::string header =
      spec.header_text.value_or(header_json(spec.version, spec.file_id, spec.key_nonce, wrapped_key(spec), size));
  Bytes out;
  append(out, spec.magic.empty() ? (spec.version == 2 ? "TERVOXF2" : "TERVOXF1") : spec.magic);
  put_be(out, header.size(), 4);
  append(out, header);
  std::uint64_t index = 0;
  for (const auto& f : spec.frames) {
    Bytes nonce(12);
    // Frame 0 gets 0, 1, 2 and so on, frame 1 starts at 31; reduced to a byte, the first value
    // differs among the first 256 frames.
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<unsigned char>(index * 31 + i);
    Bytes aad;
    append(aad, "TERVOX-CHUNK-V1:");
    aad.insert(aad.end(), spec.file_id.begin(), spec.file_id.end());
    put_be(aad, f.aad_index.value_or(index), 8);
    Bytes sealed = aes_gcm_seal(spec.file_key, nonce, aad, f.plain);
    // The overrides change the stated lengths alone; the sealed bytes keep their real size, 16
    // above the plaintext.
    put_be(out, f.plain_length.value_or(static_cast<std::uint32_t>(f.plain.size())), 4);
    put_be(out, f.cipher_length.value_or(static_cast<std::uint32_t>(sealed.size())), 4);
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), sealed.begin(), sealed.end());
    ++index;
  }
  return out;
}

}  // namespace tervox::tervox_file::testing
