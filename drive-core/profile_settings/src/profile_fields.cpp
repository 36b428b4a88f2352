#include "tervox/profile_settings/profile_fields.h"

#include <array>
#include <string_view>

#include "tervox/foundation/unicode.h"

namespace tervox::profile_settings {
namespace {

constexpr std::size_t kMaxIdBytes = 256;

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& allowed) {
  for (auto a : allowed) {
    if (text == a) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 4> kModes = {"mirror", "archive", "full_backup", "sync_versions"};
constexpr std::array<std::string_view, 2> kEncryptions = {"plain", "encrypted"};
constexpr std::array<std::string_view, 3> kPriorities = {"low", "medium", "high"};

}  // namespace

std::expected<void, std::string> parse_profile_fields(const ProfilePreviewFolder& folder) {
  bool complete = !folder.id.empty() && folder.id.size() <= kMaxIdBytes && !is_blank(folder.local_path) &&
                  folder.local_path.find('\0') == std::string::npos && !is_blank(folder.root_name);
  if (!complete) return std::unexpected(std::string(kIncompleteFolderText));
  if (!is_one_of(folder.mode, kModes) || !is_one_of(folder.encryption, kEncryptions) ||
      !is_one_of(folder.priority, kPriorities)) {
    return std::unexpected(std::string(kUnknownFolderValueText));
  }
  return {};
}

}  // namespace tervox::profile_settings
