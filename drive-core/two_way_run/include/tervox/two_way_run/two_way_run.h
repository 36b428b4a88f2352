#pragma once
// One reconciliation of a two-way job ("sync_versions") with its server
// folder.
//
// Three views of the folder meet: the baseline (what both sides last agreed
// on), the local snapshot (files and content hashes now) and the server state
// (one complete listing fetched at the start). The run decides file by file
// whether to upload, download, move, delete (only after the user approved it)
// or file a conflict, carries each decision out at once, and answers what it
// did.
//
//   lock file -> store -> link check -> state folders -> journal recovery
//   -> local snapshot -> partitions, baseline -> client, root -> server state
//   -> remote index -> local identities -> deletion guard
//   -> baseline pass -> new remote pass -> new local pass -> cursor
//
// Every write of a decision is committed by itself: a run that fails or stops
// keeps what it carried out; only the cursor is written at the end. The lock
// file "drive.<hash of the job id>-sync-lock" beside the database makes runs
// of one job exclusive across threads and processes (the lock belongs to the
// open file); it is never written or removed.
//
// Threading: runs on the caller's thread with a store connection of its own.
// The server state and the fingerprint rows, and (when no journal row is to
// be finished) the stored baseline with its rows, are read on threads of
// their own beside the local steps, each store read through a connection of
// its own. `stop` blocks while the queue is paused, so a paused run waits at
// its next check; between two checks it finishes the decision in hand.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tervox/foundation/error_text.h"
#include "tervox/foundation/stop_check.h"
#include "tervox/json/record.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"
#include "tervox/store/store_error.h"
#include "tervox/tervox_file/container.h"
#include "tervox/transport/clients.h"
#include "tervox/two_way/errors.h"
#include "tervox/two_way/local_tree.h"

namespace tervox::two_way_run {

// A run's error: its own refusal (the texts below, a stop, a local file
// system failure), or the store's or a two-way step's error with its type.
using TwoWayRunError = ModuleError<store::StoreError, two_way::TwoWayError>;

inline constexpr std::string_view kTwoWayModeOnlyText = "Двусторонняя сверка доступна только в режиме Sync + Versions";
inline constexpr std::string_view kAlreadySyncingText = "Эта папка уже синхронизируется другим процессом";
inline constexpr std::string_view kSharedEncryptedText =
    "Общие папки получают обычные файлы через защищённое соединение; шифрование хранилища выполняет сервер";
inline constexpr std::string_view kIncompleteStateText = "Сервер вернул неполное состояние папки";
inline constexpr std::string_view kAmbiguousIndexText = "Неоднозначный серверный индекс";
inline constexpr std::string_view kMassDeletionText =
    "Обнаружено массовое локальное удаление. Передача остановлена; проверьте диск и состав папки";
inline constexpr std::string_view kStoppedInBaselineText = "Синхронизация остановлена; подтверждённые операции сохранены";
inline constexpr std::string_view kStoppedText = "Синхронизация остановлена";

// The deletion guard: this many files missing locally, and at least a
// quarter of the baseline, stop the run before anything is transferred. The
// deletions it holds back are recorded as questions meanwhile; the ones the
// user answered no longer count, and the approved ones are carried out.
inline constexpr std::uint64_t kMassDeletionMinFiles = 20;

struct TwoWaySummary {
  std::uint64_t uploaded = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t moved = 0;
  std::uint64_t deleted = 0;
  std::uint64_t conflicts = 0;  // open conflicts and deletions waiting for approval
  std::uint64_t cursor = 0;     // of the server state the run used
  bool operator==(const TwoWaySummary&) const = default;
};
constexpr auto describe_record(json::Tag<TwoWaySummary>) {
  return json::record<TwoWaySummary>(
      "TwoWaySummary", json::field<&TwoWaySummary::uploaded>("uploaded"),
      json::field<&TwoWaySummary::downloaded>("downloaded"), json::field<&TwoWaySummary::moved>("moved"),
      json::field<&TwoWaySummary::deleted>("deleted"), json::field<&TwoWaySummary::conflicts>("conflicts"),
      json::field<&TwoWaySummary::cursor>("cursor"));
}

// (files done, files total, relative path): per entry while the folder is
// walked (total 0), and before each file while it is fingerprinted; never
// after the local snapshot.
using TwoWayProgress = two_way::TwoWayProgress;

// The lock file of `job_id`'s runs beside `database`.
std::filesystem::path two_way_lock_path(const std::filesystem::path& database, std::string_view job_id);
// The job's folder below the two-way state directory.
std::filesystem::path job_state_dir(const std::filesystem::path& state_root, std::string_view job_id);

[[nodiscard]] std::expected<TwoWaySummary, TwoWayRunError> two_way_run(
    const std::filesystem::path& database, const store::SyncJob& job, std::string_view base_url,
    std::string_view session, std::optional<tervox_file::MasterKeyView> master_key,
    const std::filesystem::path& state_root, const StopCheck& stop, const TwoWayProgress& progress,
    const transport::ClientSettings& settings = {});

// The same run without progress reports.
[[nodiscard]] std::expected<TwoWaySummary, TwoWayRunError> two_way_run_quiet(
    const std::filesystem::path& database, const store::SyncJob& job, std::string_view base_url,
    std::string_view session, std::optional<tervox_file::MasterKeyView> master_key,
    const std::filesystem::path& state_root, const StopCheck& stop, const transport::ClientSettings& settings = {});

}  // namespace tervox::two_way_run
