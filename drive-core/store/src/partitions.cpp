/*
 * Hands a subfolder of one sync job over to a child job through a row in folder_partitions. The
 * check reads the other jobs and the two-way journal and refuses with a text; it writes no job or
 * partition and is not called by the binding, so a caller runs it first. The binding then writes
 * the child job, its partition and the parent's clean-up in one transaction. Scans read the
 * partition paths back to leave those files to the child.
 */
#include "tervox/store/partitions.h"

#include "tervox/foundation/expected.h"
#include "tervox/store/schema.h"
#include "tervox/subfolders/partition_paths.h"

namespace tervox::store {

std::expected<void, StoreError> ensure_folder_partitions(StoreConnection& conn) {
  return ensure_folder_partitions_table(conn);
}

std::expected<std::vector<std::string>, StoreError> list_partition_paths(StoreConnection& conn,
                                                                         std::string_view parent_job_id) {
  TERVOX_TRY(ensure_folder_partitions(conn));
  return conn.query_column<std::string>("SELECT relative_path FROM folder_partitions WHERE parent_job_id=?1",
                                        parent_job_id);
}

std::expected<std::optional<PartitionChildJob>, StoreError> partition_child_at(StoreConnection& conn,
                                                                               std::string_view parent_job_id,
                                                                               std::string_view relative_path) {
  std::optional<PartitionChildJob> found;
  // The whole path is compared, not a prefix, and the inner join drops a partition whose child job
  // has no row; both cases give an empty optional, not an error.
  TERVOX_TRY(conn.query_each(
      "SELECT j.id,j.mode FROM folder_partitions p JOIN sync_jobs j ON j.id=p.child_job_id "
      "WHERE p.parent_job_id=?1 AND p.relative_path=?2 LIMIT 1",
      [&](const Statement& row) -> std::expected<void, StoreError> {
        found = PartitionChildJob{TERVOX_TRY(row.column<std::string>(0)), TERVOX_TRY(row.column<std::string>(1))};
        return {};
      },
      parent_job_id, relative_path));
  return found;
}

std::expected<void, StoreError> insert_folder_partition(StoreConnection& conn, std::string_view parent_job_id,
                                                        std::string_view relative_path, std::string_view child_job_id) {
  // Opens no transaction of its own: the caller's must hold both statements, or a failure in
  // between leaves the parent's uploads queued for files the child now owns.
  TERVOX_TRY(
      conn.execute("INSERT INTO folder_partitions(parent_job_id, relative_path, child_job_id) VALUES(?1, ?2, ?3)",
                   parent_job_id, relative_path, child_job_id));
  // The parent's scans skip paths in a partition, so they would not cancel these operations later.
  // Running and completed ones keep their state.
  TERVOX_TRY(conn.execute(
      "UPDATE operations SET state='cancelled', error=?3 WHERE job_id=?1 AND state IN ('pending','retryable','failed') "
      "AND file_node_id IN (SELECT id FROM file_nodes WHERE job_id=?1 AND tervox_partition_holds(relative_path, ?2))",
      parent_job_id, relative_path, kDelegatedError));
  return {};
}

namespace {

std::expected<void, StoreError> bind_subfolder_rows(StoreConnection& conn, std::string_view parent_job_id,
                                                    std::string_view relative_path, const SyncJob& child,
                                                    std::string_view remote_root_id,
                                                    std::string_view server_device_id) {
  // The child's row goes first because the remote root and the partition are both recorded under
  // its id.
  TERVOX_TRY(upsert_job(conn, child));
  TERVOX_TRY(set_job_remote_root(conn, child.id, remote_root_id));
  TERVOX_TRY(set_server_device_id(conn, kLocalDeviceId, server_device_id));
  TERVOX_TRY(insert_folder_partition(conn, parent_job_id, relative_path, child.id));
  // Drops the parent's cached sizes for all its folders, not just the subfolder.
  TERVOX_TRY(conn.execute("DELETE FROM folder_size_cache WHERE job_id=?1", parent_job_id));
  return {};
}

}  // namespace

std::expected<void, StoreError> bind_subfolder_job(StoreConnection& conn, std::string_view parent_job_id,
                                                   std::string_view relative_path, const SyncJob& child,
                                                   std::string_view remote_root_id, std::string_view server_device_id) {
  auto tx = TERVOX_TRY(conn.begin());
  TERVOX_TRY(bind_subfolder_rows(conn, parent_job_id, relative_path, child, remote_root_id, server_device_id));
  return tx.commit();
}

std::expected<void, StoreCheckError> check_subfolder_assignment(StoreConnection& conn, std::string_view parent_job_id,
                                                                std::string_view candidate_local_path,
                                                                std::string_view relative_path) {
  const std::string cand = subfolders::normalize_job_path(candidate_local_path);
  for (const auto& job : TERVOX_TRY(list_jobs(conn))) {
    // The candidate is meant to lie inside its parent, so the parent would refuse every split.
    if (job.id == parent_job_id) continue;
    const std::string key = subfolders::normalize_job_path(job.local_path);
    if (subfolders::folded_at_or_under(key, cand)) return std::unexpected(std::string(kOverlapsJobText));
    // Inside another job the candidate passes only where that job has given the path away. With
    // key "/home/a" and candidate "/home/a/docs/x", rest starts at index 8 and is "docs/x", which
    // a partition "docs" covers.
    if (subfolders::folded_strictly_under(cand, key)) {
      const auto partitions = TERVOX_TRY(list_partition_paths(conn, job.id));
      std::string_view rest = std::string_view(cand).substr(key.size() + 1);
      if (!subfolders::job_path_in_partitions(partitions, rest)) {
        return std::unexpected(std::string(kManagedElsewhereText));
      }
    }
  }
  // Without the table nothing can be pending, and querying it would fail. Either path counts, so a
  // move into or out of the subfolder blocks too.
  if (TERVOX_TRY(conn.schema_object_exists("two_way_journal"))) {
    const bool pending = TERVOX_TRY(conn.query_scalar<bool>(
        "SELECT EXISTS(SELECT 1 FROM two_way_journal WHERE job_id=?1 AND (tervox_partition_holds(path, ?2) "
        "OR tervox_partition_holds(new_path, ?2)))",
        parent_job_id, relative_path));
    if (pending) return std::unexpected(std::string(kPendingRecoveryText));
  }
  return {};
}

}  // namespace tervox::store
