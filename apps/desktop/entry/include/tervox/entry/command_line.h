#pragma once
// The command line of the program: argument 1 chooses the role, argument 2
// is that role's argument (the installer's takes argument 3 too), later
// arguments are ignored.
//
//   (none, or no option below)            the desktop application
//   --start-all [status file]             the desktop application, every job queued
//   --apply-update [plan [program]]       the installer, started by program
//   --two-way-step CONFIG ... (eleven)    a self-test or diagnostic mode
//
// Options are compared byte for byte, case-sensitively; an argument that is
// no option starts the desktop application without a word.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "tervox/desktop/start_options.h"

namespace tervox::entry {

enum class SelfTestMode {
  TwoWayStep,
  SyncLivePilot,
  BaselineLiveTest,
  BackupFormatsCheck,
  SecretProbeWrite,
  SecretProbeRead,
  WebHistoryFixture,
  VerifyWebHistory,
  StartCurrentBaseline,
  VerifyCurrentProfile,
  DiagnoseProjectsManifest,
};

// One self-test row of the option table.
struct SelfTestRow {
  std::string_view option;
  SelfTestMode mode;
  // The failure text when argument 2 is missing.
  std::string_view missing_argument_text;
  // The failure line is this prefix, the failure text and a line feed.
  std::string_view failure_prefix;
};

inline constexpr SelfTestRow kSelfTestRows[] = {
    {"--two-way-step", SelfTestMode::TwoWayStep, "Config required", "Two-way native check failed: "},
    {"--sync-live-pilot", SelfTestMode::SyncLivePilot, "Config file required", "Native live pilot failed: "},
    {"--baseline-live-test", SelfTestMode::BaselineLiveTest, "Config required", "Baseline test failed: "},
    {"--backup-formats-check", SelfTestMode::BackupFormatsCheck, "Config required", "Native backup check failed: "},
    {"--secret-probe-write", SelfTestMode::SecretProbeWrite, "Report path required",
     "System secret-store probe failed: "},
    {"--secret-probe-read", SelfTestMode::SecretProbeRead, "Report path required",
     "System secret-store probe failed: "},
    {"--web-history-fixture", SelfTestMode::WebHistoryFixture, "Report path required",
     "Web history diagnostic failed: "},
    {"--verify-web-history", SelfTestMode::VerifyWebHistory, "Report path required", "Web history diagnostic failed: "},
    {"--start-current-baseline", SelfTestMode::StartCurrentBaseline, "Report path required",
     "Baseline verification failed: "},
    {"--verify-current-profile", SelfTestMode::VerifyCurrentProfile, "Report path required",
     "Read-only profile verification failed: "},
    {"--diagnose-projects-manifest", SelfTestMode::DiagnoseProjectsManifest, "Report path required",
     "Manifest diagnostic: "},
};

inline constexpr std::string_view kStartAllOption = "--start-all";
inline constexpr std::string_view kApplyUpdateOption = "--apply-update";

struct DesktopRole {
  desktop::StartOptions options;
  bool operator==(const DesktopRole&) const = default;
};

struct ApplyUpdateRole {
  // None: the process ends at once with code 0.
  std::optional<std::filesystem::path> plan;
  // The program that started the installer, after the plan path.
  std::optional<std::filesystem::path> launched_by;
  bool operator==(const ApplyUpdateRole&) const = default;
};

struct SelfTestRole {
  const SelfTestRow* row = nullptr;  // into kSelfTestRows
  // None: the row's missing-argument text is the failure.
  std::optional<std::filesystem::path> argument;
  bool operator==(const SelfTestRole&) const = default;
};

using Role = std::variant<DesktopRole, ApplyUpdateRole, SelfTestRole>;

// The role of `args` (argument 0 is the program). Arguments are bytes; a
// path argument is taken as the bytes the system gave.
Role choose_role(std::span<const std::string_view> args);

// The status file of "--start-all" named by `argument`, when all of these
// hold, tested in order: the path is absolute; the extension of its final
// name is exactly "json" (the part after the name's last dot, which must not
// be its first character: ".json" has none); it has a parent folder; that
// parent is an existing directory, links followed. Trailing "/" and "/."
// are not part of the final name. None otherwise, without any message.
std::optional<std::filesystem::path> status_file_of(std::string_view argument);

}  // namespace tervox::entry
