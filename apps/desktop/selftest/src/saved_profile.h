#pragma once
// What the diagnostic modes read of the desktop application's own profile:
// its credential entries (service name "com.tervox.drive.pilot") and the path
// of its index database in the data folder. Nothing here writes.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tervox/platform/credential_store.h"
#include "tervox/secrets/secret_bytes.h"

namespace tervox::selftest {

// The Secret Service store of the desktop application.
std::shared_ptr<platform::CredentialStore> desktop_credentials();

// An entry's bytes: the store's failure text, or `missing_text` when the
// entry does not exist.
[[nodiscard]] std::expected<secrets::SecretBytes, std::string> read_saved_entry(platform::CredentialStore& store,
                                                                                std::string_view entry,
                                                                                std::string_view missing_text);
// Bytes read as text: the UTF-8 decoding error's text for bytes that are no text.
[[nodiscard]] std::expected<secrets::SecretString, std::string> saved_text(secrets::SecretBytes bytes);
// The two together.
[[nodiscard]] std::expected<secrets::SecretString, std::string> read_saved_text(platform::CredentialStore& store,
                                                                                std::string_view entry,
                                                                                std::string_view missing_text);

// The decoding error of bytes that are not valid UTF-8 ("invalid utf-8
// sequence of N bytes from index I", "incomplete utf-8 byte sequence from
// index I"); none for valid text. Names positions only, never the bytes.
std::optional<std::string> utf8_error_text(std::string_view bytes);

// "drive.sqlite" in the application's data folder; none when no folder can
// be named (no usable XDG_DATA_HOME or HOME).
std::optional<std::filesystem::path> profile_database();

}  // namespace tervox::selftest
