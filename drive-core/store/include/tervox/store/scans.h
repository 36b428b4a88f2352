#pragma once
// Scan recording and file nodes. A file node is identified by its job and its
// relative path compared exactly (byte for byte), so a change of letter case
// alone makes a new node. A new or changed file queues one upload operation
// under its idempotency key, so one version of one file is queued at most once.
//
// The recorders keep one temporary table per connection (scan_changes), used
// only inside a recording's own transaction; nothing else reads it.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tervox/scanner/scan_types.h"
#include "tervox/store/connection.h"

namespace tervox::store {

inline constexpr std::string_view kSupersededError = "Superseded by a new file observation";
// The error of a waiting upload cancelled because its file was deleted locally.
inline constexpr std::string_view kDeletedLocallyError = "The file was deleted locally";

struct ScanStats {
  // Live nodes before the recording, nodes inside partitions included (0 for a batch).
  std::uint64_t known_files = 0;
  // Entries handed in, entries inside partitions included.
  std::uint64_t current_files = 0;
  // Entries whose node was written: new, changed, or deleted and seen again.
  std::uint64_t changed_files = 0;
  // Live nodes this recording marked deleted (0 for a batch).
  std::uint64_t missing_files = 0;
  // Upload operations actually inserted.
  std::uint64_t queued_uploads = 0;
  bool first_baseline = false;

  bool operator==(const ScanStats&) const = default;
};

struct RemoteMatch {
  std::string relative_path;
  std::string remote_file_id;
  std::uint64_t byte_size = 0;
  std::uint64_t remote_revision = 0;
  std::string content_hash;
};

struct RemoteSeed {
  std::string relative_path;
  std::string remote_file_id;
  std::uint64_t remote_revision = 0;
};

// The finished scan of a job: records every entry outside the job's
// partitions and marks the live nodes it did not see deleted, cancelling
// their waiting uploads. Writes in BEGIN IMMEDIATE transactions of a bounded
// number of entries each, every one whole on its own (see scans.cpp); a scan
// that is refused (a repeated path, a size the store cannot hold, an unknown
// job) writes nothing. `progress`, when set, is called for each recorded
// entry before the writing starts.
[[nodiscard]] std::expected<ScanStats, StoreError> commit_scan_results(
    StoreConnection& conn, std::string_view job_id, const scanner::ScanResult& scan,
    const scanner::ScanCommitProgress& progress = {});
// One batch of a walk in progress: records entries, marks nothing deleted.
[[nodiscard]] std::expected<ScanStats, StoreError> record_observed_files(StoreConnection& conn, std::string_view job_id,
                                                                         const scanner::ScanResult& batch);
// "upload:{node id}:{size}:{mtime or unknown}", without the verification suffix.
std::string upload_idempotency_key(std::string_view node_id, std::uint64_t size, std::optional<std::int64_t> mtime_ns);

[[nodiscard]] std::expected<std::uint64_t, StoreError> count_live_file_nodes(StoreConnection& conn,
                                                                             std::string_view job_id);
[[nodiscard]] std::expected<void, StoreError> replace_baseline_protection(StoreConnection& conn,
                                                                          std::string_view job_id,
                                                                          std::span<const std::string> paths);
[[nodiscard]] std::expected<std::uint64_t, StoreError> mark_remote_synced(StoreConnection& conn,
                                                                          std::string_view job_id,
                                                                          const scanner::ScanResult& scan,
                                                                          std::span<const RemoteMatch> matches);
[[nodiscard]] std::expected<void, StoreError> seed_remote_nodes(StoreConnection& conn, std::string_view job_id,
                                                                const scanner::ScanResult& scan,
                                                                std::span<const RemoteSeed> seeds);
// Ordered by relative_path in binary text order.
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> list_deleted_paths(StoreConnection& conn,
                                                                                     std::string_view job_id);
// The server file `remote_file_id` went to the server's trash: the job's
// node at `relative_path` no longer names it (nor its revision and content
// hash), so a later file at that path goes up as a new server file. A node
// that names another server file by now is left as it is.
[[nodiscard]] std::expected<void, StoreError> forget_trashed_server_file(StoreConnection& conn, std::string_view job_id,
                                                                         std::string_view relative_path,
                                                                         std::string_view remote_file_id);
// (operation id, upload id) of waiting uploads of protected, never-synced files.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, StoreError> protected_upload_sessions(
    StoreConnection& conn, std::string_view job_id);

}  // namespace tervox::store
