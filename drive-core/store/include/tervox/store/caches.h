#pragma once
// The caches kept beside a job's file index: the fingerprint cache
// (local_hash_cache: a file's hash by its path and stamp, per scope), the
// folder sizes (folder_size_cache: bytes and file count of every folder of a
// job, the job folder itself at path "") and the verification generation.
// None of them is ever the only copy of anything: a lost row is computed
// again. The tables come with the schema (ensure_cache_tables_schema).

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tervox/store/connection.h"

namespace tervox::store {

// The cached hash of the file at `path` within `scope`, when its row holds
// exactly this stamp; none otherwise.
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> cached_hash(StoreConnection& conn,
                                                                                std::string_view scope,
                                                                                std::string_view path,
                                                                                std::string_view stamp);
// Calls `on_row(path, stamp, hash)` for every row of the scope, in no fixed
// order. The views hold only during the call.
[[nodiscard]] std::expected<void, StoreError> each_cached_hash(
    StoreConnection& conn, std::string_view scope,
    const std::function<void(std::string_view path, std::string_view stamp, std::string_view hash)>& on_row);
// Stores the hash of the file at `path` with its stamp, replacing the path's row.
[[nodiscard]] std::expected<void, StoreError> upsert_cached_hash(StoreConnection& conn, std::string_view scope,
                                                                 std::string_view path, std::string_view stamp,
                                                                 std::string_view hash);

// Runs inside the caller's transaction: the job's fingerprints are dropped,
// its nodes' modification times forgotten (so the next scan reads every file
// again), its first baseline marked pending, and its verification generation
// given a new random value.
[[nodiscard]] std::expected<void, StoreError> reset_verification_rows(StoreConnection& conn, std::string_view job_id);

struct FolderSize {
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;
  bool operator==(const FolderSize&) const = default;
};

// Runs inside the caller's transaction: the job's folder sizes become
// exactly `folders` (by relative folder path). Only the rows that differ are
// written, so an unchanged folder tree costs one read and no write.
[[nodiscard]] std::expected<void, StoreError> replace_folder_sizes(StoreConnection& conn, std::string_view job_id,
                                                                   const std::map<std::string, FolderSize>& folders);
// The cached size in bytes of the job's folder at `path`; none without a row.
[[nodiscard]] std::expected<std::optional<std::uint64_t>, StoreError> cached_folder_bytes(StoreConnection& conn,
                                                                                          std::string_view job_id,
                                                                                          std::string_view path);

}  // namespace tervox::store
