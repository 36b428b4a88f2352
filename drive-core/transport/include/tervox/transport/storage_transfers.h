#pragma once
// The storage operations of `StorageClient`: file contents to and from the
// service.
//
//   upload_fast         POST   /api/v1/storage/resumable/fast            one request, "X-Tervox-" headers
//   upload_batch        POST   /api/v1/storage/sync/batch                many small files in one body
//   resumable_start     POST   /api/v1/storage/resumable/start           a session for a large file
//   resumable_chunk     PUT    /api/v1/storage/resumable/{id}/chunk/{n}
//   resumable_complete  POST   /api/v1/storage/resumable/{id}/complete
//   resumable_abort     DELETE /api/v1/storage/resumable/{id}
//   download_object     GET    /api/v1/storage/download                  into memory
//   download_object_to_file                                              streamed into a new file
//
// Every operation is a loop of attempts under the shared retry policy
// (`retry::retry_transient`): each attempt is paced (storage_pacing.h),
// sends one request, gives its in-flight slot back as soon as the reply head
// is there, and moves the cool-down on 429 and 503. Failures are
// `StorageError` values; a failed or undecodable reply keeps its status and
// the decoder's message, never its body ("тело ответа скрыто" in its place).
//
// Two failures that callers must tell from a failed attempt:
//   - a user's stop (the thread's retry observer answering false) at a pacing
//     wait, while a body is sent, while the reply head is awaited, during a
//     back-off or while a reply body is read: `StorageError::Body` holding the
//     I/O error of kind Interrupted, "Операция остановлена пользователем"
//     (`is_stop()`), never retried and no failed attempt of the operation;
//   - a local file that cannot be read while its body is sent:
//     `StorageError::LocalFile` {path, I/O error}, never retried, the text
//     "Ошибка чтения файла «{path}»: {error}".
// Time limits (http.h): the reply head within the client's whole-request
// time-out (300 s) once the body is sent; a body in either direction is cut
// only when it stalls (`kStallLimit`) and the attempt is then retried.
//
// Bodies: an `UploadBody` is either bytes in memory or a region of a file
// that every attempt reads afresh, so a large file is never held in memory.
//
// Batch body, before compression:
//   8 bytes   manifest length L, unsigned 64-bit big-endian
//   L bytes   compact JSON {"files":[item, ...]}, item keys in ascending order
//   ...       the item bodies back to back, in item order, no lengths of their own
// The service cuts the bodies by each item's `stored_size`, so an item whose
// body length differs from it is refused before anything is sent. The whole
// body is gzip-compressed at level 1 and sent compressed only when that saves
// more than 5 %.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tervox/http/http.h"
#include "tervox/platform/io_error.h"
#include "tervox/transport/clients.h"
#include "tervox/transport/errors.h"
#include "tervox/transport/service_records.h"

namespace tervox::transport {

// What `resumable_start` sends as JSON and `upload_fast` as query and headers.
struct StartUploadRequest {
  std::string path;  // remote path under which the service stores the file
  std::uint64_t original_size = 0;
  std::uint64_t stored_size = 0;  // bytes sent and stored
  std::string area;               // "plain" or "encrypted"
  std::string section;            // "current"
  std::string operation_id;       // 32 lower-case hexadecimal characters
  std::string content_hash;       // SHA-256 of the plain content, hexadecimal
  std::string blob_sha256;        // SHA-256 of the stored bytes, hexadecimal
  std::optional<std::uint64_t> expected_revision;
  std::optional<std::string> expected_file_id;
};

// Compact JSON in field order; an absent optional is written as null. Text
// that is not UTF-8 cannot be sent: `InvalidResponse` with an empty body.
[[nodiscard]] std::expected<std::string, StorageError> start_upload_request_json(const StartUploadRequest& request);

// One file of a batch.
struct BatchUploadItem {
  std::string relative_path;
  std::uint64_t original_size = 0;
  std::uint64_t stored_size = 0;  // must equal the length of the item's body
  std::string sha256;             // of the body, hexadecimal
  std::string content_hash;
  std::string operation_id;
  std::optional<std::uint64_t> expected_revision;
  std::optional<std::string> expected_file_id;
};

// The bytes of one upload.
class UploadBody {
 public:
  static UploadBody bytes(std::string data);
  // A region of a file, opened now and read again by every attempt; `length`
  // none: to the end of the file as it is now.
  [[nodiscard]] static std::expected<UploadBody, IoError> file_region(const std::filesystem::path& path,
                                                                      std::uint64_t offset = 0,
                                                                      std::optional<std::uint64_t> length = {});
  std::uint64_t size() const { return length_; }

  struct OpenFile;

 private:
  friend struct BodyAccess;
  UploadBody() = default;
  std::shared_ptr<const std::string> bytes_;
  std::shared_ptr<const OpenFile> file_;
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
};

// The plain batch body, or `InvalidResponse` with an empty body for differing
// counts ("batch file/body count mismatch") or an item whose body length is
// not its stored_size.
[[nodiscard]] std::expected<std::string, StorageError> build_batch_body(std::span<const BatchUploadItem> items,
                                                                        std::span<const std::string> bodies);
// gzip (RFC 1952) at level 1 of `plain`: one member, whose deflate data a
// body of 512 KiB or more gets in pieces deflated side by side (up to four,
// one per processor).
[[nodiscard]] std::expected<std::string, IoError> gzip_level1(std::string_view plain);
// Whether a compressed body of `compressed` bytes is sent in place of `plain`
// bytes: compressed × 100 < plain × 95, both products saturating.
bool compression_pays(std::uint64_t compressed, std::uint64_t plain);

[[nodiscard]] std::expected<UploadReceipt, StorageError> upload_fast(const StorageClient& client,
                                                                     const StartUploadRequest& request,
                                                                     const UploadBody& body);
[[nodiscard]] std::expected<BatchUploadResponse, StorageError> upload_batch(const StorageClient& client,
                                                                            std::string_view root_id,
                                                                            std::string_view area,
                                                                            std::span<const BatchUploadItem> items,
                                                                            std::span<const std::string> bodies);
[[nodiscard]] std::expected<StartUploadResponse, StorageError> resumable_start(const StorageClient& client,
                                                                               const StartUploadRequest& request);
[[nodiscard]] std::expected<void, StorageError> resumable_chunk(const StorageClient& client, std::string_view upload_id,
                                                                std::uint64_t index, const UploadBody& bytes);
[[nodiscard]] std::expected<UploadReceipt, StorageError> resumable_complete(const StorageClient& client,
                                                                            std::string_view upload_id);
[[nodiscard]] std::expected<void, StorageError> resumable_abort(const StorageClient& client,
                                                                std::string_view upload_id);

// Uploads a file through a resumable session: start (which, for an operation
// id the service knows, names the chunks it already holds), send every
// missing chunk from the file, complete.
[[nodiscard]] std::expected<UploadReceipt, StorageError> upload_file_resumable(const StorageClient& client,
                                                                               const StartUploadRequest& request,
                                                                               const std::filesystem::path& file);

// The most bytes `download_object` holds in memory; larger objects go
// through `download_object_to_file`.
inline constexpr std::size_t kMaxInMemoryDownloadBytes = 64u << 20;

// The whole object in memory, for small objects. A transient status is
// retried as `ServerResponse` with body "Временная недоступность сервера";
// another status of 400 to 599 fails as the client's status error (`Http`).
// The body read is cancellable; an object beyond
// `kMaxInMemoryDownloadBytes` fails as `Body` (InvalidData), not retried.
[[nodiscard]] std::expected<std::string, StorageError> download_object(const StorageClient& client,
                                                                       std::string_view path, std::string_view area);
// The object streamed into `destination`, which must not exist: the bytes go
// to a temporary sibling that is flushed and moved into place without
// replacing anything. Statuses as `download_object`; the body read is
// cancellable, and a stalled or broken body is retried from where it broke
// ("Range: bytes=N-"; a 206 reply must continue at N, a 200 reply starts the
// file again). Answers the number of bytes written.
[[nodiscard]] std::expected<std::uint64_t, StorageError> download_object_to_file(
    const StorageClient& client, std::string_view path, std::string_view area,
    const std::filesystem::path& destination);

}  // namespace tervox::transport
