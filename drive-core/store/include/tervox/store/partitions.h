#pragma once
// Subfolder partitions: a parent job hands everything at or under one of its
// subfolders to a child job. While the partition exists the parent's scans
// skip the folder, its recording leaves its nodes there alone, and its size
// leaves them out. Folder tests use the full-Unicode rule of
// tervox/subfolders in memory and in SQL alike.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"

namespace tervox::store {

inline constexpr std::string_view kDelegatedError = "Delegated to subfolder job";
inline constexpr std::string_view kOverlapsJobText = "This path overlaps an existing folder job";
inline constexpr std::string_view kManagedElsewhereText = "This path is already managed by another folder";
inline constexpr std::string_view kPendingRecoveryText = "Complete pending recovery before assigning this subfolder";

[[nodiscard]] std::expected<void, StoreError> ensure_folder_partitions(StoreConnection& conn);
// The relative paths of the parent's partitions, in no fixed order.
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> list_partition_paths(StoreConnection& conn,
                                                                                       std::string_view parent_job_id);
// The child job that holds the parent's partition at exactly
// `relative_path`, with its mode's text as stored; none when there is none.
struct PartitionChildJob {
  std::string job_id;
  std::string mode;
};
[[nodiscard]] std::expected<std::optional<PartitionChildJob>, StoreError> partition_child_at(
    StoreConnection& conn, std::string_view parent_job_id, std::string_view relative_path);
// Runs inside the caller's transaction: records the partition and cancels
// the parent's waiting operations at or under the path.
[[nodiscard]] std::expected<void, StoreError> insert_folder_partition(StoreConnection& conn,
                                                                      std::string_view parent_job_id,
                                                                      std::string_view relative_path,
                                                                      std::string_view child_job_id);
// One transaction: saves the child job, binds it to the root, records the
// server device id of this device, makes the partition and drops the
// parent's folder sizes.
[[nodiscard]] std::expected<void, StoreError> bind_subfolder_job(StoreConnection& conn, std::string_view parent_job_id,
                                                                 std::string_view relative_path, const SyncJob& child,
                                                                 std::string_view remote_root_id,
                                                                 std::string_view server_device_id);
// Whether `candidate_local_path` may become a child job of the parent at
// `relative_path`; changes nothing. Refuses with one of the fixed texts above,
// or fails with the store's error.
[[nodiscard]] std::expected<void, StoreCheckError> check_subfolder_assignment(StoreConnection& conn,
                                                                              std::string_view parent_job_id,
                                                                              std::string_view candidate_local_path,
                                                                              std::string_view relative_path);

}  // namespace tervox::store
