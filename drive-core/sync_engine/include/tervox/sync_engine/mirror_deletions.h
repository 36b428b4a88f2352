#pragma once
// The mirror deletion pass: in mode "mirror" the server folder follows the
// local one, deletions included, but never on the strength of a scan alone.
//
//   deleted locally (node marked deleted by the scan recording)
//     -> candidate (the server still lists the path)
//     -> deletion request waiting (stored with the fingerprint of the exact
//        server version the user is asked about)
//     -> approved -> moved to the server's trash (tombstone)
//     -> checked gone from a fresh server listing
//
// A request the user has not approved, or has refused, stays pending, keeps
// the server copy and makes the job end "conflict"; a refused one can still
// be approved. A changed server version has another fingerprint and
// puts the question back to waiting. A request belongs to one deletion: once
// its file is back, the server no longer lists it, or it was carried out, the
// request is removed, so a later deletion of the same path asks again.
// Tombstones already sent stay sent when a later step fails.

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "tervox/store/jobs.h"
#include "tervox/sync_engine/job_context.h"
#include "tervox/transport/clients.h"
#include "tervox/transport/service_records.h"

namespace tervox::sync_engine {

inline constexpr std::string_view kServerFileChangedText = "Серверный файл изменился";
inline constexpr std::string_view kNoServerFileIdText = "Нет идентификатора серверного файла; удаление запрещено";
inline constexpr std::string_view kNoServerRevisionText = "Нет ревизии серверного файла; удаление запрещено";

// The identity of one server version: path|size|file id|revision|content
// hash, each optional field written "None" or "Some(...)" with texts quoted
// and escaped as string literals ("Some(\"a\\\"b\")"), numbers in decimal.
std::string deletion_fingerprint(const transport::ManifestItem& item);

// Records (or refreshes) the deletion request of (path, fingerprint) and
// answers whether the user approved exactly that fingerprint; an error ends
// the pass.
using TrashApproval =
    std::function<std::expected<bool, SyncEngineError>(std::string_view server_path, std::string_view fingerprint)>;

struct MirrorDeletionInput {
  const runtime::AppHandle* app = nullptr;
  const transport::ApiClient* client = nullptr;
  std::string_view remote_root_id;
  const store::SyncJob* job = nullptr;
  std::span<const transport::ManifestItem> manifest;
  TrashApproval approval;
  // The index database that holds the deletion requests.
  std::filesystem::path database;
  // The job's subfolder partitions: the child jobs' files are not this job's.
  std::span<const std::string> partitions;
};

// Nothing, or the error that ends the run (the job is then not marked ready).
// A path the listing holds more than once is asked about and tombstoned
// once, through its first listed item.
[[nodiscard]] std::expected<void, SyncEngineError> run_mirror_deletions(const MirrorDeletionInput& in);

// After a one-way job's scan is recorded (also when the safeguard then pauses
// the job): removes the job's deletion requests that no recorded deletion
// backs any more. A mirror job keeps those whose file is still marked
// deleted, for the deletion pass to decide; any other one-way job asks no
// deletion at all, so each of its requests is moot.
[[nodiscard]] std::expected<void, SyncEngineError> forget_moot_deletion_requests(const runtime::AppHandle& app,
                                                                                 const std::filesystem::path& database,
                                                                                 const store::SyncJob& job);

}  // namespace tervox::sync_engine
