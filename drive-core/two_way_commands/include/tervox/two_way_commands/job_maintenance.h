#pragma once
// Commands that work on one job outside the run queue: a scan of a one-way
// job's folder without transfers, the conflicts and deletion requests a
// two-way run left for the user, and the reset of a job's content index.
//
// Locks: `scan_sync_job` holds the shared store lock for its whole scan; the
// conflict, deletion and index commands never take it and use connections of
// their own to the state's database, so they run while the queue works.
// `clear_content_index` holds the folder-settings guard, which keeps the queue
// from starting until it is done.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/app_state/app_state.h"
#include "tervox/json/record.h"
#include "tervox/runtime/sync_runtime.h"
#include "tervox/two_way/state_store.h"
#include "tervox/two_way_commands/errors.h"

namespace tervox::two_way_commands {

inline constexpr std::string_view kTwoWayScanRefusedText =
    "Для двустороннего режима используйте запуск синхронизации: отдельная очередь загрузок отключена";

struct ScanSummary {
  std::uint64_t current_files = 0;
  std::uint64_t changed_files = 0;
  std::uint64_t missing_files = 0;
  std::uint64_t queued_uploads = 0;
  std::optional<std::string> paused_reason;  // none: the job went on to "synchronizing"
  bool operator==(const ScanSummary&) const = default;
};
constexpr auto describe_record(json::Tag<ScanSummary>) {
  return json::record<ScanSummary>("ScanSummary", json::field<&ScanSummary::current_files>("current_files"),
                                   json::field<&ScanSummary::changed_files>("changed_files"),
                                   json::field<&ScanSummary::missing_files>("missing_files"),
                                   json::field<&ScanSummary::queued_uploads>("queued_uploads"),
                                   json::field<&ScanSummary::paused_reason>("paused_reason"));
}

// Scans a bound one-way job's folder and records what changed; uploads wait
// for the job's next run. A two-way job is refused and left unchanged.
[[nodiscard]] std::expected<ScanSummary, CommandError> scan_sync_job(app_state::AppState& app, std::string_view job_id);

// The job's open and decided conflicts, then its deletion requests waiting
// for approval, each by path.
[[nodiscard]] std::expected<std::vector<two_way::SyncConflictItem>, CommandError> sync_conflicts(
    app_state::AppState& app, std::string_view job_id);

// Stores "local", "remote" or "both" for the conflict at `path`; the next
// two-way run carries it out.
[[nodiscard]] std::expected<void, CommandError> resolve_sync_conflict(app_state::AppState& app, std::string_view job_id,
                                                                      std::string_view path, std::string_view choice);

// Records the user's decision on the deletion request at `path`, only while
// the stored request still has `fingerprint`.
[[nodiscard]] std::expected<void, CommandError> confirm_sync_deletion(app_state::AppState& app, std::string_view job_id,
                                                                      std::string_view path,
                                                                      std::string_view fingerprint, bool approve);

// Makes the job's next run read and hash every file again and repeat its
// first baseline. Refused while a queue runs or another settings change holds
// the guard.
[[nodiscard]] std::expected<void, CommandError> clear_content_index(app_state::AppState& app,
                                                                    runtime::SyncRuntime& runtime,
                                                                    std::string_view job_id);

}  // namespace tervox::two_way_commands
