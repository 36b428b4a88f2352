#pragma once
// The upload operation queue: the operations table itself, so every worker on
// any connection sees one queue.
//
//              claim                    complete_upload
//   pending ----------> running ------------------------> completed
//      ^                 |  ^
//      |   mark_operation_retryable / start-up recovery
//      |                 v  | claim (retry_count < 5)
//      |              retryable
//      +--- pending, retryable, failed -> cancelled: superseded by a newer
//           observation, delegated to a subfolder job, or settled by
//           two-way synchronisation.
//
//   running --hold_failed_upload--> failed --release_held_uploads--> retryable
//                      \--> cancelled, when its file's node moved on meanwhile
//
// 'failed' holds an upload whose attempt failed on the local file (unreadable,
// changed, gone) for the rest of the run: retrying it at once would fail the
// same way and spend its attempts within seconds. It counts as open, is never
// claimed, and the next run (or start-up) makes it retryable again. An upload
// that used its attempts is claimable again with a fresh count once its file
// changed since its last failure (`renew_upload_attempts`).
//
// A claim moves a row to 'running' and reads its task in the same
// transaction, so a failed read leaves the row claimable.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"

namespace tervox::store {

// An upload is claimable while fewer attempts than this have failed.
inline constexpr std::int64_t kUploadRetryLimit = 5;
// Larger files, and any upload with a session, go through resumable uploads.
inline constexpr std::uint64_t kResumableThresholdBytes = 1048576;
// A batch claim looks at no more candidates than this, whatever its count.
inline constexpr std::uint64_t kBatchCandidateCap = 500;
// The error of an upload that lost its file node, set as it leaves the queue.
inline constexpr std::string_view kMissingFileNodeError = "The upload's file record is missing";

struct UploadTask {
  std::string id;
  std::string job_id;
  std::string local_path;
  std::string relative_path;
  // The job's remote root name, "/", the relative path.
  std::string remote_path;
  EncryptionMode encryption = EncryptionMode::Plain;
  std::uint64_t byte_size = 0;
  std::optional<std::string> staging_path;
  std::optional<std::string> staging_sha256;
  std::optional<std::string> upload_id;
  std::optional<std::uint64_t> remote_revision;
  std::optional<std::string> remote_file_id;
  std::optional<std::int64_t> mtime_ns;

  bool operator==(const UploadTask&) const = default;
};

struct TransferTotals {
  std::int64_t completed = 0;
  std::int64_t pending = 0;
  bool operator==(const TransferTotals&) const = default;
};

struct RunningUpload {
  std::string relative_path;
  std::int64_t progress_bytes = 0;
  std::int64_t total_bytes = 0;
  bool operator==(const RunningUpload&) const = default;
};

// The oldest claimable upload of the job (created_at, then id).
[[nodiscard]] std::expected<std::optional<UploadTask>, StoreError> claim_next_upload(StoreConnection& conn,
                                                                                     std::string_view job_id);
// As claim_next_upload, only uploads with a session or above the threshold.
[[nodiscard]] std::expected<std::optional<UploadTask>, StoreError> claim_next_resumable_upload(StoreConnection& conn,
                                                                                               std::string_view job_id);
// Up to `max_count` uploads without a session, oldest first, while their
// sizes fit `max_bytes`; the first that does not fit ends the batch.
[[nodiscard]] std::expected<std::vector<UploadTask>, StoreError> claim_upload_batch(StoreConnection& conn,
                                                                                    std::string_view job_id,
                                                                                    std::uint64_t max_count,
                                                                                    std::uint64_t max_bytes);

// Progress and session survive only when the staged content is the same.
[[nodiscard]] std::expected<void, StoreError> set_operation_staging(StoreConnection& conn, std::string_view id,
                                                                    std::string_view staging_path,
                                                                    std::string_view staging_sha256,
                                                                    std::uint64_t total_bytes);
// One operation's staging as set_operation_staging records it.
struct OperationStaging {
  std::string id;
  std::string staging_path;
  std::string staging_sha256;
  std::uint64_t total_bytes = 0;
};
// Records each staging in order, as set_operation_staging, all in one
// transaction: the files of a batch by one commit instead of one each. On a
// failure nothing of it is recorded.
[[nodiscard]] std::expected<void, StoreError> set_operations_staging(StoreConnection& conn,
                                                                     std::span<const OperationStaging> stagings);
[[nodiscard]] std::expected<void, StoreError> set_upload_id(StoreConnection& conn, std::string_view id,
                                                            std::string_view upload_id);
[[nodiscard]] std::expected<void, StoreError> set_operation_progress(StoreConnection& conn, std::string_view id,
                                                                     std::uint64_t progress_bytes);
[[nodiscard]] std::expected<void, StoreError> complete_upload(StoreConnection& conn, std::string_view id,
                                                              std::string_view remote_file_id,
                                                              std::uint64_t remote_revision,
                                                              std::string_view content_hash);

// One confirmed upload of a batch: its progress as set_operation_progress
// records it, then its completion as complete_upload records it.
struct ConfirmedUpload {
  std::string_view id;
  std::uint64_t progress_bytes = 0;
  std::string_view remote_file_id;
  std::uint64_t remote_revision = 0;
  std::string_view content_hash;
};

// Records the progress and completion of each upload in order, all in one
// transaction: a batch's files are settled by one commit instead of two for
// each file. On a failure nothing of it is recorded.
[[nodiscard]] std::expected<void, StoreError> complete_uploads(StoreConnection& conn,
                                                               std::span<const ConfirmedUpload> uploads);
[[nodiscard]] std::expected<void, StoreError> mark_operation_retryable(StoreConnection& conn, std::string_view id,
                                                                       std::string_view error);
// Hands a claimed upload back without counting a failed attempt (a stop,
// or a batch that ended before this file's turn): 'pending' when it has
// never failed, else 'retryable' with its count unchanged. Only while it is
// running; session, staging and progress stay.
[[nodiscard]] std::expected<void, StoreError> release_claimed_upload(StoreConnection& conn, std::string_view id);
// A claimed upload that failed on its local file: 'failed', one more attempt
// counted, the error's text kept. Only while it is running; session, staging
// and progress stay. If the file's node no longer has the size and time the
// task was claimed with (a newer version was recorded) or is deleted, the
// upload is cancelled as the scan would have cancelled it.
[[nodiscard]] std::expected<void, StoreError> hold_failed_upload(StoreConnection& conn, const UploadTask& task,
                                                                 std::string_view error);
// Every held upload of the job becomes 'retryable' again, its count kept.
[[nodiscard]] std::expected<void, StoreError> release_held_uploads(StoreConnection& conn, std::string_view job_id);

// An upload of the job that used its attempts: its id, its source (the job's
// folder and the node's relative path) and the time of its last failure.
struct ExhaustedUpload {
  std::string id;
  std::string local_path;
  std::string relative_path;
  std::string failed_at;
  bool operator==(const ExhaustedUpload&) const = default;
};
[[nodiscard]] std::expected<std::vector<ExhaustedUpload>, StoreError> exhausted_uploads(StoreConnection& conn,
                                                                                        std::string_view job_id);
// A fresh count for an exhausted retryable upload.
[[nodiscard]] std::expected<void, StoreError> renew_upload_attempts(StoreConnection& conn, std::string_view id);
[[nodiscard]] std::expected<void, StoreError> clear_upload_session(StoreConnection& conn, std::string_view id,
                                                                   std::string_view upload_id);

// Whether the operation is over: completed or cancelled, or its row is gone
// (with its job). Its staging files are then of no further use.
[[nodiscard]] std::expected<bool, StoreError> operation_is_over(StoreConnection& conn, std::string_view id);

[[nodiscard]] std::expected<std::uint64_t, StoreError> count_pending_operations(StoreConnection& conn,
                                                                                std::string_view job_id);
[[nodiscard]] std::expected<std::uint64_t, StoreError> count_open_uploads(StoreConnection& conn,
                                                                          std::string_view job_id);
[[nodiscard]] std::expected<TransferTotals, StoreError> get_transfer_totals(StoreConnection& conn,
                                                                            std::string_view job_id);

}  // namespace tervox::store
