/*
 * Keeps folder settings changes away from a running queue: both functions read the running flag
 * under the state lock, and the first also claims the maintenance flag for its caller.
 */
#include "tervox/runtime/folder_settings_guard.h"

namespace tervox::runtime {

std::expected<FolderSettingsGuard, Refusal> acquire_folder_settings_guard(SyncRuntime& runtime) {
  auto state = runtime.state.lock();
  if (!state) return std::unexpected(Refusal(std::string(kQueueUnavailableGuardText)));
  if ((*state)->running) return std::unexpected(Refusal(std::string(kStopTransfersFirstText)));
  // The exchange tests and sets in one step, so of two callers only one sees false and gets the
  // guard.
  if (runtime.maintenance.exchange(true)) return std::unexpected(Refusal(std::string(kFolderSettingsBusyText)));
  return FolderSettingsGuard(runtime);
}

std::expected<void, Refusal> ensure_queue_idle(SyncRuntime& runtime, std::string_view poisoned_text,
                                               std::string_view running_text) {
  auto state = runtime.state.lock();
  if (!state) return std::unexpected(Refusal(std::string(poisoned_text)));
  if ((*state)->running) return std::unexpected(Refusal(std::string(running_text)));
  return {};
}

}  // namespace tervox::runtime
