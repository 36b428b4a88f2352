#pragma once
// The headless self-test and diagnostic modes. Each runs on the calling
// thread with its own store connections and clients, keeps the session in
// memory only, writes its own report and answers success or one failure,
// whose text the process entry prints after the mode's own words.

#include <expected>
#include <filesystem>

#include "tervox/selftest/frame.h"

namespace tervox::selftest {

using ModeResult = std::expected<void, SelftestError>;

// Each takes the configuration file of the mode.
[[nodiscard]] ModeResult run_two_way_step(const std::filesystem::path& config);
[[nodiscard]] ModeResult run_sync_live_pilot(const std::filesystem::path& config);
[[nodiscard]] ModeResult run_baseline_live_test(const std::filesystem::path& config);
[[nodiscard]] ModeResult run_backup_formats_check(const std::filesystem::path& config);

// Each takes the report path of the mode.
[[nodiscard]] ModeResult run_secret_probe(const std::filesystem::path& report, bool write);
[[nodiscard]] ModeResult run_web_history_check(const std::filesystem::path& report, bool verify);
[[nodiscard]] ModeResult start_current_baseline(const std::filesystem::path& report);
[[nodiscard]] ModeResult verify_current_profile(const std::filesystem::path& report);
[[nodiscard]] ModeResult diagnose_projects_manifest(const std::filesystem::path& report);

}  // namespace tervox::selftest
