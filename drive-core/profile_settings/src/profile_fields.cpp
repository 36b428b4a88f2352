/*
 * Accepts or refuses one folder of an old profile, reporting the first group of checks that fails.
 * remote_root_id is not examined, so a folder without one can pass.
 */
#include "tervox/profile_settings/profile_fields.h"

#include <string_view>

#include "tervox/foundation/unicode.h"
#include "tervox/profile_settings/job_modes.h"

namespace tervox::profile_settings {
namespace {

constexpr std::size_t kMaxIdBytes = 256;

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace

std::expected<void, Refusal> parse_profile_fields(const ProfilePreviewFolder& folder) {
  // The id limit counts bytes, not characters. A std::string can carry a NUL, where a C path call
  // would stop reading.
  bool complete = !folder.id.empty() && folder.id.size() <= kMaxIdBytes && !is_blank(folder.local_path) &&
                  folder.local_path.find('\0') == std::string::npos && !is_blank(folder.root_name);
  if (!complete) return std::unexpected(Refusal(kIncompleteFolderText));
  if (!parse_sync_mode(folder.mode) || !parse_encryption_mode(folder.encryption) ||
      !is_known_priority(folder.priority)) {
    return std::unexpected(Refusal(kUnknownFolderValueText));
  }
  return {};
}

}  // namespace tervox::profile_settings
