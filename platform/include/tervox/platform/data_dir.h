#pragma once
// The application's data folder: $XDG_DATA_HOME, else $HOME/.local/share,
// joined with the application identifier.

#include <filesystem>
#include <optional>
#include <string_view>

namespace tervox::platform {

inline constexpr std::string_view kApplicationId = "com.tervox.drive.pilot";

// The folder, or nothing when neither variable gives an absolute path.
// The folder is not created.
std::optional<std::filesystem::path> data_dir();

}  // namespace tervox::platform
