/*
 * Connects the folder commands to the jobs and profile_import functions that do their work,
 * fetching shared states from the application's registry on the way. A failed lookup returns at
 * once, so the work starts with its states present or not at all. The states are held as local
 * shared pointers and passed on by reference, which keeps them alive until the work returns.
 */
#include "tervox/commands/blocking_bodies.h"

#include "call.h"
#include "tervox/app_state/state_registry.h"
#include "tervox/jobs/remote_roots.h"
#include "tervox/runtime/sync_runtime.h"
#include "tervox/secrets/secret_state.h"

namespace tervox::commands {

using app_state::AppState;
using app_state::injected_state;
using runtime::SyncRuntime;
using secrets::SecretState;

std::expected<std::vector<jobs::RemoteRootInfo>, jobs::JobsError> server_roots_blocking(desktop::AppHandle& app) {
  auto& registry = app.registry();
  // The last two arguments serve the error text: the parameter's name and the command as the page
  // knows it, "remote_roots", not this function's name.
  auto state = TERVOX_TRY(injected_state<AppState>(registry, "state", "remote_roots"));
  auto secrets = TERVOX_TRY(injected_state<SecretState>(registry, "secrets", "remote_roots"));
  return jobs::remote_roots(*state, *secrets, *internal::service_of(app));
}

std::expected<std::string, jobs::JobsError> map_folders_blocking(desktop::AppHandle& app,
                                                                 const jobs::AttachRemoteRootRequest& request) {
  auto& registry = app.registry();
  auto state = TERVOX_TRY(injected_state<AppState>(registry, "state", "attach_remote_root"));
  auto secrets = TERVOX_TRY(injected_state<SecretState>(registry, "secrets", "attach_remote_root"));
  // Looked up last, so when several states are missing the answer names the earliest: `state`,
  // then `secrets`, then `runtime`.
  auto runtime = TERVOX_TRY(injected_state<SyncRuntime>(registry, "runtime", "attach_remote_root"));
  return jobs::attach_remote_root(*state, *secrets, *runtime, *internal::service_of(app), request);
}

std::expected<profile_import::ProfilePreview, profile_import::ProfileImportError> preview_old_profile_blocking(
    desktop::AppHandle& app, const std::optional<std::string>& source_path) {
  // Previewing needs neither the runtime nor the secrets, so it works without them being
  // registered; an absent `source_path` is passed on as it is.
  auto state = TERVOX_TRY(injected_state<AppState>(app.registry(), "state", "preview_profile_folders"));
  return profile_import::preview_profile_folders(*state, source_path);
}

std::expected<profile_import::ImportResult, profile_import::ProfileImportError> import_old_profile_blocking(
    desktop::AppHandle& app, const profile_import::ImportProfileRequest& request) {
  auto& registry = app.registry();
  auto state = TERVOX_TRY(injected_state<AppState>(registry, "state", "import_profile_folders"));
  // Importing takes the runtime as well, unlike the preview, so a preview can succeed where the
  // import is refused for an unregistered `runtime`.
  auto runtime = TERVOX_TRY(injected_state<SyncRuntime>(registry, "runtime", "import_profile_folders"));
  return profile_import::import_profile_folders(*state, *runtime, request);
}

}  // namespace tervox::commands
