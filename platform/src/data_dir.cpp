/*
 * Picks the data folder without creating it; an unset, empty or relative variable is skipped, and
 * with neither usable there is no folder.
 */
#include "tervox/platform/data_dir.h"

#include <cstdlib>

namespace tervox::platform {

std::optional<std::filesystem::path> data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / kApplicationId;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share" / kApplicationId;
  }
  return std::nullopt;
}

}  // namespace tervox::platform
