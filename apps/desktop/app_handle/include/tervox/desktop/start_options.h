#pragma once
// What the process entry hands to the desktop start-up, from the command
// line.

#include <filesystem>
#include <optional>

namespace tervox::desktop {

struct StartOptions {
  // Where the unattended run writes its status file; only ever present
  // together with start_all, and only an absolute path ending in ".json"
  // inside an existing folder.
  std::optional<std::filesystem::path> status_file;
  // "--start-all": every configured job is queued once at start.
  bool start_all = false;

  bool operator==(const StartOptions&) const = default;
};

}  // namespace tervox::desktop
