#pragma once
// The full backup's shared state: its status record, which the page polls,
// and the stop request of the running backup.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "tervox/foundation/poison_mutex.h"
#include "tervox/json/record.h"

namespace tervox::app_state {

// The progress record of the full backup; members in the order of its JSON
// keys.
struct FullBackupStatus {
  bool running = false;
  std::string status;
  std::string message;
  std::optional<std::string> target_path;
  std::optional<std::string> current_task;
  std::uint64_t completed_files = 0;
  std::uint64_t total_files = 0;
  std::uint64_t completed_bytes = 0;
  std::uint64_t total_bytes = 0;

  bool operator==(const FullBackupStatus&) const = default;
};
constexpr auto describe_record(json::Tag<FullBackupStatus>) {
  using R = FullBackupStatus;
  return json::record<R>(
      "FullBackupStatus", json::field<&R::running>("running"), json::field<&R::status>("status"),
      json::field<&R::message>("message"), json::field<&R::target_path>("target_path"),
      json::field<&R::current_task>("current_task"), json::field<&R::completed_files>("completed_files"),
      json::field<&R::total_files>("total_files"), json::field<&R::completed_bytes>("completed_bytes"),
      json::field<&R::total_bytes>("total_bytes"));
}

// "idle", "Выберите диск для полной копии", nothing running, all counters 0.
FullBackupStatus initial_backup_status();

// Created once at start-up and shared (by reference counting) between
// `AppState`, a running backup's worker and that worker's retry observer.
//
// Every read and write of `status` takes its mutex, and no other lock is
// taken while it is held. A poisoned status mutex is never fatal: commands
// answer their fixed text, the worker skips that update.
struct FullBackupRuntime {
  PoisonMutex<FullBackupStatus> status{initial_backup_status()};
  // Cleared when a backup starts, set by the stop command; read by the
  // runner before every file and by its waits.
  std::atomic<bool> cancel{false};
};

}  // namespace tervox::app_state
