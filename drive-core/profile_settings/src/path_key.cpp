#include "tervox/profile_settings/path_key.h"

#include <algorithm>

#include "tervox/foundation/unicode.h"

namespace tervox::profile_settings {

std::string normalize_path_key(std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  while (!slashed.empty() && slashed.back() == '/') slashed.pop_back();
  return fold_case(slashed);
}

}  // namespace tervox::profile_settings
