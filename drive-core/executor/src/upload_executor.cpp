#include "tervox/executor/upload_executor.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tervox/foundation/expected.h"
#include "tervox/foundation/sha256.h"
#include "tervox/foundation/timestamps.h"
#include "tervox/foundation/unicode.h"
#include "tervox/hash_cache/known_fingerprint.h"
#include "tervox/platform/directory.h"
#include "tervox/platform/file_metadata.h"
#include "tervox/platform/file_ops.h"

namespace tervox::executor {
namespace {

namespace fs = std::filesystem;
using store::UploadTask;
using tervox_file::StagedUpload;

ExecutorError fs_error(IoError e) { return ExecutorError::filesystem(std::move(e)); }
ExecutorError store_error(store::StoreError e) { return ExecutorError::store(std::move(e)); }
ExecutorError transfer_error(transport::StorageError e) { return ExecutorError::transfer(std::move(e)); }

std::string_view area_of(const UploadTask& task) { return store::encryption_mode_text(task.encryption); }

std::expected<fs::path, ExecutorError> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::unexpected(fs_error(IoError::from_errno(ec.value())));
  return resolved;
}

// `path` equals `root` or lies below it, compared component by component.
bool at_or_under(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

std::expected<std::uint64_t, ExecutorError> size_of(const fs::path& path) {
  const auto metadata = platform::read_file_metadata(path);
  if (!metadata) return std::unexpected(fs_error(metadata.error()));
  return metadata->size;
}

// A staged file the executor may send and later delete: a plain job's own
// source, or a container inside the staging folder. Staging already refuses
// recorded paths elsewhere; this keeps every way of sending to the same rule.
std::expected<void, ExecutorError> check_staged_place(const ExecutorContext& context, const StagedUpload& staged) {
  if (!staged.encrypted || tervox_file::path_inside_folder(context.staging_dir, staged.path)) return {};
  return std::unexpected(fs_error(IoError(
      IoErrorKind::InvalidInput, bidi_isolated_path(staged.path.string()) + " lies outside the staging folder " +
                                     bidi_isolated_path(context.staging_dir.string()))));
}

// The receipt names the uploaded file and the very content that was staged.
bool receipt_confirms(const transport::UploadReceipt& receipt, std::string_view content_hash) {
  return receipt.ok && !receipt.file_id.empty() && receipt.revision != 0 && receipt.content_hash &&
         *receipt.content_hash == content_hash;
}

// Cancels, starts or resumes the task's session and sends what is missing.
std::expected<transport::UploadReceipt, ExecutorError> upload_resumable(const ExecutorContext& context,
                                                                        store::StoreConnection& conn,
                                                                        const UploadTask& task,
                                                                        const StagedUpload& staged) {
  if (!staged.reused && task.upload_id) {
    TERVOX_TRY_MAP(transport::resumable_abort(context.client, *task.upload_id), transfer_error);
  }
  const auto request = build_upload_descriptor(task, staged.stored_size, staged.blob_sha256, staged.content_hash);
  const auto session = TERVOX_TRY_MAP(transport::resumable_start(context.client, request), transfer_error);
  TERVOX_TRY_MAP(store::set_upload_id(conn, task.id, session.upload_id), store_error);
  TERVOX_TRY(upload_chunks(context.client, conn, task, staged.path, session));
  return TERVOX_TRY_MAP(transport::resumable_complete(context.client, session.upload_id), transfer_error);
}

std::expected<transport::UploadReceipt, ExecutorError> upload_in_one_request(const ExecutorContext& context,
                                                                             store::StoreConnection& conn,
                                                                             const UploadTask& task,
                                                                             const fs::path& source,
                                                                             const StagedUpload& staged) {
  std::string bytes = TERVOX_TRY_MAP(platform::read_whole_file(staged.path), fs_error);
  if (sha256_hex(bytes) != staged.blob_sha256) return std::unexpected(ExecutorError::local_changed(source));
  const auto request = build_upload_descriptor(task, staged.stored_size, staged.blob_sha256, staged.content_hash);
  auto receipt = TERVOX_TRY_MAP(
      transport::upload_fast(context.client, request, transport::UploadBody::bytes(std::move(bytes))), transfer_error);
  TERVOX_TRY_MAP(store::set_operation_progress(conn, task.id, staged.stored_size), store_error);
  return receipt;
}

// Runs one store write of a hand-back, again while the database is busy: a
// write that is lost leaves the operation running until the next start.
template <class Write>
std::expected<void, store::StoreError> write_persistently(Write write) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    auto r = write();
    if (r || !r.error().is_busy() || attempt == kAttempts) return r;
  }
}

// Ends a claimed operation that failed: a stop puts it back uncounted; a
// failure on the local file counts one attempt and holds the operation until
// the next run (trying again at once would fail alike); any other failure
// makes it retryable. Both keep the failure's text.
std::expected<void, store::StoreError> hand_back(store::StoreConnection& conn, const UploadTask& task,
                                                 const ExecutorError& failure) {
  if (failure.is_stop()) return write_persistently([&] { return store::release_claimed_upload(conn, task.id); });
  const std::string text = failure.text();
  if (failure.is_local_file()) return write_persistently([&] { return store::hold_failed_upload(conn, task, text); });
  return write_persistently([&] { return store::mark_operation_retryable(conn, task.id, text); });
}

// The failure to report once `failure` was handed back: a store write that
// failed too comes first, as the operation is then left running.
ExecutorError after_hand_back(ExecutorError failure, std::expected<void, store::StoreError> handed_back) {
  if (!handed_back) return store_error(std::move(handed_back).error());
  return failure;
}

template <class Claim>
std::expected<bool, ExecutorError> claim_and_upload(store::StoreConnection& conn, const ExecutorContext& context,
                                                    std::string_view job_id, Claim claim) {
  auto task = TERVOX_TRY_MAP(claim(conn, job_id), store_error);
  if (!task) return false;
  if (auto done = upload_operation(context, conn, *task); !done) {
    auto handed_back = hand_back(conn, *task, done.error());
    return std::unexpected(after_hand_back(std::move(done).error(), std::move(handed_back)));
  }
  return true;
}

// Stages as stage_upload does, handing the staging record to `record`.
std::expected<StagedUpload, ExecutorError> stage_recorded(const ExecutorContext& context, store::StoreConnection& conn,
                                                          const UploadTask& task, const fs::path& source,
                                                          tervox_file::RecordStaging record) {
  tervox_file::StagingContext staging{context.staging_dir, context.master_key, std::move(record)};
  // A fingerprint taken of the source as it is now (its stamp, which a
  // rewrite always changes, is the current one) spares hashing it again; the
  // service checks the bytes against it in any case.
  std::optional<std::string> known =
      TERVOX_TRY_MAP(hash_cache::known_fingerprint(conn, task.job_id, source), store_error);
  tervox_file::StagingTask staging_task{task.id,
                                        task.encryption == store::EncryptionMode::Encrypted,
                                        task.byte_size,
                                        task.staging_path,
                                        task.staging_sha256,
                                        std::move(known)};
  return TERVOX_TRY_MAP(tervox_file::prepare_upload_staging(staging, staging_task, source),
                        ExecutorError::from_staging);
}

// The staging records of a batch's files, held until the batch's next store
// write and then written together in one transaction. A commit of its own
// for each file took more of a batch's time than anything else at 100,000
// files, and every commit makes each other connection (the walk's recorder,
// the other workers) drop its page cache at its next read. The records stay
// in the order they were made, and each lands before any later write of the
// batch, so the store ends as it did when each was written at once.
class HeldStagings {
 public:
  tervox_file::RecordStaging recorder() {
    return [this](const tervox_file::StagingRecord& r) -> std::expected<void, IoError> {
      held_.push_back(store::OperationStaging{std::string(r.operation_id), std::string(r.staging_path),
                                              std::string(r.staging_sha256), r.total_bytes});
      return {};
    };
  }

  // Writes what is held; on a failure none of it is recorded, and it is
  // dropped all the same: the caller then gives the whole batch back.
  std::expected<void, store::StoreError> write(store::StoreConnection& conn) {
    const std::vector<store::OperationStaging> held = std::exchange(held_, {});
    return store::set_operations_staging(conn, held);
  }

 private:
  std::vector<store::OperationStaging> held_;
};

// One task of a batch, read and checked: its manifest item and its body.
struct BatchEntry {
  StagedUpload staged;
  transport::BatchUploadItem item;
  std::string body;
};

std::expected<BatchEntry, ExecutorError> prepare_batch_entry(const ExecutorContext& context,
                                                             store::StoreConnection& conn, const UploadTask& task,
                                                             HeldStagings& stagings) {
  const fs::path source = source_path_of(task);
  TERVOX_TRY(local_file_unchanged(source, task));
  StagedUpload staged = TERVOX_TRY(stage_recorded(context, conn, task, source, stagings.recorder()));
  TERVOX_TRY(check_staged_place(context, staged));
  std::string body = TERVOX_TRY_MAP(platform::read_whole_file(staged.path), fs_error);
  TERVOX_TRY(local_file_unchanged(source, task));
  std::string sha = sha256_hex(body);
  if (sha != staged.blob_sha256) return std::unexpected(ExecutorError::local_changed(source));
  transport::BatchUploadItem item{task.relative_path,
                                  task.byte_size,
                                  body.size(),
                                  std::move(sha),
                                  staged.content_hash,
                                  task.id,
                                  task.remote_revision.value_or(0),
                                  task.remote_file_id};
  return BatchEntry{std::move(staged), std::move(item), std::move(body)};
}

// The staging files of a completed upload; those that stay behind take room
// in the staging folder until the start-up sweeps it, and harm nothing else.
void remove_staged_files(const ExecutorContext& context, const StagedUpload& staged, std::string_view operation_id) {
  (void)tervox_file::remove_staged_files(context.staging_dir, operation_id, staged);
}

// What a batch reply says of each entry sent (same order): the result that
// confirms it, or none for an entry the service refused or did not confirm.
// The reply as a whole must name every entry sent, each once and nothing
// else; and a reply that is not `ok` must refuse at least one entry (else it
// contradicts itself). A reply that fails these tests confirms nothing.
std::expected<std::vector<const transport::BatchUploadResult*>, ExecutorError> batch_verdicts(
    const transport::BatchUploadResponse& reply, const std::vector<BatchEntry>& entries) {
  if (reply.count != entries.size() || reply.files.size() != entries.size()) {
    return std::unexpected(ExecutorError::unconfirmed());
  }
  std::vector<const transport::BatchUploadResult*> verdicts(entries.size(), nullptr);
  std::vector<bool> named(entries.size(), false);
  bool refused = false;
  for (const auto& result : reply.files) {
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const BatchEntry& e) { return e.item.relative_path == result.relative_path; });
    if (entry == entries.end()) return std::unexpected(ExecutorError::unconfirmed());
    const auto index = static_cast<std::size_t>(entry - entries.begin());
    if (named[index]) return std::unexpected(ExecutorError::unconfirmed());
    named[index] = true;
    const bool confirmed = !result.file_id.empty() && result.revision != 0 && result.content_hash &&
                           *result.content_hash == entry->item.content_hash &&
                           (result.status == "stored" || result.status == "unchanged");
    if (confirmed) {
      verdicts[index] = &result;
    } else {
      refused = true;
    }
  }
  if (!reply.ok && !refused) return std::unexpected(ExecutorError::unconfirmed());
  return verdicts;
}

// Sends the prepared entries of `tasks` (one each, same order), completes
// every file whose result confirms it and charges each other one alone with
// `Unconfirmed`, as a single upload that the service refused. `settled`
// marks the tasks completed or charged; `outcome` counts them.
std::expected<void, ExecutorError> send_batch(const ExecutorContext& context, store::StoreConnection& conn,
                                              const std::vector<const UploadTask*>& tasks,
                                              std::string_view remote_root_id, std::vector<BatchEntry>& entries,
                                              std::vector<bool>& settled, BatchOutcome& outcome) {
  std::vector<transport::BatchUploadItem> items;
  std::vector<std::string> bodies;
  items.reserve(entries.size());
  bodies.reserve(entries.size());
  for (auto& entry : entries) {
    items.push_back(entry.item);
    bodies.push_back(std::move(entry.body));
  }
  const auto reply = TERVOX_TRY_MAP(
      transport::upload_batch(context.client, remote_root_id, area_of(*tasks.front()), items, bodies), transfer_error);
  const auto verdicts = TERVOX_TRY(batch_verdicts(reply, entries));
  // The confirmed files are settled together by one commit. When that fails
  // nothing of it is recorded, and they are settled one by one below, so a
  // store failure ends the batch where it would without the joint commit.
  std::vector<store::ConfirmedUpload> confirmed;
  confirmed.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (const transport::BatchUploadResult* result = verdicts[i]) {
      confirmed.push_back(store::ConfirmedUpload{tasks[i]->id, tasks[i]->byte_size, result->file_id, result->revision,
                                                 *result->content_hash});
    }
  }
  const bool completed_together = store::complete_uploads(conn, confirmed).has_value();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const UploadTask& task = *tasks[i];
    if (const transport::BatchUploadResult* result = verdicts[i]) {
      if (!completed_together) {
        TERVOX_TRY_MAP(store::set_operation_progress(conn, task.id, task.byte_size), store_error);
        TERVOX_TRY_MAP(store::complete_upload(conn, task.id, result->file_id, result->revision, *result->content_hash),
                       store_error);
      }
      settled[i] = true;
      remove_staged_files(context, entries[i].staged, task.id);
      outcome.files += 1;
      outcome.bytes += task.byte_size;
      continue;
    }
    const ExecutorError refused = ExecutorError::unconfirmed();
    TERVOX_TRY_MAP(hand_back(conn, task, refused), store_error);
    settled[i] = true;
    if (outcome.failed++ == 0) outcome.first_failure = refused.text();
  }
  return {};
}

}  // namespace

fs::path source_path_of(const UploadTask& task) { return fs::path(task.local_path) / task.relative_path; }

std::expected<void, ExecutorError> local_file_unchanged(const fs::path& source, const UploadTask& task) {
  const fs::path resolved = TERVOX_TRY(canonical_of(source));
  const fs::path root = TERVOX_TRY(canonical_of(task.local_path));
  if (!at_or_under(root, resolved)) return std::unexpected(ExecutorError::local_changed(source));
  const auto entry = platform::stat_no_follow(source);
  if (!entry) return std::unexpected(fs_error(entry.error()));
  const platform::FileMetadata& seen = entry->metadata;
  const bool unchanged = entry->type == platform::EntryType::Regular && seen.size == task.byte_size &&
                         (!task.mtime_ns || platform::nanoseconds_since_epoch(seen.modified) == task.mtime_ns);
  if (!unchanged) return std::unexpected(ExecutorError::local_changed(source));
  return {};
}

transport::StartUploadRequest build_upload_descriptor(const UploadTask& task, std::uint64_t stored_size,
                                                      std::string_view blob_sha256, std::string_view content_hash) {
  return transport::StartUploadRequest{
      .path = task.remote_path,
      .original_size = task.byte_size,
      .stored_size = stored_size,
      .area = std::string(area_of(task)),
      .section = "current",
      .operation_id = task.id,
      .content_hash = std::string(content_hash),
      .blob_sha256 = std::string(blob_sha256),
      .expected_revision = task.remote_revision.value_or(0),
      .expected_file_id = task.remote_file_id,
  };
}

std::expected<StagedUpload, ExecutorError> stage_upload(const ExecutorContext& context, store::StoreConnection& conn,
                                                        const UploadTask& task, const fs::path& source) {
  return stage_recorded(
      context, conn, task, source, [&conn](const tervox_file::StagingRecord& r) -> std::expected<void, IoError> {
        auto recorded =
            store::set_operation_staging(conn, r.operation_id, r.staging_path, r.staging_sha256, r.total_bytes);
        if (!recorded) {
          return std::unexpected(IoError::wrapping(IoErrorKind::Other, std::move(recorded).error()));
        }
        return {};
      });
}

std::expected<void, ExecutorError> upload_operation(const ExecutorContext& context, store::StoreConnection& conn,
                                                    const UploadTask& task) {
  const fs::path source = source_path_of(task);
  TERVOX_TRY(local_file_unchanged(source, task));
  const StagedUpload staged = TERVOX_TRY(stage_upload(context, conn, task, source));
  TERVOX_TRY(local_file_unchanged(source, task));
  TERVOX_TRY(check_staged_place(context, staged));
  const transport::UploadReceipt receipt = staged.stored_size > kFastUploadMaxBytes
                                               ? TERVOX_TRY(upload_resumable(context, conn, task, staged))
                                               : TERVOX_TRY(upload_in_one_request(context, conn, task, source, staged));
  if (!receipt_confirms(receipt, staged.content_hash)) return std::unexpected(ExecutorError::unconfirmed());
  TERVOX_TRY_MAP(store::complete_upload(conn, task.id, receipt.file_id, receipt.revision, staged.content_hash),
                 store_error);
  remove_staged_files(context, staged, task.id);
  return {};
}

std::expected<void, ExecutorError> upload_chunks(const transport::StorageClient& client, store::StoreConnection& conn,
                                                 const UploadTask& task, const fs::path& staged_path,
                                                 const transport::StartUploadResponse& session) {
  const std::uint64_t chunk_size = session.chunk_size;
  if (chunk_size == 0 || chunk_size > kMaxChunkSize) return std::unexpected(ExecutorError::chunk_mismatch());
  const std::uint64_t size = TERVOX_TRY(size_of(staged_path));
  const std::uint64_t chunks = size / chunk_size + (size % chunk_size != 0 ? 1 : 0);
  if (session.total_chunks != chunks) return std::unexpected(ExecutorError::chunk_mismatch());
  std::set<std::uint64_t> completed;
  for (const auto index : session.completed_chunks) {
    if (index >= chunks) return std::unexpected(ExecutorError::chunk_mismatch());
    completed.insert(index);
  }
  std::uint64_t received = 0;
  for (const auto index : completed) received += std::min(chunk_size, size - index * chunk_size);
  TERVOX_TRY_MAP(store::set_operation_progress(conn, task.id, received), store_error);

  ChunkPlan plan{staged_path, size, chunk_size, session.upload_id, {}, chunk_worker_count(chunk_size)};
  plan.missing.reserve(chunks - completed.size());
  for (std::uint64_t index = 0; index < chunks; ++index) {
    if (!completed.contains(index)) plan.missing.push_back(index);
  }
  TERVOX_TRY(chunk_worker_pool(client, conn, task.id, plan, received));
  const std::uint64_t size_after = TERVOX_TRY(size_of(staged_path));
  if (size_after != size || received != size) return std::unexpected(ExecutorError::chunk_mismatch());
  return {};
}

std::expected<bool, ExecutorError> run_upload(store::StoreConnection& conn, const ExecutorContext& context,
                                              std::string_view job_id) {
  return claim_and_upload(conn, context, job_id, &store::claim_next_upload);
}

std::expected<bool, ExecutorError> run_large_upload(store::StoreConnection& conn, const ExecutorContext& context,
                                                    std::string_view job_id) {
  return claim_and_upload(conn, context, job_id, &store::claim_next_resumable_upload);
}

std::expected<BatchOutcome, ExecutorError> upload_small_batch(store::StoreConnection& conn,
                                                              const ExecutorContext& context, std::string_view job_id,
                                                              std::string_view remote_root_id) {
  const auto tasks =
      TERVOX_TRY_MAP(store::claim_upload_batch(conn, job_id, kBatchMaxCount, kBatchMaxBytes), store_error);
  BatchOutcome outcome;
  if (tasks.empty()) return outcome;

  // A file that cannot be prepared is charged alone and the rest go on; a
  // stop hands every task back uncounted.
  HeldStagings stagings;
  std::vector<BatchEntry> entries;
  std::vector<const UploadTask*> prepared;
  entries.reserve(tasks.size());
  // Nothing more is sent: a stop, or a store that cannot take a write of the
  // batch. The prepared tasks and those from `first_back` on wait again,
  // uncounted, once the staging records made so far are written.
  auto give_back = [&](ExecutorError failure, std::size_t first_back) {
    std::expected<void, store::StoreError> handed_back = stagings.write(conn);
    auto release = [&](const UploadTask& task) {
      if (auto r = write_persistently([&] { return store::release_claimed_upload(conn, task.id); });
          !r && handed_back) {
        handed_back = std::move(r);
      }
    };
    for (const auto* task : prepared) release(*task);
    for (std::size_t k = first_back; k < tasks.size(); ++k) release(tasks[k]);
    return std::unexpected(after_hand_back(std::move(failure), std::move(handed_back)));
  };
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto entry = prepare_batch_entry(context, conn, tasks[i], stagings);
    if (entry) {
      entries.push_back(std::move(*entry));
      prepared.push_back(&tasks[i]);
      continue;
    }
    if (entry.error().is_stop()) return give_back(std::move(entry).error(), i);
    if (auto written = stagings.write(conn); !written) return give_back(store_error(std::move(written).error()), i);
    if (auto charged = hand_back(conn, tasks[i], entry.error()); !charged) {
      return give_back(store_error(std::move(charged).error()), i + 1);
    }
    if (outcome.failed++ == 0) outcome.first_failure = entry.error().text();
  }
  if (auto written = stagings.write(conn); !written) {
    return give_back(store_error(std::move(written).error()), tasks.size());
  }
  if (entries.empty()) return outcome;

  // The request as a whole failed, or its reply cannot be trusted: every
  // file sent and not yet settled shares the failure.
  std::vector<bool> settled(prepared.size(), false);
  if (auto sent = send_batch(context, conn, prepared, remote_root_id, entries, settled, outcome); !sent) {
    std::expected<void, store::StoreError> handed_back;
    for (std::size_t k = 0; k < prepared.size(); ++k) {
      if (settled[k]) continue;
      if (auto r = hand_back(conn, *prepared[k], sent.error()); !r && handed_back) handed_back = std::move(r);
    }
    return std::unexpected(after_hand_back(std::move(sent).error(), std::move(handed_back)));
  }
  return outcome;
}

std::expected<void, store::StoreError> renew_local_failures(store::StoreConnection& conn, std::string_view job_id) {
  TERVOX_TRY(store::release_held_uploads(conn, job_id));
  const auto exhausted = TERVOX_TRY(store::exhausted_uploads(conn, job_id));
  for (const auto& upload : exhausted) {
    // The status-change time moves with every change of the file (content,
    // permissions, a rename onto it) and no tool can set it back.
    const auto entry = platform::stat_no_follow(fs::path(upload.local_path) / upload.relative_path);
    if (!entry) continue;  // gone or out of reach: the next scan settles it
    const platform::FileTime& ctime = entry->metadata.changed;
    const auto changed =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(ctime.seconds) + std::chrono::nanoseconds(ctime.nanoseconds)));
    if (utc_timestamp(changed) < upload.failed_at) continue;
    TERVOX_TRY(store::renew_upload_attempts(conn, upload.id));
  }
  return {};
}

}  // namespace tervox::executor
