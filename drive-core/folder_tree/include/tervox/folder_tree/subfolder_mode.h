#pragma once
// Giving a subfolder of a job a mode of its own: the subfolder is split off as
// a job of its own with its own server folder, bound to its parent by a
// partition, so the parent leaves that subtree to it from then on.
//
// The call holds the folder-settings guard throughout (no queue starts, no
// other settings change runs), the store lock only for its checks and for the
// final write, and no lock across its service calls. Nothing is written
// locally before the final write, which is one transaction; what the service
// created before a later failure stays there without a local job.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tervox/account/service.h"
#include "tervox/app_state/app_state.h"
#include "tervox/folder_tree/errors.h"
#include "tervox/runtime/sync_runtime.h"
#include "tervox/secrets/secret_state.h"

namespace tervox::folder_tree {

inline constexpr std::string_view kInvalidSubfolderModeText = "Invalid subfolder mode";
inline constexpr std::string_view kSelectSubfolderText = "Select a subfolder";
inline constexpr std::string_view kSharedFolderModesText = "Shared folder modes are controlled by their owner";
inline constexpr std::string_view kSubfolderHasSettingsPrefix = "This subfolder already has settings: ";
// The longest base of a subfolder job's name, in bytes, before its short id.
inline constexpr std::size_t kSubfolderNameBaseMaxBytes = 220;

// True when `root_id` is present and names a root shared with this user.
bool is_shared_root_id(const std::optional<std::string>& root_id);
// `relative_path` with every "/" replaced by " - ".
std::string subfolder_display_name(std::string_view relative_path);
// The first eight characters of `id`.
std::string_view short_id(std::string_view id);
// "<parent name> - <pieces joined by ' - '>", cut to at most 220 bytes on a
// character boundary, then " - " and the short id of `new_job_id`.
std::string subfolder_job_name(std::string_view parent_root_name, std::string_view relative_path,
                               std::string_view new_job_id);

// Splits `relative_path` of the job off as a job in `mode` ("sync_versions"
// or "archive"); answers the new job's id. A job name that may not become a
// server folder's name (transport::check_server_folder_name: a control
// character in the parent's name or in the path) is refused before any
// request, with nothing written.
[[nodiscard]] std::expected<std::string, FolderTreeError> set_subfolder_mode(
    app_state::AppState& app, secrets::SecretState& secrets, runtime::SyncRuntime& runtime,
    const account::AccountService& service, std::string_view job_id, std::string_view relative_path,
    std::string_view mode);

}  // namespace tervox::folder_tree
