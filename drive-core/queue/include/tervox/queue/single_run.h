#pragma once
// One job run to its end outside the queue, on the calling thread: a
// "sync_versions" job gets one quiet two-way run; any other job is scanned
// and recorded through the job gate and its pending uploads are sent one by
// one until none is left, ending with an activity record on the service.
//
// It reports nothing to the queue record and starts no threads. It refuses
// while folder settings are being changed or a queue runs (or waits to run)
// the same job, and takes the shared store's mutex only for its store steps;
// scanning and uploading go through a private connection, so commands that
// need the index stay responsive meanwhile. The job status stays as the job
// gate set it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tervox/executor/executor_context.h"
#include "tervox/foundation/error_text.h"
#include "tervox/queue/queue_app.h"
#include "tervox/store/store_error.h"
#include "tervox/sync_engine/job_gate.h"
#include "tervox/transport/clients.h"
#include "tervox/transport/errors.h"
#include "tervox/two_way/errors.h"

namespace tervox::queue {

inline constexpr std::string_view kJobInQueueText = "Папка уже синхронизируется в очереди";
inline constexpr std::string_view kMaintenanceText = "Устанавливается обновление или сохраняются настройки";

// The error of a run outside the queue: its own refusal, or the error of the
// step that failed, as that step's module gave it.
using SingleRunError =
    ModuleError<store::StoreError, transport::ApiError, transport::StorageError, transport::DriveApiError,
                two_way::TwoWayError, IoError, sync_engine::JobError, executor::ExecutorError, secrets::SecretStoreError>;

// The number of transferred files.
[[nodiscard]] std::expected<std::uint64_t, SingleRunError> run_archive_queue(const QueueApp& app,
                                                                             std::string_view job_id);

// Posts "Синхронизация папки «{}»: передано файлов {}" as a "sync_cycle"
// success; consumes the client.
[[nodiscard]] std::expected<void, transport::DriveApiError> report_sync_cycle_activity(std::string_view root_name,
                                                                                       std::uint64_t count,
                                                                                       transport::DriveClient client);

}  // namespace tervox::queue
