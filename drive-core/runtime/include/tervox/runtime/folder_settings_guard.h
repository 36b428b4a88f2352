#pragma once
// The guard of a folder-settings change: while it lives, the `maintenance`
// flag of the queue runtime is set and no queue starts; no change starts
// while a queue runs.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tervox/foundation/error_text.h"
#include "tervox/runtime/sync_runtime.h"

namespace tervox::runtime {

inline constexpr std::string_view kQueueUnavailableGuardText = "Queue unavailable";
inline constexpr std::string_view kStopTransfersFirstText = "Stop transfers first";
inline constexpr std::string_view kFolderSettingsBusyText = "Folder settings are being updated";

// Clears `maintenance` when destroyed. The runtime must outlive the guard.
class FolderSettingsGuard {
 public:
  explicit FolderSettingsGuard(SyncRuntime& runtime) : runtime_(&runtime) {}
  FolderSettingsGuard(FolderSettingsGuard&& other) noexcept : runtime_(std::exchange(other.runtime_, nullptr)) {}
  FolderSettingsGuard& operator=(FolderSettingsGuard&&) = delete;
  ~FolderSettingsGuard() {
    if (runtime_ != nullptr) runtime_->maintenance.store(false);
  }

 private:
  SyncRuntime* runtime_;
};

// Under the queue-state lock (released before returning): poisoned gives
// "Queue unavailable", a running queue "Stop transfers first"; otherwise
// `maintenance` is set, and when it was set already the answer is "Folder
// settings are being updated".
[[nodiscard]] std::expected<FolderSettingsGuard, Refusal> acquire_folder_settings_guard(SyncRuntime& runtime);

// A second look at the queue with the guard held: nothing when it is idle,
// else `poisoned_text` or `running_text`. The lock is released at once.
[[nodiscard]] std::expected<void, Refusal> ensure_queue_idle(
    SyncRuntime& runtime, std::string_view poisoned_text = kQueueUnavailableGuardText,
    std::string_view running_text = kStopTransfersFirstText);

}  // namespace tervox::runtime
