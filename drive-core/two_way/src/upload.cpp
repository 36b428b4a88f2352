#include "tervox/two_way/upload.h"

#include <algorithm>
#include <span>

#include "file_io.h"
#include "tervox/foundation/expected.h"
#include "tervox/foundation/sha256.h"
#include "tervox/platform/atomic_file.h"
#include "tervox/transport/storage_transfers.h"
#include "tervox/two_way/baseline.h"
#include "tervox/two_way/journal.h"
#include "tervox/two_way/local_files.h"
#include "tervox/two_way/state_store.h"

namespace tervox::two_way {
namespace {

namespace fs = std::filesystem;

TwoWayError refused(std::string_view text) { return TwoWayError::refused(std::string(text)); }
TwoWayError storage_error(const transport::StorageError& e) { return {TwoWayErrorKind::Service, e.text()}; }

std::expected<std::uint64_t, TwoWayError> size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(TwoWayError::from_io(IoError::from_errno(ec.value())));
  return size;
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Copies `local` to `staging` through a flushed temporary sibling and a
// rename, so a crash leaves either no staging file or a complete one.
std::expected<void, TwoWayError> copy_to_staging(const fs::path& local, const fs::path& staging) {
  fs::path temp = staging;
  temp += ".tmp";
  std::error_code ignored;
  fs::remove(temp, ignored);  // a temporary a crash left holds nothing anyone needs
  platform::File in = TERVOX_TRY(internal::open_for_reading(local));
  platform::File out = TERVOX_TRY(internal::create_new_file(temp));
  TERVOX_TRY(internal::copy_and_sync(in, out));
  TERVOX_TRY(internal::io_result(out.close()));
  if (auto moved = platform::rename_replace_durable(temp, staging); !moved) {
    return std::unexpected(TwoWayError::from_io(moved.error()));
  }
  return {};
}

std::expected<void, TwoWayError> remember_session(store::StoreConnection& conn, std::string_view operation,
                                                  std::string_view upload_id) {
  auto r = conn.execute(
      "INSERT INTO two_way_uploads(operation,upload_id) VALUES(?1,?2) ON CONFLICT(operation) DO UPDATE SET "
      "upload_id=excluded.upload_id",
      operation, upload_id);
  if (!r) return std::unexpected(TwoWayError::from_store(r.error()));
  return {};
}

// The rows of the confirmed entry, written in one transaction rather than
// one commit per statement. When a write fails, those before it are kept, as
// they would be without the transaction, and its failure is the answer.
std::expected<void, TwoWayError> record_in_one_transaction(store::StoreConnection& conn, std::string_view job_id,
                                                           const SyncEntry& entry) {
  auto tx = conn.begin(store::TransactionKind::Immediate);
  if (!tx) return std::unexpected(TwoWayError::from_store(tx.error()));
  if (auto recorded = record_baseline(conn, job_id, entry); !recorded) {
    // The failure of the write is the one reported; a failed commit of the
    // writes before it leaves them to the next run, which makes them again.
    (void)tx->commit();
    return recorded;
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(TwoWayError::from_store(committed.error()));
  return {};
}

struct Change {
  std::string content_hash;
  std::uint64_t size = 0;
  std::string operation;
  fs::path staging;
};

// The staged bytes and their digest, after the staging file was checked
// against the local file.
struct Staged {
  std::string sha256;
  std::uint64_t size = 0;
};

// Whether `container` opens to exactly the content the upload confirms. The
// plain bytes go to an exclusively created sibling that is removed before the
// answer, so no plain copy of an encrypted file stays in the state folder.
std::expected<bool, TwoWayError> holds_content(const fs::path& container, const Change& change,
                                               tervox_file::MasterKeyView key) {
  fs::path plain = change.staging;
  plain += ".verify";
  std::error_code ec;
  fs::remove(plain, ec);  // a check a crash interrupted left nothing anyone needs
  if (ec) return std::unexpected(internal::errno_error(ec.value()));
  TERVOX_TRY(internal::io_result(TERVOX_TRY(internal::create_new_file(plain)).close()));
  const auto opened = tervox_file::decrypt_file(container, plain, key, change.content_hash);
  fs::remove(plain, ec);
  if (ec) return std::unexpected(internal::errno_error(ec.value()));
  if (!opened && opened.error().kind() == tervox_file::ContainerErrorKind::Io) {
    return std::unexpected(TwoWayError(TwoWayErrorKind::Io, opened.error().text()));
  }
  // Any other failure (other content, other key, a damaged container) means
  // the container is not this content.
  return opened && opened->size == change.size;
}

// Seals `local` and moves the container to the staging path only once it was
// read back to the content hash, so a container found there later may be sent
// without the key. False when the sealed bytes are not that content (the file
// changed while it was read).
std::expected<bool, TwoWayError> seal_checked(const Change& change, const fs::path& local,
                                              tervox_file::MasterKeyView key) {
  fs::path pending = change.staging;
  pending += ".new";
  auto sealed = tervox_file::encrypt_file(local, pending, key);
  if (!sealed) return std::unexpected(TwoWayError(TwoWayErrorKind::Io, sealed.error().text()));
  if (!TERVOX_TRY(holds_content(pending, change, key))) {
    std::error_code ec;
    fs::remove(pending, ec);
    if (ec) return std::unexpected(internal::errno_error(ec.value()));
    return false;
  }
  if (auto moved = platform::rename_replace_durable(pending, change.staging); !moved) {
    return std::unexpected(TwoWayError::from_io(moved.error()));
  }
  return true;
}

// Makes sure the staging path holds a container of the content: one of an
// earlier attempt is kept (checked again when the key is at hand), one that
// does not open to the content is made once more.
std::expected<void, TwoWayError> stage_encrypted(const Change& change, const fs::path& local,
                                                 std::optional<tervox_file::MasterKeyView> key) {
  const bool reused = present(change.staging);
  if (reused && (!key || TERVOX_TRY(holds_content(change.staging, change, *key)))) return {};
  if (!key) return std::unexpected(refused(kOpenVaultText));
  const int attempts = reused ? 1 : 2;
  for (int i = 0; i < attempts; ++i) {
    if (TERVOX_TRY(seal_checked(change, local, *key))) return {};
  }
  return std::unexpected(refused(kChangedWhileStagingText));
}

std::expected<Staged, TwoWayError> stage_own(const Change& change, const fs::path& local, std::string_view area,
                                             std::optional<tervox_file::MasterKeyView> key) {
  const bool encrypted = area == "encrypted";
  const bool reused = present(change.staging);
  if (encrypted) {
    TERVOX_TRY(stage_encrypted(change, local, key));
  } else if (!reused) {
    TERVOX_TRY(copy_to_staging(local, change.staging));
  }
  if (TERVOX_TRY(local_file_hash(local)) != change.content_hash)
    return std::unexpected(refused(kChangedWhileStagingText));
  Staged staged{TERVOX_TRY(local_file_hash(change.staging)), TERVOX_TRY(size_of(change.staging))};
  if (!encrypted && (staged.sha256 != change.content_hash || staged.size != change.size)) {
    if (!reused) return std::unexpected(refused(kStagingMismatchText));
    // A staging file of an earlier attempt that no longer matches is made once more.
    TERVOX_TRY(copy_to_staging(local, change.staging));
    staged = Staged{TERVOX_TRY(local_file_hash(change.staging)), TERVOX_TRY(size_of(change.staging))};
    if (staged.sha256 != change.content_hash || staged.size != change.size) {
      return std::unexpected(refused(kStagingMismatchText));
    }
  }
  return staged;
}

// Sends the staged bytes: `in_memory` when the change was read into memory,
// else the staging file.
std::expected<transport::UploadReceipt, TwoWayError> send_own(store::StoreConnection& conn, const TwoWayClient& client,
                                                              const transport::StartUploadRequest& request,
                                                              const Change& change,
                                                              std::optional<std::string> in_memory) {
  auto built = client.storage->get(client.base_url, client.session, client.settings);
  if (!built) return std::unexpected(storage_error(built.error()));
  const transport::StorageClient& storage = **built;
  if (in_memory || request.stored_size <= kFastUploadLimit) {
    auto body = in_memory
                    ? std::expected<transport::UploadBody, IoError>(transport::UploadBody::bytes(std::move(*in_memory)))
                    : transport::UploadBody::file_region(change.staging);
    if (!body) return std::unexpected(TwoWayError::from_io(body.error()));
    auto receipt = transport::upload_fast(storage, request, *body);
    if (!receipt) return std::unexpected(storage_error(receipt.error()));
    return std::move(*receipt);
  }
  auto session = transport::resumable_start(storage, request);
  if (!session) return std::unexpected(storage_error(session.error()));
  if (session->chunk_size < 1 || session->chunk_size > kMaxChunkSize)
    return std::unexpected(refused(kBadChunkSizeText));
  TERVOX_TRY(remember_session(conn, change.operation, session->upload_id));
  for (std::size_t i = 0; i < session->total_chunks; ++i) {
    if (std::ranges::find(session->completed_chunks, i) != session->completed_chunks.end()) continue;
    const std::uint64_t offset = static_cast<std::uint64_t>(i) * session->chunk_size;
    const std::uint64_t length =
        std::min<std::uint64_t>(session->chunk_size, request.stored_size - std::min(offset, request.stored_size));
    auto body = transport::UploadBody::file_region(change.staging, offset, length);
    if (!body) return std::unexpected(TwoWayError::from_io(body.error()));
    if (auto sent = transport::resumable_chunk(storage, session->upload_id, i, *body); !sent) {
      return std::unexpected(storage_error(sent.error()));
    }
  }
  auto receipt = transport::resumable_complete(storage, session->upload_id);
  if (!receipt) return std::unexpected(storage_error(receipt.error()));
  return std::move(*receipt);
}

// Whether the change goes in one request straight from memory: a plain file
// small enough for the fast upload, with no staging file of an earlier
// attempt. For such a file the staged bytes would be the content itself and
// no session resumes from them, so the copy (written, flushed with its
// folder, hashed and removed again for every file) adds nothing that the
// hash of the bytes read does not already check.
bool sent_from_memory(std::string_view area, const Change& change) {
  return area != "encrypted" && change.size <= kFastUploadLimit && !present(change.staging);
}

// The local file's bytes, read once, which must still be `change.size`
// bytes of the content hash: else the file changed after it was hashed.
std::expected<std::string, TwoWayError> read_unchanged(const fs::path& local, const Change& change) {
  platform::File in = TERVOX_TRY(internal::open_for_reading(local));
  // One byte more than expected tells a file that grew.
  std::string bytes(change.size + 1, '\0');
  const std::size_t n = TERVOX_TRY(internal::io_result(in.read_full(std::span<char>(bytes))));
  bytes.resize(n);
  if (n != change.size || sha256_hex(bytes) != change.content_hash) {
    return std::unexpected(refused(kChangedWhileStagingText));
  }
  return bytes;
}

std::expected<SyncEntry, TwoWayError> upload_own(store::StoreConnection& conn, const TwoWayClient& client,
                                                 std::string_view root_name, std::string_view area,
                                                 std::string_view relative, const fs::path& local,
                                                 const std::optional<SyncEntry>& base, const Change& change,
                                                 std::optional<tervox_file::MasterKeyView> key) {
  std::optional<std::string> in_memory;
  Staged staged;
  if (sent_from_memory(area, change)) {
    in_memory = TERVOX_TRY(read_unchanged(local, change));
    staged = Staged{change.content_hash, change.size};
  } else {
    staged = TERVOX_TRY(stage_own(change, local, area, key));
  }
  transport::StartUploadRequest request;
  request.path = std::string(root_name) + "/" + std::string(relative);
  request.original_size = change.size;
  request.stored_size = staged.size;
  request.area = std::string(area);
  request.section = "current";
  request.operation_id = change.operation;
  request.content_hash = change.content_hash;
  request.blob_sha256 = staged.sha256;
  request.expected_revision = base ? base->revision : 0;
  if (base) request.expected_file_id = base->file_id;
  const auto receipt = TERVOX_TRY(send_own(conn, client, request, change, std::move(in_memory)));
  if (!receipt.ok || receipt.content_hash != change.content_hash || (base && receipt.file_id != base->file_id)) {
    return std::unexpected(refused(kUnconfirmedUploadText));
  }
  return SyncEntry{receipt.file_id, receipt.revision, std::string(relative), change.size, change.content_hash};
}

// Reads exactly `length` bytes at `offset`.
std::expected<std::string, TwoWayError> read_piece(const platform::File& file, std::uint64_t offset,
                                                   std::uint64_t length) {
  std::string out(length, '\0');
  const std::size_t done = TERVOX_TRY(internal::io_result(file.read_at(std::span<char>(out), offset)));
  if (done < length) {
    return std::unexpected(TwoWayError::from_io(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
  }
  return out;
}

bool is_unsigned(const nlohmann::json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

std::expected<SyncEntry, TwoWayError> upload_shared(const TwoWayClient& client, std::string_view relative,
                                                    const fs::path& local, const std::optional<SyncEntry>& base,
                                                    const Change& change) {
  const bool reused = present(change.staging);
  if (!reused) TERVOX_TRY(copy_to_staging(local, change.staging));
  if (TERVOX_TRY(local_file_hash(change.staging)) != change.content_hash) {
    if (!reused) return std::unexpected(refused(kSharedChangedText));
    // A staging file of an earlier attempt that no longer matches is made once more.
    TERVOX_TRY(copy_to_staging(local, change.staging));
    if (TERVOX_TRY(local_file_hash(change.staging)) != change.content_hash)
      return std::unexpected(refused(kSharedChangedText));
  }
  if (TERVOX_TRY(local_file_hash(local)) != change.content_hash) return std::unexpected(refused(kSharedChangedText));

  auto uploads_path = transport::expand_path("/api/v1/drive/shared-sync/{}/uploads", {*client.shared_root});
  if (!uploads_path) return std::unexpected(TwoWayError(TwoWayErrorKind::Service, uploads_path.error().text()));
  const std::string uploads = std::move(*uploads_path);
  const auto session_path = [&](std::string_view id, std::string_view rest) -> std::expected<std::string, TwoWayError> {
    auto p = transport::expand_path("/{}", {id});
    if (!p) return std::unexpected(TwoWayError(TwoWayErrorKind::Service, p.error().text()));
    return uploads + *p + std::string(rest);
  };

  nlohmann::ordered_json start = nlohmann::ordered_json::object();
  start["content_hash"] = change.content_hash;
  start["expected_file_id"] = base ? nlohmann::ordered_json(base->file_id) : nlohmann::ordered_json(nullptr);
  start["expected_revision"] = base ? base->revision : 0;
  start["operation_id"] = change.operation;
  start["original_size"] = change.size;
  start["path"] = relative;
  const nlohmann::json started = TERVOX_TRY(remote_file_op(client, uploads, start));
  const auto id = started.is_object() ? started.find("upload_id") : started.end();
  if (id == started.end() || !id->is_string()) return std::unexpected(refused(kNoUploadIdText));
  const std::string upload_id = id->get<std::string>();
  const auto cs = started.is_object() ? started.find("chunk_size") : started.end();
  if (cs == started.end() || !is_unsigned(*cs)) return std::unexpected(refused(kNoPartSizeText));
  const std::uint64_t chunk_size = cs->get<std::uint64_t>();
  if (chunk_size < 1 || chunk_size > kMaxChunkSize) return std::unexpected(refused(kBadPartSizeText));
  // The shared route keeps no session row: each attempt starts with the operation id.

  const nlohmann::json status =
      TERVOX_TRY(send_two_way_json(two_way_request(client, "GET", TERVOX_TRY(session_path(upload_id, "")))));
  const bool completed = status.is_object() && status.contains("state") && status["state"] == "completed";
  if (!completed) {
    const auto received = status.is_object() ? status.find("received") : status.end();
    if (received == status.end() || !received->is_array()) return std::unexpected(refused(kNoReceivedPartsText));
    const platform::File staging = TERVOX_TRY(internal::open_for_reading(change.staging));
    const std::uint64_t chunks = std::max<std::uint64_t>(1, (change.size + chunk_size - 1) / chunk_size);
    for (std::uint64_t i = 0; i < chunks; ++i) {
      const bool have = std::ranges::any_of(
          *received, [&](const nlohmann::json& v) { return is_unsigned(v) && v.get<std::uint64_t>() == i; });
      if (have) continue;
      const std::uint64_t offset = i * chunk_size;
      std::string bytes = TERVOX_TRY(read_piece(staging, offset, std::min(chunk_size, change.size - offset)));
      TERVOX_TRY(send_two_way_json(
          two_way_request(client, "PUT", TERVOX_TRY(session_path(upload_id, "/chunks/" + std::to_string(i))))
              .body(std::move(bytes))));
    }
  }
  const nlohmann::json done =
      TERVOX_TRY(send_two_way_json(two_way_request(client, "POST", TERVOX_TRY(session_path(upload_id, "/complete")))));
  const auto field = [&](const char* key) {
    return done.is_object() && done.contains(key) ? done[key] : nlohmann::json();
  };
  const nlohmann::json file_id = field("file_id");
  if (!file_id.is_string()) return std::unexpected(refused(kNoAcceptedFileText));
  const nlohmann::json revision = field("revision");
  if (!is_unsigned(revision)) return std::unexpected(refused(kNoAcceptedRevisionText));
  const nlohmann::json path = field("path");
  const nlohmann::json hash = field("hash");
  const nlohmann::json size = field("size");
  const bool confirmed = path.is_string() && path.get<std::string>() == relative && hash.is_string() &&
                         hash.get<std::string>() == change.content_hash && is_unsigned(size) &&
                         size.get<std::uint64_t>() == change.size && revision.get<std::uint64_t>() != 0 &&
                         (!base || file_id.get<std::string>() == base->file_id);
  if (!confirmed) return std::unexpected(refused(kUnconfirmedSharedText));
  return SyncEntry{file_id.get<std::string>(), revision.get<std::uint64_t>(), std::string(relative), change.size,
                   change.content_hash};
}

}  // namespace

std::string upload_operation_id(std::string_view device_public_id, std::string_view remote_root_name,
                                std::string_view area, std::string_view job_id, std::string_view relative,
                                const std::optional<SyncEntry>& base, std::string_view content_hash) {
  std::string key;
  for (std::string_view part : {device_public_id, remote_root_name, area, job_id, relative}) {
    key += part;
    key += '|';
  }
  key += base ? base->file_id : std::string("new");
  key += '|';
  key += std::to_string(base ? base->revision : 0);
  key += '|';
  key += content_hash;
  return operation_id_hash(key);
}

std::expected<SyncEntry, TwoWayError> two_way_upload(
    store::StoreConnection& conn, const TwoWayClient& client, std::string_view remote_root_name, std::string_view area,
    std::string_view job_id, std::string_view relative, const fs::path& local, const std::optional<SyncEntry>& base,
    const fs::path& staging_dir, std::optional<tervox_file::MasterKeyView> master_key, std::mutex* record_lock) {
  // The shared route sends the plain file, but an encrypted job still asks for its key.
  if (client.shared_root && area == "encrypted" && !master_key) return std::unexpected(refused(kOpenVaultText));
  Change change;
  change.content_hash = TERVOX_TRY(local_file_hash(local));
  change.size = TERVOX_TRY(size_of(local));
  const std::string device = TERVOX_TRY(load_job_device_public_id(conn, job_id));
  change.operation = upload_operation_id(device, remote_root_name, area, job_id, relative, base, change.content_hash);
  change.staging = staging_dir / (change.operation + ".upload");
  const SyncEntry entry =
      client.shared_root
          ? TERVOX_TRY(upload_shared(client, relative, local, base, change))
          : TERVOX_TRY(upload_own(conn, client, remote_root_name, area, relative, local, base, change, master_key));
  {
    std::unique_lock<std::mutex> held;
    if (record_lock != nullptr) held = std::unique_lock(*record_lock);
    TERVOX_TRY(record_in_one_transaction(conn, job_id, entry));
  }
  // The staging copy serves only later attempts of this same change, and the
  // change is now on the service: kept, every uploaded version of every file
  // would stay a second time in the job state folder. A copy that cannot be
  // removed costs disk space only; a repeat of the change makes it anew.
  std::error_code ignored;
  fs::remove(change.staging, ignored);
  return entry;
}

}  // namespace tervox::two_way
