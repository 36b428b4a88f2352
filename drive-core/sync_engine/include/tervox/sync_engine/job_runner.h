#pragma once
// One sync job from start to end, on the sequence runner's thread.
//
//   checks: the job exists and is bound, the service speaks the protocol,
//           the server folder has a name, the binding (made once when the job
//           never had one, under transport::check_server_folder_name) still
//           matches what the service knows
//   "sync_versions": the two-way run; status "conflict" or "ready"
//   other modes (one-way):
//     protect first baseline -> scan pass with two upload threads ->
//     reconcile first baseline (while still pending) ->
//     record scan + deletion safeguard ->
//     [mirror, files marked deleted: server listing, approved deletions] ->
//     four upload workers -> final status
//
// Job status moves (column `status` of sync_jobs):
//
//   any --start--> synchronizing --safeguard--> paused_needs_review (run ends)
//                       |
//                       +--> error    uploads remain open, queue not stopped
//                       +--> stopped  the queue or the job was stopped
//                       +--> conflict pending conflicts or deletion requests
//                       +--> ready    first baseline complete, last sync recorded
//
// Any other failure ends the run with its text and leaves the status where it
// was; the sequence runner records it. Everything written before a failure
// stays (binding, protection, recorded scan, tombstones, confirmed uploads).
//
// The run installs the queue's retry observer on its thread and puts the
// previous one back at every exit; it returns only after every thread it
// started has ended.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tervox/sync_engine/job_context.h"

namespace tervox::sync_engine {

inline constexpr std::string_view kJobNotFoundText = "Задание не найдено";
inline constexpr std::string_view kNoServerNameText = "У папки нет имени на сервере";
inline constexpr std::string_view kNeedsSetupText = "Папка требует повторной настройки";
inline constexpr std::string_view kSavedRootMissingText = "Сохранённый server root отсутствует";
inline constexpr std::string_view kKeyRequiredText =
    "Для зашифрованной папки требуется Master Key; включите Easy Recovery или восстановите ключ";
inline constexpr std::string_view kWorkerQueueText = "Ошибка worker queue";
inline constexpr std::string_view kJobStoppedText = "Передача этой папки остановлена; подтверждённые блоки сохранены";
inline constexpr std::string_view kTwoWayExchangeText = "Двусторонний обмен изменениями";

// Success, or the failure whose text is shown to the user.
[[nodiscard]] std::expected<void, SyncEngineError> run_sync_job(const JobRunContext& ctx, std::string_view session,
                                                                const std::optional<MasterKeyBytes>& master_key,
                                                                std::string_view job_id);

// The two-way run's progress of its local passes, shown in the queue record.
void on_two_way_progress(const runtime::AppHandle& app, std::uint64_t completed, std::uint64_t total,
                         std::string_view path);

}  // namespace tervox::sync_engine
