// Fuzz target of the update manifest (format and signature in
// tervox/updater/manifest.h), checked against the service base
// "https://updates.example.test" and the public key of a fixed test key
// pair, whose private half is below (the seeds hold manifests it signed).
// The first byte picks an edit for the signed copy (see below); the rest is
// the manifest's text. Promises checked:
//   - the manifest reads by the strict reader's rules and writes back to a
//     text that reads back equal (tervox/testing/fuzz_support.h);
//   - a manifest is valid only when its version parses, its location is the
//     program's on the base, its hash has 64 hex digits, its size is within
//     the limits, and its signature is the test key's over the text made
//     here from the format (so an edited seed never passes);
//   - signed here, a manifest is valid exactly when those fields are, and
//     after one edit of a signed field (version, hash, size, location) it is
//     valid never;
//   - a version that parses prints back to the same numbers and is never
//     newer than itself; hexadecimal that decodes encodes back.

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/testing/fuzz_support.h"
#include "tervox/updater/manifest.h"

namespace {

namespace updater = tervox::updater;
using tervox::fuzz::broken;
using updater::Manifest;

constexpr std::string_view kBase = "https://updates.example.test";
// The test key pair's private key (RFC 8032 seed); never a real signer's.
constexpr std::array<unsigned char, 32> kTestSeed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                                     0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                                     0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

EVP_PKEY* test_key() {
  static const std::unique_ptr<EVP_PKEY, KeyDeleter> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kTestSeed.data(), kTestSeed.size()));
  if (!key) broken("no test key");
  return key.get();
}

std::string hex(const unsigned char* bytes, std::size_t size, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

const updater::UpdaterConfig& config() {
  static const updater::UpdaterConfig value = [] {
    updater::UpdaterConfig c;
    c.base_url = std::string(kBase);
    std::array<unsigned char, 32> public_key{};
    std::size_t size = public_key.size();
    if (EVP_PKEY_get_raw_public_key(test_key(), public_key.data(), &size) != 1) broken("no public key");
    c.signing_key = hex(public_key.data(), size, false) + "\r\n";
    return c;
  }();
  return value;
}

// The signed text, made from the format in the header, not by the updater.
std::string signed_text(const Manifest& m) {
  std::string hash = m.exe_sha256;
  for (char& c : hash) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return "TERVOX-SYNC-UPDATE-V1\n" + m.version + "\n" + hash + "\n" + std::to_string(m.exe_bytes) + "\n" +
         m.download_url + "\n";
}

std::vector<unsigned char> signature_of(std::string_view text) {
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> ctx(EVP_MD_CTX_new());
  std::vector<unsigned char> signature(64);
  std::size_t size = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, test_key()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size()) != 1) {
    broken("signing failed");
  }
  return signature;
}

bool signed_by_test_key(const Manifest& m) {
  auto signature = updater::decode_hex(m.signature);
  if (!signature || signature->size() != 64) return false;
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> ctx(EVP_MD_CTX_new());
  const std::string text = signed_text(m);
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, test_key()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                          reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

bool fields_valid(const Manifest& m) {
  if (!updater::parse_version(m.version) || m.download_url != std::string(kBase) + "/downloads/TERVOX-Drive.exe")
    return false;
  if (m.exe_bytes < updater::kMinProgramBytes || m.exe_bytes > updater::kMaxProgramBytes) return false;
  if (m.exe_sha256.size() != 64) return false;
  for (char c : m.exe_sha256) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

void check_version(std::string_view text) {
  auto triple = updater::parse_version(text);
  if (!triple) {
    if (triple.error().text() != updater::kBadVersionText) broken("a version refused with another text", text);
    return;
  }
  const std::string printed =
      std::to_string((*triple)[0]) + "." + std::to_string((*triple)[1]) + "." + std::to_string((*triple)[2]);
  auto again = updater::parse_version(printed);
  if (!again || *again != *triple) broken("a printed version reads otherwise", printed);
  auto newer = updater::is_newer_version(text, printed);
  if (!newer || *newer) broken("a version newer than itself", text);
}

void check_hex(std::string_view text) {
  auto bytes = updater::decode_hex(text);
  if (!bytes) return;
  auto again = updater::decode_hex(hex(bytes->data(), bytes->size(), bytes->size() % 2 == 1));
  if (!again || *again != *bytes) broken("hexadecimal that does not decode back", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t edit = data[0];
  auto manifest = tervox::fuzz::read_and_check<Manifest>(tervox::fuzz::as_text(data + 1, size - 1));
  if (!manifest) return 0;
  check_version(manifest->version);
  check_hex(manifest->signature);

  const bool valid = updater::validate_manifest(*manifest, config()).has_value();
  if (valid && !(fields_valid(*manifest) && signed_by_test_key(*manifest)))
    broken("a manifest valid without its fields or the key's signature", manifest->signature);

  Manifest signed_copy = *manifest;
  const auto signature = signature_of(signed_text(signed_copy));
  signed_copy.signature = hex(signature.data(), signature.size(), edit & 0x80);
  if (edit & 0x40) signed_copy.signature = " \t" + signed_copy.signature + "\r\n";
  auto checked = updater::validate_manifest(signed_copy, config());
  if (checked.has_value() != fields_valid(signed_copy))
    broken(checked ? "a signed manifest with invalid fields passes" : "a signed manifest with valid fields fails",
           checked ? signed_copy.version : checked.error().text());

  Manifest edited = signed_copy;
  switch (edit % 4) {
    case 0:
      edited.version += "0";
      break;
    case 1:
      edited.exe_bytes ^= 1;
      break;
    case 2:
      edited.download_url += "/";
      break;
    default:
      if (edited.exe_sha256.empty()) return 0;
      edited.exe_sha256[0] = edited.exe_sha256[0] == '0' ? '1' : '0';
      break;
  }
  if (updater::validate_manifest(edited, config())) broken("an edited signed manifest passes", edited.version);
  return 0;
}
