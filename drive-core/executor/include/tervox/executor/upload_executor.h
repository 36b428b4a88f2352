#pragma once
// The upload executor: claims the upload operations that scan recording
// queued in the index store, sends their bytes to the service and completes
// them, or hands them back as retryable with the failure's text.
//
// Three ways to send, chosen by the size of the staged file:
//   - at most kFastUploadMaxBytes: one fast request with the whole file;
//   - larger: a resumable session, its missing chunks sent by one to four
//     chunk workers (chunk_pool.h) that read straight from the staged file;
//   - upload_small_batch: up to kBatchMaxCount small files of one job in one
//     batch request.
// What is sent comes from the upload staging (tervox/tervox_file/
// upload_staging.h): a plain job's source itself, or a container of it in the
// staging folder for an encrypted job. A container and its sidecar are
// deleted once the upload has completed; a staged path outside the staging
// folder is never sent nor deleted.
//
// Operation states, as far as the executor goes:
//   claimed (running) --sent and confirmed--> completed
//   claimed (running) --local file failure--> failed (held for this run), with the error's text
//   claimed (running) --any other failure---> retryable, with the error's text
// A resumable session survives failures: its id stays recorded with the
// operation, and the next attempt against the same staged bytes starts it
// again and sends only the chunks the service does not have. An attempt with
// newly staged bytes first cancels the recorded session.
//
// Threading: every call runs on the calling thread with that thread's own
// store connection and storage client; only the chunk pool starts threads,
// and those never touch the store. All calls block until done.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tervox/executor/chunk_pool.h"
#include "tervox/executor/executor_context.h"
#include "tervox/store/connection.h"
#include "tervox/store/uploads.h"
#include "tervox/tervox_file/upload_staging.h"
#include "tervox/transport/service_records.h"
#include "tervox/transport/storage_transfers.h"

namespace tervox::executor {

// Staged files up to this size go in one fast request; larger ones through a
// resumable session.
inline constexpr std::uint64_t kFastUploadMaxBytes = 262144;
// Limits of one batch claim: files, and the sum of their recorded sizes.
inline constexpr std::uint64_t kBatchMaxCount = 128;
inline constexpr std::uint64_t kBatchMaxBytes = 8388608;

struct BatchOutcome {
  std::uint64_t files = 0;  // uploaded and completed
  std::uint64_t bytes = 0;  // the sum of their recorded sizes
  // Files of the batch that could not be prepared (changed, vanished,
  // unreadable, no key): each made retryable with its own error, and the
  // text of the first.
  std::uint64_t failed = 0;
  std::string first_failure;
  bool operator==(const BatchOutcome&) const = default;
};

// The task's source: the job's folder joined with its relative path.
std::filesystem::path source_path_of(const store::UploadTask& task);

// Nothing when the source is still the file the scan saw: it resolves to a
// path inside the job's folder (links followed), is itself neither a folder
// nor a link, has the recorded size and, when a time was recorded, the same
// last-write time. A file that cannot be resolved is `Filesystem`; any other
// difference is `LocalChanged`.
[[nodiscard]] std::expected<void, ExecutorError> local_file_unchanged(const std::filesystem::path& source,
                                                                      const store::UploadTask& task);

// The description of a single-file upload, sent as the fast request's query
// and headers or as the body of a session start. `expected_revision` is
// always a number (0 for a file the service has not seen).
transport::StartUploadRequest build_upload_descriptor(const store::UploadTask& task, std::uint64_t stored_size,
                                                      std::string_view blob_sha256, std::string_view content_hash);

// Stages the task's bytes (tervox_file::prepare_upload_staging), recording
// the staged file for the operation in the store through `conn`.
[[nodiscard]] std::expected<tervox_file::StagedUpload, ExecutorError> stage_upload(const ExecutorContext& context,
                                                                                   store::StoreConnection& conn,
                                                                                   const store::UploadTask& task,
                                                                                   const std::filesystem::path& source);

// Sends one claimed task, fast or resumable, and completes it in the store.
// Leaves the operation's state alone on failure (the run_* callers hand it back).
[[nodiscard]] std::expected<void, ExecutorError> upload_operation(const ExecutorContext& context,
                                                                  store::StoreConnection& conn,
                                                                  const store::UploadTask& task);

// Sends the chunks of a started session that the service does not have yet,
// recording the operation's progress after every chunk. The plan must fit the
// staged file: chunk size 1 to kMaxChunkSize, chunk count the rounded-up
// quotient of file size and chunk size, completed indexes below it; else
// `ChunkMismatch`, as when the file's size changes meanwhile.
[[nodiscard]] std::expected<void, ExecutorError> upload_chunks(const transport::StorageClient& client,
                                                               store::StoreConnection& conn,
                                                               const store::UploadTask& task,
                                                               const std::filesystem::path& staged_path,
                                                               const transport::StartUploadResponse& session);

// Claims the job's next upload of any size (`run_upload`) or its next upload
// that has a session or exceeds the store's resumable threshold
// (`run_large_upload`) and sends it: true when one was done, false when there
// was nothing to claim. A failure leaves the claimed operation retryable with
// the error's text and is returned; a stop puts it back without counting an
// attempt. When that store write fails too, its error is returned.
[[nodiscard]] std::expected<bool, ExecutorError> run_upload(store::StoreConnection& conn,
                                                            const ExecutorContext& context, std::string_view job_id);
[[nodiscard]] std::expected<bool, ExecutorError> run_large_upload(store::StoreConnection& conn,
                                                                  const ExecutorContext& context,
                                                                  std::string_view job_id);

// Claims up to kBatchMaxCount uploads of the job without a session whose
// recorded sizes fit kBatchMaxBytes and sends them in one batch request to
// the job's remote root. A file that cannot be prepared is made retryable
// with its own error and left out; the others are sent. Completes every file
// only after the whole reply confirmed each one; a failed request or reply
// leaves every file sent retryable with the error's text. A stop is returned
// and hands every claimed task back without counting an attempt. Nothing
// (all zero) when there was nothing to claim.
[[nodiscard]] std::expected<BatchOutcome, ExecutorError> upload_small_batch(store::StoreConnection& conn,
                                                                            const ExecutorContext& context,
                                                                            std::string_view job_id,
                                                                            std::string_view remote_root_id);

// At the start of a run of the job: uploads held after a failure on their
// local file are claimable again, and an upload that used its attempts gets
// a fresh count when its file changed (its status-change time) since its
// last failure, such as a file made readable again. A file that is gone is
// left to the next scan.
[[nodiscard]] std::expected<void, store::StoreError> renew_local_failures(store::StoreConnection& conn,
                                                                          std::string_view job_id);

}  // namespace tervox::executor
