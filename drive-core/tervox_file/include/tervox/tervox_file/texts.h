#pragma once
// The user texts of the file hash, the container and the upload staging,
// each spelled once. The upload executor's errors read the same words for
// the same failures and take them from here.

#include <filesystem>
#include <string>
#include <string_view>

#include "tervox/foundation/unicode.h"

namespace tervox::tervox_file {

// A digest the crypto library could not compute.
inline constexpr std::string_view kDigestFailedText = "SHA-256 digest could not be started";
inline constexpr std::string_view kInvalidContainerText = "Некорректный или повреждённый TERVOX File v1";
inline constexpr std::string_view kMissingMasterKeyText = "Для зашифрованной папки отсутствует Master Key";
// Each prefix is followed by the path or the inner error's text.
inline constexpr std::string_view kLocalChangedPrefix = "Локальный файл изменился или недоступен: ";
inline constexpr std::string_view kFilesystemErrorPrefix = "Ошибка файловой системы: ";
inline constexpr std::string_view kStoreErrorPrefix = "Ошибка локальной базы: ";
inline constexpr std::string_view kEncryptionErrorPrefix = "Ошибка шифрования: ";

// kLocalChangedPrefix and the source's path, each component isolated.
inline std::string local_changed_text(const std::filesystem::path& source) {
  return std::string(kLocalChangedPrefix) + bidi_isolated_path(source.string());
}

}  // namespace tervox::tervox_file
