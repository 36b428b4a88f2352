/*
 * Moves upload rows of the operations table through their states, from waiting to running to an
 * end state, and hands running work out as UploadTask values. A claim picks a waiting row and sets
 * it to 'running' inside an immediate transaction, then reads the task back through read_task
 * before the commit. The caller then records staging, session id and progress on that row, and
 * closes it by completing, retrying, holding or releasing it. Those closing writes test
 * state='running', so one that arrives after the row has left that state matches nothing and still
 * returns success. The claims pass over rows whose retry_count is 5 or more until
 * renew_upload_attempts zeroes it.
 */
#include "tervox/store/uploads.h"

#include <algorithm>
#include <limits>

#include "tervox/foundation/expected.h"
#include "tervox/store/scans.h"

namespace tervox::store {
namespace {

// read_task reads these columns by position, so a change to the order here must be made there too.
// The fifth column joins root name and relative path: 'Photos' and 'a/b.jpg' give
// 'Photos/a/b.jpg'. The joins are inner joins, so an operation whose node or job is gone yields no
// row at all, and claim_one depends on that.
constexpr std::string_view kTaskQuery =
    "SELECT o.id, o.job_id, j.local_path, n.relative_path, j.remote_root_name || '/' || n.relative_path, "
    "j.encryption, n.byte_size, o.staging_path, o.staging_sha256, o.upload_id, n.remote_revision, n.remote_file_id, "
    "n.mtime_ns FROM operations o JOIN sync_jobs j ON j.id=o.job_id JOIN file_nodes n ON n.id=o.file_node_id "
    "WHERE o.id=?1";

std::expected<UploadTask, StoreError> read_task(StoreConnection& conn, std::string_view id) {
  auto stmt = TERVOX_TRY(conn.prepare(kTaskQuery));
  TERVOX_TRY(stmt.bind(id));
  if (!TERVOX_TRY(stmt.step())) return std::unexpected(StoreError::no_rows());
  UploadTask t;
  t.id = TERVOX_TRY(stmt.column<std::string>(0));
  t.job_id = TERVOX_TRY(stmt.column<std::string>(1));
  t.local_path = TERVOX_TRY(stmt.column<std::string>(2));
  t.relative_path = TERVOX_TRY(stmt.column<std::string>(3));
  t.remote_path = TERVOX_TRY(stmt.column<std::string>(4));
  auto encryption = TERVOX_TRY(stmt.column<std::string>(5));
  auto parsed = parse_encryption_mode(encryption);
  // A mode that cannot be parsed must not come back as "no rows": claim_one would then cancel the
  // upload as an orphan. As another kind of error it ends the claim uncommitted.
  if (!parsed) return std::unexpected(StoreError::invalid_query("Unknown encryption mode \"" + encryption + "\""));
  t.encryption = *parsed;
  t.byte_size = TERVOX_TRY(stmt.column<std::uint64_t>(6));
  // The columns from here on may be NULL. A staging path, hash and session id left by an earlier
  // attempt come back with the task, which is what lets a later claim carry on from them.
  t.staging_path = TERVOX_TRY(stmt.column<std::optional<std::string>>(7));
  t.staging_sha256 = TERVOX_TRY(stmt.column<std::optional<std::string>>(8));
  t.upload_id = TERVOX_TRY(stmt.column<std::optional<std::string>>(9));
  t.remote_revision = TERVOX_TRY(stmt.column<std::optional<std::uint64_t>>(10));
  t.remote_file_id = TERVOX_TRY(stmt.column<std::optional<std::string>>(11));
  t.mtime_ns = TERVOX_TRY(stmt.column<std::optional<std::int64_t>>(12));
  return t;
}

// The claim order and rules live in one statement; the state test is
// repeated outside the subquery so that only one claimer moves a row.
constexpr std::string_view kClaimOne =
    "UPDATE operations SET state='running', updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') "
    "WHERE id=(SELECT o.id FROM operations o INDEXED BY operations_upload_order "
    "WHERE o.job_id=?1 AND o.kind='upload' AND o.state IN ('pending','retryable') "
    "AND (o.state='pending' OR o.retry_count<5) "
    "AND NOT EXISTS(SELECT 1 FROM file_nodes pn JOIN baseline_protection b "
    "ON b.job_id=?1 AND b.path=pn.relative_path WHERE pn.id=o.file_node_id) "
    "ORDER BY o.created_at, o.id LIMIT 1) "
    "AND (state='pending' OR (state='retryable' AND retry_count<5)) RETURNING id";

// The same claim of resumable work only. operations_resumable_order holds
// the waiting uploads that have a session or a large node (schema.cpp), in
// claim order, so the walk meets no small upload without a session; the
// rule itself is still tested on each row as the claim of any upload words
// it, against the node's recorded size.
constexpr std::string_view kClaimResumable =
    "UPDATE operations SET state='running', updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') "
    "WHERE id=(SELECT o.id FROM operations o INDEXED BY operations_resumable_order "
    "WHERE o.job_id=?1 AND o.kind='upload' AND o.state IN ('pending','retryable') "
    "AND (o.upload_id IS NOT NULL OR o.large_node=1) "
    "AND (o.state='pending' OR o.retry_count<5) "
    "AND NOT EXISTS(SELECT 1 FROM file_nodes pn JOIN baseline_protection b "
    "ON b.job_id=?1 AND b.path=pn.relative_path WHERE pn.id=o.file_node_id) "
    "AND (o.upload_id IS NOT NULL "
    "OR (SELECT sn.byte_size FROM file_nodes sn WHERE sn.id=o.file_node_id)>1048576) "
    "ORDER BY o.created_at, o.id LIMIT 1) "
    "AND (state='pending' OR (state='retryable' AND retry_count<5)) RETURNING id";

// Makes one claim inside the transaction of claim_one. There are three outcomes: a task, an empty
// optional when nothing can be claimed, or an error. A "no rows" error has a special meaning,
// since its message is then the bare id of the claimed row and not text for a reader.
std::expected<std::optional<UploadTask>, StoreError> claim_one_in(StoreConnection& conn, std::string_view job_id,
                                                                  bool resumable_only) {
  // Both statements take the job id as their one parameter and return one id, so the steps below
  // serve either of them.
  auto claim = TERVOX_TRY(conn.prepare(resumable_only ? kClaimResumable : kClaimOne));
  TERVOX_TRY(claim.bind(job_id));
  if (!TERVOX_TRY(claim.step())) return std::optional<UploadTask>();
  // The id is taken as an owned string while the statement still stands on its row; read_task and
  // the error path need it after that.
  auto id = TERVOX_TRY(claim.column<std::string>(0));
  TERVOX_TRY(claim.run());
  auto task = read_task(conn, id);
  // The claimed id travels in the error, for claim_one to park the row.
  if (!task && task.error().is(StoreErrorKind::QueryReturnedNoRows)) {
    return std::unexpected(StoreError(StoreErrorKind::QueryReturnedNoRows, id));
  }
  return TERVOX_TRY(std::move(task));
}

// A claimed upload whose file node is gone can never be sent; rolling its
// claim back would hand the same row to every later claim. It leaves the
// queue with this error instead, in the claim's own transaction.
std::expected<void, StoreError> park_orphan(StoreConnection& conn, std::string_view id) {
  // 'cancelled' is not among the states the claims look for, so the row is not picked again. The
  // update needs no state test, because the same transaction has just set the row to 'running'.
  TERVOX_TRY(conn.execute("UPDATE operations SET state='cancelled', error=?2 WHERE id=?1", id, kMissingFileNodeError));
  return {};
}

std::expected<std::optional<UploadTask>, StoreError> claim_one(StoreConnection& conn, std::string_view job_id,
                                                               bool resumable_only) {
  // Every extra pass follows the cancelling of one orphan, so the loop ends once a good row is
  // found or no waiting row is left. With two orphans ahead of a good upload it runs three times,
  // and the caller sees only the good one.
  for (;;) {
    // An immediate transaction takes the write lock at its start, so no other connection can
    // change the queue between the choice of the row and the commit.
    auto tx = TERVOX_TRY(conn.begin(TransactionKind::Immediate));
    auto task = claim_one_in(conn, job_id, resumable_only);
    if (!task && task.error().is(StoreErrorKind::QueryReturnedNoRows)) {
      // Only the task read answers "no rows": the claim itself returned an id.
      TERVOX_TRY(park_orphan(conn, task.error().message()));
      // The cancellation has to be committed before the next pass, which begins a transaction of
      // its own.
      TERVOX_TRY(tx.commit());
      continue;
    }
    // Leaving without a commit undoes the claim, so the row is waiting again after a read error.
    if (!task) return std::unexpected(std::move(task).error());
    TERVOX_TRY(tx.commit());
    return std::move(*task);
  }
}

// Takes uploads without a session in claim order, until the next one would break a limit. With
// max_bytes 100 and sizes 60, 30, 20, 5 it takes 60 and 30, stops at 20 because 110 is over, and
// does not try the 5. A single file larger than max_bytes is filtered out by the query instead, so
// it does not end the walk. The join on file_nodes leaves orphans to claim_one.
std::expected<std::vector<UploadTask>, StoreError> claim_batch_in(StoreConnection& conn, std::string_view job_id,
                                                                  std::uint64_t max_count, std::uint64_t max_bytes) {
  // No stored size exceeds the signed range, so a larger limit means "any".
  const auto size_limit = static_cast<std::int64_t>(
      std::min<std::uint64_t>(max_bytes, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  // Ids are gathered first and the rows are updated after the walk, since changing rows of a table
  // that an open SELECT is reading can change what that SELECT goes on to return.
  std::vector<std::string> taken;
  std::uint64_t total = 0;
  bool walking = true;
  TERVOX_TRY(conn.query_each(
      "SELECT o.id, n.byte_size FROM operations o INDEXED BY operations_upload_order "
      "JOIN file_nodes n ON n.id=o.file_node_id JOIN sync_jobs j ON j.id=o.job_id "
      "WHERE o.job_id=?1 AND o.kind='upload' AND o.state IN ('pending','retryable') AND o.upload_id IS NULL "
      "AND n.byte_size<=?2 AND (o.state='pending' OR o.retry_count<5) "
      "AND NOT EXISTS(SELECT 1 FROM baseline_protection b WHERE b.job_id=o.job_id AND b.path=n.relative_path) "
      "ORDER BY o.created_at, o.id LIMIT ?3",
      [&](const Statement& row) -> std::expected<void, StoreError> {
        // An error returned from the callback would fail the whole claim, so the walk is ended by
        // this flag: the remaining rows are passed over unread.
        if (!walking) return {};
        auto size = TERVOX_TRY(row.column<std::uint64_t>(1));
        // The sum stops at the largest value instead of wrapping. With total 5 and a size 2 below
        // the maximum, plain addition would give 2 and seem to fit the limit.
        std::uint64_t next = total > std::numeric_limits<std::uint64_t>::max() - size
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : total + size;
        // The first row needs no test: the query has already held its size to max_bytes, and
        // claim_upload_batch turns away a max_count of 0.
        if (!taken.empty() && (taken.size() >= max_count || next > max_bytes)) {
          walking = false;
          return {};
        }
        taken.push_back(TERVOX_TRY(row.column<std::string>(0)));
        total = next;
        return {};
      },
      job_id, size_limit, std::min(max_count, kBatchCandidateCap)));
  auto mark =
      TERVOX_TRY(conn.prepare("UPDATE operations SET state='running', updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') "
                              "WHERE id=?1 AND state IN ('pending','retryable')"));
  // One prepared statement is bound again for each id. The retry and protection rules are not
  // repeated in it, as the ids were chosen under them in the same transaction.
  for (const auto& id : taken) {
    TERVOX_TRY(mark.bind(id));
    TERVOX_TRY(mark.run());
  }
  std::vector<UploadTask> tasks;
  tasks.reserve(taken.size());
  // Tasks come back in claim order. If one row cannot be read the whole batch fails, and
  // claim_upload_batch leaves without committing the marks.
  for (const auto& id : taken) tasks.push_back(TERVOX_TRY(read_task(conn, id)));
  return tasks;
}

}  // namespace

std::expected<std::optional<UploadTask>, StoreError> claim_next_upload(StoreConnection& conn, std::string_view job_id) {
  return claim_one(conn, job_id, false);
}

std::expected<std::optional<UploadTask>, StoreError> claim_next_resumable_upload(StoreConnection& conn,
                                                                                 std::string_view job_id) {
  return claim_one(conn, job_id, true);
}

std::expected<std::vector<UploadTask>, StoreError> claim_upload_batch(StoreConnection& conn, std::string_view job_id,
                                                                      std::uint64_t max_count,
                                                                      std::uint64_t max_bytes) {
  // A request for nothing is answered before the transaction, so it does not wait for the write
  // lock.
  if (max_count == 0) return std::vector<UploadTask>();
  auto tx = TERVOX_TRY(conn.begin(TransactionKind::Immediate));
  auto tasks = TERVOX_TRY(claim_batch_in(conn, job_id, max_count, max_bytes));
  TERVOX_TRY(tx.commit());
  return tasks;
}

// Records the staged copy and decides whether earlier progress still counts. SQL evaluates the
// right-hand sides against the old row, so each CASE compares the previous hash with the new one,
// although the same statement overwrites it. An equal hash keeps the session and its progress; a
// different hash, or none before, resets them to NULL and 0, because a session begun for other
// bytes cannot be continued.
std::expected<void, StoreError> set_operation_staging(StoreConnection& conn, std::string_view id,
                                                      std::string_view staging_path, std::string_view staging_sha256,
                                                      std::uint64_t total_bytes) {
  TERVOX_TRY(
      conn.execute("UPDATE operations SET staging_path=?2, staging_sha256=?3, total_bytes=?4, "
                   "progress_bytes=CASE WHEN staging_sha256=?3 THEN progress_bytes ELSE 0 END, "
                   "upload_id=CASE WHEN staging_sha256=?3 THEN upload_id ELSE NULL END, "
                   "updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id=?1",
                   id, staging_path, staging_sha256, total_bytes));
  return {};
}

std::expected<void, StoreError> set_operations_staging(StoreConnection& conn,
                                                       std::span<const OperationStaging> stagings) {
  if (stagings.empty()) return {};
  // One transaction covers the list, so an error at the third entry also undoes the first two.
  // set_operation_staging opens none of its own and can run inside it.
  auto tx = TERVOX_TRY(conn.begin());
  for (const OperationStaging& s : stagings) {
    TERVOX_TRY(set_operation_staging(conn, s.id, s.staging_path, s.staging_sha256, s.total_bytes));
  }
  return tx.commit();
}

// A stored session id outlives the attempt. Once the row is waiting again,
// claim_next_resumable_upload accepts it whatever its size, and claim_upload_batch leaves it out.
std::expected<void, StoreError> set_upload_id(StoreConnection& conn, std::string_view id, std::string_view upload_id) {
  TERVOX_TRY(
      conn.execute("UPDATE operations SET upload_id=?2, updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id=?1",
                   id, upload_id));
  return {};
}

// The state test keeps a late report from changing the progress of an upload that has already been
// completed, cancelled or put back.
std::expected<void, StoreError> set_operation_progress(StoreConnection& conn, std::string_view id,
                                                       std::uint64_t progress_bytes) {
  TERVOX_TRY(
      conn.execute("UPDATE operations SET progress_bytes=?2, updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') "
                   "WHERE id=?1 AND state='running'",
                   id, progress_bytes));
  return {};
}

namespace {

// The writes of complete_upload, inside the caller's transaction.
std::expected<void, StoreError> complete_upload_in(StoreConnection& conn, std::string_view id,
                                                   std::string_view remote_file_id, std::uint64_t remote_revision,
                                                   std::string_view content_hash) {
  // The node must be written first: the subquery finds it through an operation that is still
  // 'running', and the next statement ends that state. In the other order the node would not
  // receive its remote id, revision and hash.
  TERVOX_TRY(
      conn.execute("UPDATE file_nodes SET remote_file_id=?2, remote_revision=?3, content_hash=?4 "
                   "WHERE id=(SELECT file_node_id FROM operations WHERE id=?1 AND state='running')",
                   id, remote_file_id, remote_revision, content_hash));
  TERVOX_TRY(conn.execute(
      "UPDATE operations SET state='completed', staging_path=NULL, staging_sha256=NULL, upload_id=NULL, error=NULL, "
      "progress_bytes=total_bytes, updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id=?1 AND state='running'",
      id));
  return {};
}

}  // namespace

std::expected<void, StoreError> complete_upload(StoreConnection& conn, std::string_view id,
                                                std::string_view remote_file_id, std::uint64_t remote_revision,
                                                std::string_view content_hash) {
  auto tx = TERVOX_TRY(conn.begin());
  TERVOX_TRY(complete_upload_in(conn, id, remote_file_id, remote_revision, content_hash));
  return tx.commit();
}

// Confirms several uploads in one transaction, so either the whole list is recorded or none of it.
// Progress is written before completion because set_operation_progress matches only a running row.
std::expected<void, StoreError> complete_uploads(StoreConnection& conn, std::span<const ConfirmedUpload> uploads) {
  if (uploads.empty()) return {};
  auto tx = TERVOX_TRY(conn.begin());
  for (const ConfirmedUpload& u : uploads) {
    TERVOX_TRY(set_operation_progress(conn, u.id, u.progress_bytes));
    TERVOX_TRY(complete_upload_in(conn, u.id, u.remote_file_id, u.remote_revision, u.content_hash));
  }
  return tx.commit();
}

// Each failed attempt adds one to retry_count, so from 0 the fifth failure leaves 5 and the claims
// stop taking the row. Staging and session id are left in place for the next attempt to use.
std::expected<void, StoreError> mark_operation_retryable(StoreConnection& conn, std::string_view id,
                                                         std::string_view error) {
  TERVOX_TRY(
      conn.execute("UPDATE operations SET state='retryable', retry_count=retry_count+1, error=?2, "
                   "updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id=?1 AND state='running'",
                   id, error));
  return {};
}

// The subquery named moved gives a reason when the node is deleted or differs from the claimed
// size or time, and NULL when it is unchanged or missing. NULL leads to 'failed', one more retry
// and the given error; a reason leads to 'cancelled' with the count untouched, since the
// comparison adds 1 or 0. IS NOT is used because mtime_ns may be NULL on either side, where <>
// would yield NULL and hide a difference.
std::expected<void, StoreError> hold_failed_upload(StoreConnection& conn, const UploadTask& task,
                                                   std::string_view error) {
  // The scan cancels the waiting uploads of a file it sees changed or gone,
  // but not a running one: one that failed on its file after the scan
  // recorded a newer version (or the deletion) is cancelled here instead,
  // with the scan's reason. Either order of the two writes cancels it.
  TERVOX_TRY(conn.execute(
      "WITH moved(why) AS (SELECT CASE WHEN deleted_at IS NOT NULL THEN ?5 "
      "WHEN byte_size IS NOT ?3 OR mtime_ns IS NOT ?4 THEN ?6 END FROM file_nodes "
      "WHERE id=(SELECT file_node_id FROM operations WHERE id=?1)) "
      "UPDATE operations SET state=IIF((SELECT why FROM moved) IS NULL, 'failed', 'cancelled'), "
      "retry_count=retry_count+((SELECT why FROM moved) IS NULL), error=COALESCE((SELECT why FROM moved), ?2), "
      "updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id=?1 AND state='running'",
      task.id, error, task.byte_size, task.mtime_ns, kDeletedLocallyError, kSupersededError));
  return {};
}

// Puts held uploads back in the queue with their retry count unchanged, so one already at 5 still
// waits for renew_upload_attempts. updated_at is left alone, and exhausted_uploads can go on
// reporting when the upload failed.
std::expected<void, StoreError> release_held_uploads(StoreConnection& conn, std::string_view job_id) {
  TERVOX_TRY(conn.execute(
      "UPDATE operations SET state='retryable' WHERE job_id=?1 AND kind='upload' AND state='failed'", job_id));
  return {};
}

std::expected<std::vector<ExhaustedUpload>, StoreError> exhausted_uploads(StoreConnection& conn,
                                                                          std::string_view job_id) {
  std::vector<ExhaustedUpload> out;
  TERVOX_TRY(conn.query_each(
      "SELECT o.id, j.local_path, n.relative_path, o.updated_at FROM operations o "
      "JOIN file_nodes n ON n.id=o.file_node_id JOIN sync_jobs j ON j.id=o.job_id "
      "WHERE o.job_id=?1 AND o.state='retryable' AND o.kind='upload' AND o.retry_count>=?2",
      [&](const Statement& row) -> std::expected<void, StoreError> {
        ExhaustedUpload u;
        u.id = TERVOX_TRY(row.column<std::string>(0));
        u.local_path = TERVOX_TRY(row.column<std::string>(1));
        u.relative_path = TERVOX_TRY(row.column<std::string>(2));
        u.failed_at = TERVOX_TRY(row.column<std::string>(3));
        out.push_back(std::move(u));
        return {};
      },
      job_id, kUploadRetryLimit));
  return out;
}

// The state stays 'retryable'; the zeroed count is what makes the claims accept the row again.
std::expected<void, StoreError> renew_upload_attempts(StoreConnection& conn, std::string_view id) {
  TERVOX_TRY(conn.execute("UPDATE operations SET retry_count=0 WHERE id=?1 AND state='retryable'", id));
  return {};
}

// Gives a claim back without counting it as a failure. A row with retry_count 2 returns as
// 'retryable' with 2, and one with 0 returns as 'pending'.
std::expected<void, StoreError> release_claimed_upload(StoreConnection& conn, std::string_view id) {
  TERVOX_TRY(
      conn.execute("UPDATE operations SET state=CASE WHEN retry_count=0 THEN 'pending' ELSE 'retryable' END, "
                   "updated_at=strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id=?1 AND state='running'",
                   id));
  return {};
}

// The session id must match, so a call about an old session cannot erase a newer one. Running rows
// are not touched. Progress goes back to 0 with the session it was counted for.
std::expected<void, StoreError> clear_upload_session(StoreConnection& conn, std::string_view id,
                                                     std::string_view upload_id) {
  TERVOX_TRY(
      conn.execute("UPDATE operations SET upload_id=NULL, progress_bytes=0 "
                   "WHERE id=?1 AND state IN ('pending','retryable') AND upload_id=?2",
                   id, upload_id));
  return {};
}

// A missing row counts as over, since nothing is left to do for it. 'failed' does not, because
// release_held_uploads can still return such an upload to the queue.
std::expected<bool, StoreError> operation_is_over(StoreConnection& conn, std::string_view id) {
  const auto state = TERVOX_TRY(conn.query_optional<std::string>("SELECT state FROM operations WHERE id=?1", id));
  return !state || *state == "completed" || *state == "cancelled";
}

// Counts operations of every kind that wait for a claim; running and held ones are left out,
// unlike in count_open_uploads.
std::expected<std::uint64_t, StoreError> count_pending_operations(StoreConnection& conn, std::string_view job_id) {
  return conn.query_scalar<std::uint64_t>(
      "SELECT count(*) FROM operations WHERE job_id=?1 AND state IN ('pending','retryable')", job_id);
}

// Counts uploads that have not reached 'completed' or 'cancelled', so held failures keep the
// number above 0.
std::expected<std::uint64_t, StoreError> count_open_uploads(StoreConnection& conn, std::string_view job_id) {
  return conn.query_scalar<std::uint64_t>(
      "SELECT COUNT(*) FROM operations WHERE job_id=?1 AND kind='upload' "
      "AND state IN ('pending','running','retryable','failed')",
      job_id);
}

// A job without a totals row is not an error: the callback does not run and the result keeps its
// default values.
std::expected<TransferTotals, StoreError> get_transfer_totals(StoreConnection& conn, std::string_view job_id) {
  TransferTotals totals;
  TERVOX_TRY(conn.query_each(
      "SELECT completed, pending FROM transfer_totals WHERE job_id=?1",
      [&](const Statement& row) -> std::expected<void, StoreError> {
        totals.completed = TERVOX_TRY(row.column<std::int64_t>(0));
        totals.pending = TERVOX_TRY(row.column<std::int64_t>(1));
        return {};
      },
      job_id));
  return totals;
}

}  // namespace tervox::store
