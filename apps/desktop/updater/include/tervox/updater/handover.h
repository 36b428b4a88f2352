#pragma once
// The two places where the program hands over to the installer: the start-up,
// which starts the installer for a staged update, and the installer role
// itself ("--apply-update" followed by the plan path).

#include <expected>
#include <filesystem>
#include <string>

namespace tervox::updater {

// True when the installer has been started for a staged update in
// `updates_dir` and the application must end now; false when there is
// nothing to hand over. The caller drops an error and starts normally.
[[nodiscard]] std::expected<bool, std::string> resume_pending_update(const std::filesystem::path& updates_dir);

// The installer role: installs the update that the plan at `plan_path`
// describes and records the outcome beside the plan.
void apply_update(const std::filesystem::path& plan_path);

}  // namespace tervox::updater
