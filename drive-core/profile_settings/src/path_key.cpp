/*
 * Builds case-folded keys for local paths and cuts service paths relative to a root, where case
 * counts.
 */
#include "tervox/profile_settings/path_key.h"

#include <algorithm>

#include "tervox/foundation/unicode.h"

namespace tervox::profile_settings {

std::string normalize_path_key(std::string_view path) {
  std::string slashed(path);
  // Runs before the trimming so that trailing backslashes go too: "C:\" becomes "C:/", then "C:",
  // then "c:".
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  while (!slashed.empty() && slashed.back() == '/') slashed.pop_back();
  return fold_case(slashed);
}

namespace {

std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> relative_remote_path(std::string_view root, std::string_view path) {
  root = trim_slashes(root);
  path = trim_slashes(path);
  if (path == root) return std::string();
  // The slash test keeps siblings apart: under root "a/b", "a/b/c" gives "c" but "a/bc" gives
  // none.
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
    return std::string(path.substr(root.size() + 1));
  }
  return std::nullopt;
}

}  // namespace tervox::profile_settings
