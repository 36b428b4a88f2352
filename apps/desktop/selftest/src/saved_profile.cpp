/*
 * Reads the desktop profile's credential entries, as raw bytes or as checked UTF-8 text, and names
 * its index database. A text read has two stages: read_saved_entry fetches the bytes, then
 * saved_text passes them through utf8_error_text, and the first failure's text ends the read.
 * Nothing is kept between calls: the caller opens the store and passes it in.
 */
#include "saved_profile.h"

#include <fmt/format.h>

#include "tervox/platform/data_dir.h"
#include "tervox/secrets/secret_store.h"

namespace tervox::selftest {
namespace {

// The length of the UTF-8 sequence that `lead` begins, 0 for a byte that
// begins none.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, and a lead above 0xF4 would pass
  // U+10FFFF, so they get 0, as do the continuation bytes 0x80 to 0xBF.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `byte` may follow `lead` as the second byte of its sequence.
bool valid_second(unsigned char lead, unsigned char byte) {
  // Four leads narrow the range of the second byte: 0xE0 and 0xF0 to shut out overlong forms, 0xED
  // to shut out surrogates (ED A0 would begin U+D800), 0xF4 to stay within U+10FFFF.
  switch (lead) {
    case 0xE0:
      return byte >= 0xA0 && byte <= 0xBF;
    case 0xED:
      return byte >= 0x80 && byte <= 0x9F;
    case 0xF0:
      return byte >= 0x90 && byte <= 0xBF;
    case 0xF4:
      return byte >= 0x80 && byte <= 0x8F;
    default:
      return byte >= 0x80 && byte <= 0xBF;
  }
}

}  // namespace

std::shared_ptr<platform::CredentialStore> desktop_credentials() {
  return platform::open_system_credential_store(secrets::credential_service_name());
}

std::optional<std::string> utf8_error_text(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const std::size_t length = sequence_length(lead);
    if (length == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    // The bytes of the sequence that are well placed.
    std::size_t good = 1;
    while (good < length && i + good < bytes.size()) {
      const auto byte = static_cast<unsigned char>(bytes[i + good]);
      const bool fits = good == 1 ? valid_second(lead, byte) : byte >= 0x80 && byte <= 0xBF;
      if (!fits) break;
      ++good;
    }
    if (good < length) {
      // Input that ends early differs from a wrong byte: E2 82 alone is incomplete from index 0,
      // while E2 82 41 is an invalid sequence of 2 bytes from index 0.
      if (i + good == bytes.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
    }
    i += length;
  }
  return std::nullopt;
}

std::expected<secrets::SecretBytes, std::string> read_saved_entry(platform::CredentialStore& store,
                                                                  std::string_view entry,
                                                                  std::string_view missing_text) {
  auto value = secrets::secret_get(store, entry);
  if (!value) return std::unexpected(value.error().text());
  // The store answered, but holds no such entry.
  if (!*value) return std::unexpected(std::string(missing_text));
  return std::move(**value);
}

std::expected<secrets::SecretString, std::string> saved_text(secrets::SecretBytes bytes) {
  secrets::SecretString text(std::move(bytes));
  if (auto error = utf8_error_text(text.view())) return std::unexpected(std::move(*error));
  return text;
}

std::expected<secrets::SecretString, std::string> read_saved_text(platform::CredentialStore& store,
                                                                  std::string_view entry,
                                                                  std::string_view missing_text) {
  auto bytes = read_saved_entry(store, entry, missing_text);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return saved_text(std::move(*bytes));
}

std::optional<std::filesystem::path> profile_database() {
  auto folder = platform::data_dir();
  if (!folder) return std::nullopt;
  return *folder / "drive.sqlite";
}

}  // namespace tervox::selftest
