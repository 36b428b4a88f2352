#pragma once
// The one shared record of the sync queue, and the snapshot the page polls.
//
// `SyncRuntime` holds the queue state behind a poisonable mutex, the pause/
// stop gate of the running job and two flags. Background work never pushes
// anything to the page: it changes the state under its lock (see
// phase_progress.h), and `sync_runtime_status` copies it out.
//
// Lock order: the state lock comes before the store lock and before the
// gate's lock. `sync_runtime_status` holds the state lock and only tries the
// store lock, so a poll never waits behind a long store transaction.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tervox/foundation/error_text.h"
#include "tervox/foundation/poison_mutex.h"
#include "tervox/json/record.h"
#include "tervox/runtime/transfer_control.h"
#include "tervox/store/connection.h"

namespace tervox::runtime {

inline constexpr std::string_view kStatusUnavailableText = "Статус очереди недоступен";
// The texts of a lock whose holder failed: the queue state's, and the shared
// store's.
inline constexpr std::string_view kQueueUnavailableText = "Очередь недоступна";
inline constexpr std::string_view kStoreBusyText = "Локальная база занята";
inline constexpr std::string_view kWaitingConnectionStatus = "waiting_connection";

struct ResumeStatus {
  std::string status;
  std::string message;
  bool operator==(const ResumeStatus&) const = default;
};

// The queue state. Counters are unsigned 64-bit; texts are UTF-8.
struct SyncRuntimeState {
  std::string status = "idle";
  std::string message = "Очередь пуста";
  bool running = false;
  std::vector<std::string> queued_job_ids;  // still to run; the running job is not here
  std::optional<std::string> current_job_id;
  std::optional<std::string> current_root_name;
  std::uint64_t completed_jobs = 0;
  std::uint64_t total_jobs = 0;
  std::uint64_t processed_files = 0;
  std::uint64_t uploaded_files = 0;
  // What to show again when the last network wait ends.
  std::optional<ResumeStatus> resume_status;
  std::uint64_t connection_waits = 0;  // threads that wait to retry right now
  std::optional<std::string> last_network_error;
  std::uint64_t network_failures = 0;  // waits that began
  std::uint64_t check_completed = 0;
  std::uint64_t check_total = 0;
  std::uint64_t check_bytes = 0;
  std::string check_path;
  std::uint64_t current_job_total_files = 0;
  std::uint64_t current_job_completed_files = 0;
  std::uint64_t current_job_total_bytes = 0;
  std::uint64_t completed_bytes_base = 0;
  std::uint64_t current_job_completed_bytes = 0;
  std::optional<std::string> current_file;
  std::uint64_t current_file_bytes = 0;
  std::uint64_t current_file_total_bytes = 0;
  std::uint64_t active_workers = 0;

  bool operator==(const SyncRuntimeState&) const = default;
};

// The state a process starts with: "idle", "Очередь пуста", all else empty.
SyncRuntimeState initial_runtime_status();

struct SyncRuntime {
  SyncRuntime() : state(initial_runtime_status()) {}
  PoisonMutex<SyncRuntimeState> state;
  TransferControl control;
  // A stop of the whole queue was asked for; read without the state lock.
  std::atomic<bool> stop_requested{false};
  // Folder settings are being changed or an update is being installed.
  std::atomic<bool> maintenance{false};
};

// The shared store connection of the application, behind its mutex.
using SharedStore = PoisonMutex<std::optional<store::StoreConnection>>;

// The part of the application's shared state that the queue runtime needs:
// the shared store connection and the queue record. Cheap to copy into a
// thread; every copy names the same states.
struct AppHandle {
  std::shared_ptr<SharedStore> store;
  std::shared_ptr<SyncRuntime> runtime;
};

// The snapshot the page polls; members in the order of its JSON keys.
struct SyncRuntimeStatus {
  bool paused = false;
  bool running = false;
  std::string status;
  std::string message;
  std::optional<std::string> current_job_id;
  std::optional<std::string> current_root_name;
  std::uint64_t completed_jobs = 0;
  std::uint64_t total_jobs = 0;
  std::uint64_t processed_files = 0;
  std::uint64_t uploaded_files = 0;
  std::string phase_status;
  std::optional<std::string> last_network_error;
  std::uint64_t network_failures = 0;
  std::uint64_t check_completed = 0;
  std::uint64_t check_total = 0;
  std::uint64_t check_bytes = 0;
  std::string check_path;
  std::uint64_t current_job_total_files = 0;
  std::uint64_t current_job_completed_files = 0;
  std::uint64_t current_job_completed_bytes = 0;
  std::uint64_t current_job_total_bytes = 0;
  std::optional<std::string> current_file;
  std::uint64_t current_file_bytes = 0;
  std::uint64_t current_file_total_bytes = 0;
  std::uint64_t active_workers = 0;
  std::vector<std::string> queued_job_ids;

  bool operator==(const SyncRuntimeStatus&) const = default;
};

constexpr auto describe_record(json::Tag<SyncRuntimeStatus>) {
  using R = SyncRuntimeStatus;
  return json::record<R>(
      "SyncRuntimeStatus", json::field<&R::paused>("paused"), json::field<&R::running>("running"),
      json::field<&R::status>("status"), json::field<&R::message>("message"),
      json::field<&R::current_job_id>("current_job_id"), json::field<&R::current_root_name>("current_root_name"),
      json::field<&R::completed_jobs>("completed_jobs"), json::field<&R::total_jobs>("total_jobs"),
      json::field<&R::processed_files>("processed_files"), json::field<&R::uploaded_files>("uploaded_files"),
      json::field<&R::phase_status>("phase_status"), json::field<&R::last_network_error>("last_network_error"),
      json::field<&R::network_failures>("network_failures"), json::field<&R::check_completed>("check_completed"),
      json::field<&R::check_total>("check_total"), json::field<&R::check_bytes>("check_bytes"),
      json::field<&R::check_path>("check_path"), json::field<&R::current_job_total_files>("current_job_total_files"),
      json::field<&R::current_job_completed_files>("current_job_completed_files"),
      json::field<&R::current_job_completed_bytes>("current_job_completed_bytes"),
      json::field<&R::current_job_total_bytes>("current_job_total_bytes"),
      json::field<&R::current_file>("current_file"), json::field<&R::current_file_bytes>("current_file_bytes"),
      json::field<&R::current_file_total_bytes>("current_file_total_bytes"),
      json::field<&R::active_workers>("active_workers"), json::field<&R::queued_job_ids>("queued_job_ids"));
}

// One compact JSON object with the 26 keys in declared order.
std::string to_json_text(const SyncRuntimeStatus& status);

// The snapshot, with the running job's byte figures refreshed from the store
// when its lock is free; "Статус очереди недоступен" when the state lock is
// poisoned.
[[nodiscard]] std::expected<SyncRuntimeStatus, Refusal> sync_runtime_status(const AppHandle& app);

}  // namespace tervox::runtime
