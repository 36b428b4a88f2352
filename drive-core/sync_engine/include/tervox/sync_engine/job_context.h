#pragma once
// What a one-job run works with: the application's shared store and queue
// record, the data directory, this device's identity and the service
// endpoint, plus the store-lock rule every step of a run follows.
//
// Store lock rule: a step takes the shared store's mutex only around its own
// store calls (and the phase reports that belong to them), never across a
// service request, a scan, a hash or an upload. A poisoned mutex fails the
// step with "Локальная база занята".
//
// Lock order: the queue-state lock comes before the store mutex. A run holds
// the store mutex while it reports progress in two places (the two-way
// summary and the scan recording), so code that holds the queue-state lock
// only ever try-locks the store (`runtime::try_lock_store`).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tervox/foundation/stop_check.h"
#include "tervox/platform/clock.h"
#include "tervox/runtime/store_lock.h"
#include "tervox/runtime/sync_runtime.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"
#include "tervox/store/store_error.h"
#include "tervox/sync_engine/errors.h"
#include "tervox/tervox_file/container.h"
#include "tervox/transport/clients.h"

namespace tervox::sync_engine {

using runtime::kStoreBusyText;
using store::kDeviceName;
using store::kDevicePlatform;

// A copy of the Master Key handed from the queue start to its jobs.
using MasterKeyBytes = std::array<unsigned char, tervox_file::kMasterKeySize>;

// The counts a two-way run reports.
struct TwoWayOutcome {
  std::uint64_t uploaded = 0, downloaded = 0, moved = 0, deleted = 0, conflicts = 0;
  bool operator==(const TwoWayOutcome&) const = default;
};

// (files done, files total, relative path) of a two-way run's local passes.
using TwoWayProgress = std::function<void(std::uint64_t, std::uint64_t, std::string_view)>;

struct TwoWayRequest {
  std::filesystem::path database_path;
  const store::SyncJob* job = nullptr;
  const transport::ServiceEndpoint* service = nullptr;
  std::string_view session;
  const std::optional<MasterKeyBytes>* master_key = nullptr;
  std::filesystem::path state_dir;  // "two-way" in the data directory
  StopCheck stop;
  TwoWayProgress progress;
};

// The two-way road of a "sync_versions" job: the counts, or the failure.
using TwoWayRun = std::function<std::expected<TwoWayOutcome, SyncEngineError>(const TwoWayRequest&)>;

inline constexpr std::string_view kTwoWayUnavailableText = "Двусторонняя синхронизация пока недоступна в этой сборке";

struct JobRunContext {
  // The shared store connection and the queue record.
  runtime::AppHandle app;
  std::filesystem::path data_dir;
  std::string device_public_id;
  transport::ServiceEndpoint service;
  // Reads the stored Master Key for a run that was handed none; unset means
  // no key is stored.
  std::function<std::expected<std::optional<MasterKeyBytes>, SyncEngineError>()> read_master_key;
  // Runs a "sync_versions" job; unset: such a job ends with kTwoWayUnavailableText.
  TwoWayRun two_way;
  // Waits between polls of the service; never null.
  platform::Clock* clock = &platform::system_clock();

  std::filesystem::path database_path() const { return data_dir / "drive.sqlite"; }
  std::filesystem::path staging_dir() const { return data_dir / "staging"; }
  std::filesystem::path two_way_dir() const { return data_dir / "two-way"; }
};

// Runs `f(conn)` under the shared store's mutex (tervox/runtime/store_lock.h).
using runtime::with_store;

}  // namespace tervox::sync_engine
