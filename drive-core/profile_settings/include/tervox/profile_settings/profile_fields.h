#pragma once

#include <expected>
#include <optional>
#include <string>

#include "tervox/foundation/error_text.h"

namespace tervox::profile_settings {

// One folder setting of a previous profile, texts exactly as stored there.
struct ProfilePreviewFolder {
  std::string id;
  std::string local_path;
  std::optional<std::string> remote_root_id;
  std::string root_name;
  std::string mode;
  std::string encryption;
  std::string priority;

  bool operator==(const ProfilePreviewFolder&) const = default;
};

inline constexpr const char* kIncompleteFolderText = "В старом профиле есть неполная запись папки";
inline constexpr const char* kUnknownFolderValueText = "В старом профиле неизвестный режим, шифрование или приоритет";

// Checks one folder: first completeness (id of 1 to 256 bytes, local_path not
// blank and without NUL, root_name not blank), then the mode, encryption and
// priority texts (exact, case-sensitive). Refuses with the fixed Russian text
// of the first failed check; writes nothing.
[[nodiscard]] std::expected<void, Refusal> parse_profile_fields(const ProfilePreviewFolder& folder);

}  // namespace tervox::profile_settings
