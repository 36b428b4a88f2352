#pragma once
// The queue commands of the page and the sequence runner they start.
//
// Queue life, as the queue state shows it:
//
//   idle (running false) --start_sync_sequence--> starting ("queued", running)
//     --runner takes a job--> running a job (phase statuses)
//     --queue empty or stopped--> ended ("completed", "conflict", "error" or
//                                 "paused"; running false) --start--> ...
//
// A start while a queue runs only appends to it. At most one runner exists:
// it starts only while `running` is false, and `running` is set in the same
// critical section. The runner clears `running` on every exit, an exception
// included; a runner thread that cannot be created leaves the queue "error"
// with the reason, not running.
//
// Locks: the queue-state lock before the gate's lock and before the store
// mutex. Whoever holds the queue-state lock only tries the store mutex (a job
// run may hold the store while it reports progress); the commands read the
// secrets and the job list before they take the queue-state lock.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/foundation/error_text.h"
#include "tervox/queue/queue_app.h"
#include "tervox/secrets/secret_store.h"
#include "tervox/store/store_error.h"

namespace tervox::queue {

inline constexpr std::string_view kQueueFinishedText = "Очередь синхронизации завершена";

// The error of the queue commands: their own refusal (the fixed texts of
// the secrets' getters among them), the store's error of the job list, or
// the credential store's error.
using QueueError = ModuleError<store::StoreError, secrets::SecretStoreError>;

// Nothing, or the error whose text the page shows.
[[nodiscard]] std::expected<void, QueueError> start_sync_sequence(
    const QueueApp& app, std::string_view job_id, const std::optional<std::vector<std::string>>& ordered_job_ids);
[[nodiscard]] std::expected<void, QueueError> stop_sync_sequence(runtime::SyncRuntime& runtime);
[[nodiscard]] std::expected<void, QueueError> pause_sync_job(runtime::SyncRuntime& runtime, std::string_view job_id);
[[nodiscard]] std::expected<void, QueueError> resume_sync_job(runtime::SyncRuntime& runtime, std::string_view job_id);
[[nodiscard]] std::expected<void, QueueError> stop_sync_job(const QueueApp& app, std::string_view job_id);

// The folder-settings guard that keeps queues from starting while a job's
// settings change is the runtime's (tervox/runtime/folder_settings_guard.h),
// which the job, subfolder and two-way maintenance commands take; a start
// refuses while it is held.

}  // namespace tervox::queue
