#include "tervox/updater/handover.h"

namespace tervox::updater {

// The updater is not built yet: nothing is ever staged, so nothing is handed
// over, and the installer role installs nothing.
std::expected<bool, std::string> resume_pending_update(const std::filesystem::path&) { return false; }

void apply_update(const std::filesystem::path&) {}

}  // namespace tervox::updater
