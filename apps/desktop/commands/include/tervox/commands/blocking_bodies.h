#pragma once
// The bodies of the four folder commands that run on the blocking pool. Each
// is given only the application handle and looks up the shared states it
// needs in the handle's registry; an unregistered state is its answer
// ("state `state` of command `remote_roots` was not registered ...").
// They take service requests or whole database reads, so they run on the
// blocking pool, never on the main thread.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tervox/desktop/app_handle.h"
#include "tervox/jobs/errors.h"
#include "tervox/jobs/records.h"
#include "tervox/profile_import/commands.h"
#include "tervox/profile_import/errors.h"

namespace tervox::commands {

// `remote_roots`: the account's active server folders with this device's
// binding.
[[nodiscard]] std::expected<std::vector<jobs::RemoteRootInfo>, jobs::JobsError> server_roots_blocking(
    desktop::AppHandle& app);

// `attach_remote_root`: binds the server folder to the local folder; the id
// of the job written.
[[nodiscard]] std::expected<std::string, jobs::JobsError> map_folders_blocking(
    desktop::AppHandle& app, const jobs::AttachRemoteRootRequest& request);

// `preview_profile_folders`: the folders of a previous profile (none: the
// default previous profile).
[[nodiscard]] std::expected<profile_import::ProfilePreview, profile_import::ProfileImportError>
preview_old_profile_blocking(desktop::AppHandle& app, const std::optional<std::string>& source_path);

// `import_profile_folders`: imports the previewed folders that were chosen.
[[nodiscard]] std::expected<profile_import::ImportResult, profile_import::ProfileImportError>
import_old_profile_blocking(desktop::AppHandle& app, const profile_import::ImportProfileRequest& request);

}  // namespace tervox::commands
