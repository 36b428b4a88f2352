#pragma once
// The first one-way run of a job (its first baseline) may meet a server
// folder that already holds files, some of them uploaded earlier from this
// very folder. Two halves keep those from being sent again:
//
//   protect_first_baseline    before the scan: the server's paths become the
//                             job's protected paths, whose uploads the store
//                             holds back.
//   reconcile_first_baseline  after the scan: make sure the server has content
//                             hashes (polling its verification when some are
//                             missing), mark local files with the same path,
//                             size and SHA-256 as synced, abort stale sessions
//                             of protected files, seed the server ids of every
//                             server file that exists locally, lift the
//                             protection.
//
// Protection lifecycle: set at every run while `first_baseline_complete` is 0,
// emptied by a reconciliation or by any run after the first baseline is
// complete. A run that fails between the halves keeps the protection, so the
// held-back uploads wait for a later reconciliation.

#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/platform/clock.h"
#include "tervox/profile_settings/path_key.h"
#include "tervox/scanner/scan_types.h"
#include "tervox/store/jobs.h"
#include "tervox/sync_engine/job_context.h"
#include "tervox/transport/clients.h"
#include "tervox/transport/service_records.h"

namespace tervox::sync_engine {

inline constexpr std::string_view kNoServerFolderText = "Не задана серверная папка";
inline constexpr std::string_view kCheckStoppedText = "Проверка остановлена";
inline constexpr std::string_view kVerificationFailedText =
    "Не удалось проверить старые серверные файлы. Передача существующих файлов приостановлена; данные сохранены";

using profile_settings::relative_remote_path;

// The relative paths of the items inside the folder; duplicates collapse.
std::set<std::string> collect_relative_paths(std::span<const transport::ManifestItem> items,
                                             std::string_view root_name);

struct FirstBaseline {
  // The server listing of a first run; none once the first baseline is complete.
  std::optional<std::vector<transport::ManifestItem>> manifest;
  std::set<std::string> protected_paths;
};

[[nodiscard]] std::expected<FirstBaseline, SyncEngineError> protect_first_baseline(const runtime::AppHandle& app,
                                                                                   const transport::ApiClient& client,
                                                                                   const store::SyncJob& job);

struct ReconcileInput {
  const JobRunContext* context = nullptr;
  const transport::ApiClient* client = nullptr;
  std::string_view session;
  const store::SyncJob* job = nullptr;
  const scanner::ScanResult* scan = nullptr;
  // From protect_first_baseline; none reads as an empty listing.
  const std::optional<std::vector<transport::ManifestItem>>* manifest = nullptr;
  StopCheck stop;
  // The one-second wait between verification polls.
  platform::Clock* clock = &platform::system_clock();
};

[[nodiscard]] std::expected<void, SyncEngineError> reconcile_first_baseline(const ReconcileInput& in);

}  // namespace tervox::sync_engine
