#include "tervox/transport/storage_transfers.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tervox/foundation/expected.h"
#include "tervox/foundation/ids.h"
#include "tervox/foundation/unicode.h"
#include "tervox/json/record.h"
#include "tervox/platform/atomic_file.h"
#include "tervox/platform/file.h"
#include "tervox/platform/file_ops.h"
#include "tervox/retry/retry.h"
#include "tervox/retry/transport_error.h"
#include "tervox/transport/api.h"
#include "tervox/transport/storage_pacing.h"

namespace tervox::transport {

// A file opened for reading, closed with the last body that refers to it.
struct UploadBody::OpenFile {
  platform::File file;
  std::string name;
  OpenFile(platform::File opened, std::string path) : file(std::move(opened)), name(std::move(path)) {}
};

struct BodyAccess {
  static const std::shared_ptr<const std::string>& bytes(const UploadBody& b) { return b.bytes_; }
  static const std::shared_ptr<const UploadBody::OpenFile>& file(const UploadBody& b) { return b.file_; }
  static std::uint64_t offset(const UploadBody& b) { return b.offset_; }
};

namespace {

constexpr std::string_view kFastPath = "/api/v1/storage/resumable/fast";
constexpr std::string_view kBatchPath = "/api/v1/storage/sync/batch";
constexpr std::string_view kStartPath = "/api/v1/storage/resumable/start";
constexpr std::string_view kChunkPath = "/api/v1/storage/resumable/{}/chunk/{}";
constexpr std::string_view kCompletePath = "/api/v1/storage/resumable/{}/complete";
constexpr std::string_view kAbortPath = "/api/v1/storage/resumable/{}";
constexpr std::string_view kDownloadPath = "/api/v1/storage/download";
constexpr std::string_view kTransientDownloadText = "Временная недоступность сервера";
// Bytes of a failed reply's body that are read before the reply is dropped;
// the rest is dropped unread. Nothing of the body goes into the error.
constexpr std::size_t kFailedReplyReadBytes = 3600;
// Bytes collected before one write to a download's file.
constexpr std::size_t kDownloadWriteBlock = 1 << 20;
// Bytes written to a download's file before they are handed to the disk.
constexpr std::uint64_t kDownloadWritebackStep = 8 << 20;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Marks the decoding of a reply that may hold any JSON value.
struct AnyJson {};

StorageError invalid_without_reply(std::string message) {
  return StorageError(StorageError::InvalidResponse{std::move(message), {}});
}

std::string to_decimal(std::uint64_t value) { return std::to_string(value); }

template <class J>
void put_optional(J& object, const char* key, const std::optional<std::uint64_t>& value) {
  object[key] = value ? J(*value) : J(nullptr);
}
template <class J>
void put_optional(J& object, const char* key, const std::optional<std::string>& value) {
  object[key] = value ? J(*value) : J(nullptr);
}

// JSON texts of request bodies; text that is not UTF-8 cannot be sent.
template <class J>
std::expected<std::string, StorageError> dump_json(const J& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(invalid_without_reply(std::string("request body is not valid JSON text: ") + e.what()));
  }
}

// State of one attempt's streamed body.
struct BodyStream {
  UploadBody body;
  std::uint64_t sent = 0;
  bool stopped = false;
  // Why the local file could not be read, when it could not.
  std::optional<IoError> local_error;
};

// Feeds the request from the body piece by piece; asks the observer before
// every piece, so a stop ends a long upload promptly.
http::BodySource body_source(std::shared_ptr<BodyStream> state) {
  return [state](std::span<char> out) -> std::expected<std::size_t, IoError> {
    if (retry::is_cancelled()) {
      state->stopped = true;
      return std::unexpected(IoError(IoErrorKind::Interrupted, std::string(http::kStoppedByUserText)));
    }
    const std::uint64_t left = state->body.size() - state->sent;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, out.size()));
    if (n == 0) return 0;
    if (const auto& bytes = BodyAccess::bytes(state->body)) {
      std::copy_n(bytes->data() + state->sent, n, out.data());
      state->sent += n;
      return n;
    }
    const auto& file = *BodyAccess::file(state->body);
    auto local = [&](IoError error) {
      state->local_error = error;
      return std::unexpected(std::move(error));
    };
    auto got = file.file.read_at(out.first(n), BodyAccess::offset(state->body) + state->sent);
    if (!got) return local(std::move(got).error());
    if (*got == 0) {
      return local(
          IoError(IoErrorKind::UnexpectedEof, bidi_isolated_path(file.name) + " became shorter while it was sent"));
    }
    state->sent += *got;
    return *got;
  };
}

StorageError local_file_failure(std::string path, IoError error) {
  return StorageError(StorageError::LocalFile{std::move(path), std::move(error)});
}

// A file body must still be as long as announced; a shorter file is not
// worth retrying.
std::expected<void, StorageError> check_file_length(const UploadBody& body) {
  const auto& file = BodyAccess::file(body);
  if (!file) return {};
  const auto length = file->file.length();
  if (!length) return std::unexpected(local_file_failure(file->name, length.error()));
  if (*length < BodyAccess::offset(body) + body.size()) {
    return std::unexpected(local_file_failure(
        file->name,
        IoError(IoErrorKind::UnexpectedEof, bidi_isolated_path(file->name) + " is shorter than the " +
                                                std::to_string(body.size()) + " bytes announced for its upload")));
  }
  return {};
}

// What one attempt sends.
struct RequestPlan {
  std::string_view method;
  std::string path;  // already expanded
  Pairs query;
  Pairs headers;
  std::optional<UploadBody> body;
};

// One paced attempt: cool-down, slot, send, slot back, Retry-After.
std::expected<http::HttpResponse, StorageError> paced_attempt(const StorageClient& client, const RequestPlan& plan) {
  TERVOX_TRY(wait_for_cooldown(client.cooldown()));
  if (plan.body) TERVOX_TRY(check_file_length(*plan.body));
  InFlightSlot slot = TERVOX_TRY(acquire_in_flight_slot(client.limiter()));
  http::HttpRequest request = storage_request(client, plan.method, plan.path);
  for (const auto& [name, value] : plan.query) request.query(name, value);
  for (const auto& [name, value] : plan.headers) request.header(name, value);
  std::shared_ptr<BodyStream> stream;
  if (plan.body) {
    stream = std::make_shared<BodyStream>(BodyStream{*plan.body, 0, false, std::nullopt});
    request.body_stream(body_source(stream), plan.body->size());
  }
  auto reply = std::move(request).send(retry::observer_stop_check());
  slot.release();
  if (!reply) {
    if ((stream && stream->stopped) || reply.error().is_stopped()) return std::unexpected(storage_stopped_error());
    if (stream && stream->local_error) {
      return std::unexpected(local_file_failure(BodyAccess::file(stream->body)->name, std::move(*stream->local_error)));
    }
    return std::unexpected(StorageError(StorageError::Http{std::move(reply.error())}));
  }
  apply_retry_after(client.cooldown(), *reply);
  return std::move(*reply);
}

// A 2xx body is read up to `retry::kMaxReplyBytes` (a longer one is `Body`,
// not retried), a failed reply's body only up to `kFailedReplyReadBytes`.
// The errors name the status or the decoder's message, never the body: it
// may echo what the request carried (a cookie, a token), so
// `kHiddenBodyText` stands in its place.
template <class T>
std::expected<T, StorageError> decode_storage_response(http::HttpResponse reply) {
  const std::uint16_t status = reply.status();
  const bool success = status >= 200 && status <= 299;
  auto body = success ? retry::read_body_cancellable(std::move(reply))
                      : retry::read_body_prefix_cancellable(std::move(reply), kFailedReplyReadBytes);
  if (!body) return std::unexpected(StorageError(StorageError::Body{std::move(body.error())}));
  if (!success) {
    return std::unexpected(StorageError(StorageError::ServerResponse{status, std::string(kHiddenBodyText)}));
  }
  if constexpr (std::is_same_v<T, AnyJson>) {
    if (auto value = decode_json_value(*body); !value) {
      return std::unexpected(
          StorageError(StorageError::InvalidResponse{std::move(value.error()), std::string(kHiddenBodyText)}));
    }
    return AnyJson{};
  } else {
    auto record = json::read_record<T>(*body);
    if (!record) {
      return std::unexpected(
          StorageError(StorageError::InvalidResponse{record.error().text(), std::string(kHiddenBodyText)}));
    }
    return std::move(*record);
  }
}

template <class T>
std::expected<T, StorageError> run_operation(const StorageClient& client, const RequestPlan& plan) {
  return retry::retry_transient([&]() -> std::expected<T, StorageError> {
    http::HttpResponse reply = TERVOX_TRY(paced_attempt(client, plan));
    return decode_storage_response<T>(std::move(reply));
  });
}

std::expected<std::string, StorageError> expanded(std::string_view path_template,
                                                  std::initializer_list<std::string_view> ids) {
  auto path = expand_path(path_template, ids);
  if (!path) return std::unexpected(StorageError(StorageError::Http{std::move(path.error())}));
  return std::move(*path);
}

std::uint64_t saturating_times(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace

UploadBody UploadBody::bytes(std::string data) {
  UploadBody body;
  body.length_ = data.size();
  body.bytes_ = std::make_shared<const std::string>(std::move(data));
  return body;
}

std::expected<UploadBody, IoError> UploadBody::file_region(const std::filesystem::path& path, std::uint64_t offset,
                                                           std::optional<std::uint64_t> length) {
  auto opened = platform::open_file(path, platform::OpenOptions{});
  if (!opened) return std::unexpected(std::move(opened).error());
  auto file = std::make_shared<const OpenFile>(std::move(*opened), path.string());
  const std::uint64_t size = TERVOX_TRY(file->file.length());
  if (offset > size || (length && *length > size - offset)) {
    return std::unexpected(
        IoError(IoErrorKind::UnexpectedEof, bidi_isolated_path(path.string()) + " is shorter than the region to send"));
  }
  UploadBody body;
  body.file_ = std::move(file);
  body.offset_ = offset;
  body.length_ = length.value_or(size - offset);
  return body;
}

std::expected<std::string, StorageError> start_upload_request_json(const StartUploadRequest& request) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["path"] = request.path;
  j["original_size"] = request.original_size;
  j["stored_size"] = request.stored_size;
  j["area"] = request.area;
  j["section"] = request.section;
  j["operation_id"] = request.operation_id;
  j["content_hash"] = request.content_hash;
  j["blob_sha256"] = request.blob_sha256;
  put_optional(j, "expected_revision", request.expected_revision);
  put_optional(j, "expected_file_id", request.expected_file_id);
  return dump_json(j);
}

std::expected<std::string, StorageError> build_batch_body(std::span<const BatchUploadItem> items,
                                                          std::span<const std::string> bodies) {
  if (items.size() != bodies.size()) return std::unexpected(invalid_without_reply("batch file/body count mismatch"));
  nlohmann::json files = nlohmann::json::array();
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const BatchUploadItem& item = items[i];
    // The service cuts the bodies by stored_size: one wrong length would
    // shift every later file of the batch.
    if (bodies[i].size() != item.stored_size) {
      return std::unexpected(invalid_without_reply(
          "batch item " + std::to_string(i) + " (" + bidi_isolated_path(item.relative_path) + ") has a body of " +
          std::to_string(bodies[i].size()) + " bytes but stored_size " + std::to_string(item.stored_size)));
    }
    total += bodies[i].size();
    nlohmann::json entry = nlohmann::json::object();  // keys kept in ascending order
    entry["relative_path"] = item.relative_path;
    entry["original_size"] = item.original_size;
    entry["stored_size"] = item.stored_size;
    entry["sha256"] = item.sha256;
    entry["content_hash"] = item.content_hash;
    entry["operation_id"] = item.operation_id;
    put_optional(entry, "expected_revision", item.expected_revision);
    put_optional(entry, "expected_file_id", item.expected_file_id);
    files.push_back(std::move(entry));
  }
  const std::string manifest = TERVOX_TRY(dump_json(nlohmann::json{{"files", std::move(files)}}));
  std::string body;
  body.reserve(8 + manifest.size() + total);
  const std::uint64_t length = manifest.size();
  for (int shift = 56; shift >= 0; shift -= 8) body.push_back(static_cast<char>((length >> shift) & 0xFF));
  body.append(manifest);
  for (const std::string& b : bodies) body.append(b);
  return body;
}

namespace {

// Pieces of a large body are deflated side by side; below this a piece is
// not worth a thread.
constexpr std::size_t kGzipPieceMin = 256 * 1024;
constexpr unsigned kGzipPiecesMax = 4;
// Deflate's window: each piece is primed with this much of the bytes before
// it, so that splitting costs almost nothing of the ratio.
constexpr std::size_t kDeflateWindow = 32 * 1024;

// One piece of the body, deflated (raw, level 1) after `primer`, the bytes
// just before it. A piece that is not the last ends on a byte boundary
// without closing the stream, so that the pieces join into one stream.
std::expected<std::string, IoError> deflate_piece(std::string_view primer, std::string_view piece, bool last) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(IoError(IoErrorKind::Other, "gzip compressor could not start"));
  }
  if (!primer.empty() && deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(primer.data()),
                                              static_cast<uInt>(primer.size())) != Z_OK) {
    deflateEnd(&z);
    return std::unexpected(IoError(IoErrorKind::Other, "gzip compression failed"));
  }
  // The bound of a finished stream, and room for the flush marker.
  std::string out;
  out.resize_and_overwrite(deflateBound(&z, piece.size()) + 16, [](char*, std::size_t n) { return n; });
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), std::numeric_limits<uInt>::max()));
  // Inputs beyond 4 GiB go in pieces of at most uInt's range.
  std::size_t fed = std::min<std::size_t>(piece.size(), std::numeric_limits<uInt>::max());
  z.avail_in = static_cast<uInt>(fed);
  bool done = false;
  while (true) {
    const int flush = fed < piece.size() ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
    const int rc = deflate(&z, flush);
    if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) break;
    // A finish ends with the stream's end, a flush once it left output room.
    if ((flush == Z_FINISH && rc == Z_STREAM_END) || (flush == Z_SYNC_FLUSH && z.avail_out > 0)) {
      done = true;
      break;
    }
    if (z.avail_in == 0 && fed < piece.size()) {
      const std::size_t next = std::min<std::size_t>(piece.size() - fed, std::numeric_limits<uInt>::max());
      z.avail_in = static_cast<uInt>(next);
      fed += next;
    }
    if (z.avail_out == 0) {
      const std::size_t used = out.size();
      out.resize(used * 2);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - used, std::numeric_limits<uInt>::max()));
    }
  }
  const std::size_t produced = static_cast<std::size_t>(reinterpret_cast<char*>(z.next_out) - out.data());
  deflateEnd(&z);
  if (!done) return std::unexpected(IoError(IoErrorKind::Other, "gzip compression failed"));
  out.resize(produced);
  return out;
}

void append_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::expected<std::string, IoError> gzip_level1(std::string_view plain) {
  // Asked once: the C library reads the count of processors from a file.
  static const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t count =
      std::min({std::max<std::size_t>(1, plain.size() / kGzipPieceMin), std::size_t{kGzipPiecesMax}, processors});
  const std::size_t step = plain.size() / count;
  struct Piece {
    std::string_view primer, bytes;
    std::expected<std::string, IoError> deflated = std::string();
    uLong crc = 0;
  };
  std::vector<Piece> pieces(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t begin = i * step;
    pieces[i].bytes = plain.substr(begin, i + 1 == count ? plain.size() - begin : step);
    const std::size_t primed = std::min(begin, kDeflateWindow);
    pieces[i].primer = plain.substr(begin - primed, primed);
  }
  const auto work = [&pieces, count](std::size_t i) noexcept {
    Piece& p = pieces[i];
    try {
      p.deflated = deflate_piece(p.primer, p.bytes, i + 1 == count);
    } catch (const std::bad_alloc&) {
      p.deflated = std::unexpected(IoError(IoErrorKind::Other, "gzip compression failed: out of memory"));
    }
    p.crc = crc32_z(0, reinterpret_cast<const Bytef*>(p.bytes.data()), p.bytes.size());
  };
  {
    // The pieces after the first are deflated on threads of their own; one
    // that cannot get a thread is deflated here afterwards.
    std::array<bool, kGzipPiecesMax> here{true};
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < count; ++i) {
      try {
        helpers.emplace_back(work, i);
      } catch (const std::exception&) {
        here[i] = true;
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (here[i]) work(i);
    }
  }

  std::size_t total = 18;
  for (const Piece& p : pieces) {
    if (!p.deflated) return std::unexpected(p.deflated.error());
    total += p.deflated->size();
  }
  // RFC 1952: the member header (deflate, no flags, no time, fastest, Unix),
  // the pieces' one deflate stream, then the CRC-32 and the length mod 2^32.
  std::string out;
  out.reserve(total);
  out.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\x03", 10);
  uLong crc = 0;
  for (std::size_t i = 0; i < count; ++i) {
    out.append(*pieces[i].deflated);
    crc = i == 0 ? pieces[i].crc : crc32_combine(crc, pieces[i].crc, static_cast<z_off_t>(pieces[i].bytes.size()));
  }
  append_le32(out, static_cast<std::uint32_t>(crc));
  append_le32(out, static_cast<std::uint32_t>(plain.size() & 0xFFFFFFFFu));
  return out;
}

bool compression_pays(std::uint64_t compressed, std::uint64_t plain) {
  return saturating_times(compressed, 100) < saturating_times(plain, 95);
}

std::expected<UploadReceipt, StorageError> upload_fast(const StorageClient& client, const StartUploadRequest& request,
                                                       const UploadBody& body) {
  RequestPlan plan{"POST", std::string(kFastPath), {}, {}, body};
  plan.query = {{"path", request.path}, {"area", request.area}, {"section", request.section}};
  plan.headers = {
      {"X-Tervox-Original-Size", to_decimal(request.original_size)},
      {"X-Tervox-Stored-Size", to_decimal(request.stored_size)},
      {"X-Tervox-Operation-Id", request.operation_id},
      {"X-Tervox-Content-Sha256", request.content_hash},
      {"X-Tervox-Blob-Sha256", request.blob_sha256},
      {"Content-Type", "application/octet-stream"},
  };
  if (request.expected_revision)
    plan.headers.emplace_back("X-Tervox-Expected-Revision", to_decimal(*request.expected_revision));
  if (request.expected_file_id) plan.headers.emplace_back("X-Tervox-Expected-File-Id", *request.expected_file_id);
  return run_operation<UploadReceipt>(client, plan);
}

std::expected<BatchUploadResponse, StorageError> upload_batch(const StorageClient& client, std::string_view root_id,
                                                              std::string_view area,
                                                              std::span<const BatchUploadItem> items,
                                                              std::span<const std::string> bodies) {
  std::string plain = TERVOX_TRY(build_batch_body(items, bodies));
  auto compressed = gzip_level1(plain);
  if (!compressed) return std::unexpected(invalid_without_reply(compressed.error().text()));
  const bool gzip = compression_pays(compressed->size(), plain.size());
  RequestPlan plan{
      "POST", std::string(kBatchPath), {}, {}, UploadBody::bytes(gzip ? std::move(*compressed) : std::move(plain))};
  plan.query = {{"root_id", std::string(root_id)}, {"area", std::string(area)}, {"section", "current"}};
  plan.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Encoding", gzip ? "gzip" : "identity"}};
  return run_operation<BatchUploadResponse>(client, plan);
}

std::expected<StartUploadResponse, StorageError> resumable_start(const StorageClient& client,
                                                                 const StartUploadRequest& request) {
  RequestPlan plan{"POST",
                   std::string(kStartPath),
                   {},
                   {{"Content-Type", "application/json"}},
                   UploadBody::bytes(TERVOX_TRY(start_upload_request_json(request)))};
  return run_operation<StartUploadResponse>(client, plan);
}

std::expected<void, StorageError> resumable_chunk(const StorageClient& client, std::string_view upload_id,
                                                  std::uint64_t index, const UploadBody& bytes) {
  const std::string index_text = to_decimal(index);
  RequestPlan plan{"PUT",
                   TERVOX_TRY(expanded(kChunkPath, {upload_id, index_text})),
                   {},
                   {{"Content-Type", "application/octet-stream"}},
                   bytes};
  TERVOX_TRY(run_operation<AnyJson>(client, plan));
  return {};
}

std::expected<UploadReceipt, StorageError> resumable_complete(const StorageClient& client, std::string_view upload_id) {
  RequestPlan plan{"POST",
                   TERVOX_TRY(expanded(kCompletePath, {upload_id})),
                   {},
                   {{"Content-Type", "application/json"}},
                   UploadBody::bytes("{}")};
  return run_operation<UploadReceipt>(client, plan);
}

std::expected<void, StorageError> resumable_abort(const StorageClient& client, std::string_view upload_id) {
  RequestPlan plan{"DELETE", TERVOX_TRY(expanded(kAbortPath, {upload_id})), {}, {}, std::nullopt};
  TERVOX_TRY(run_operation<AnyJson>(client, plan));
  return {};
}

std::expected<UploadReceipt, StorageError> upload_file_resumable(const StorageClient& client,
                                                                 const StartUploadRequest& request,
                                                                 const std::filesystem::path& file) {
  const StartUploadResponse session = TERVOX_TRY(resumable_start(client, request));
  const std::uint64_t size = request.stored_size;
  if (session.chunk_size == 0 ? session.total_chunks != 0 || size != 0
                              : session.total_chunks != (size + session.chunk_size - 1) / session.chunk_size) {
    return std::unexpected(invalid_without_reply("the session's chunk size " + std::to_string(session.chunk_size) +
                                                 " and chunk count " + std::to_string(session.total_chunks) +
                                                 " do not fit a file of " + std::to_string(size) + " bytes"));
  }
  std::vector<bool> held(session.total_chunks, false);
  for (std::size_t index : session.completed_chunks) {
    if (index < held.size()) held[index] = true;
  }
  for (std::size_t index = 0; index < session.total_chunks; ++index) {
    if (held[index]) continue;
    const std::uint64_t offset = static_cast<std::uint64_t>(index) * session.chunk_size;
    const std::uint64_t length = std::min<std::uint64_t>(session.chunk_size, size - offset);
    auto chunk = UploadBody::file_region(file, offset, length);
    if (!chunk) return std::unexpected(local_file_failure(file.string(), std::move(chunk.error())));
    TERVOX_TRY(resumable_chunk(client, session.upload_id, index, *chunk));
  }
  return resumable_complete(client, session.upload_id);
}

namespace {

// One download attempt: a transient status is a retried failure without its
// body being read; another reply comes back open.
std::expected<http::HttpResponse, StorageError> download_attempt(const StorageClient& client, const RequestPlan& plan) {
  http::HttpResponse reply = TERVOX_TRY(paced_attempt(client, plan));
  if (retry::is_transient_status(reply.status())) {
    return std::unexpected(
        StorageError(StorageError::ServerResponse{reply.status(), std::string(kTransientDownloadText)}));
  }
  if (auto status_error = reply.error_for_status()) {
    return std::unexpected(StorageError(StorageError::Http{std::move(*status_error)}));
  }
  return reply;
}

RequestPlan download_plan(std::string_view path, std::string_view area) {
  RequestPlan plan{"GET", std::string(kDownloadPath), {}, {}, std::nullopt};
  plan.query = {{"path", std::string(path)}, {"area", std::string(area)}};
  return plan;
}

// A new file beside the destination that is removed unless it is kept.
class PartFile {
 public:
  static std::expected<PartFile, IoError> create(const std::filesystem::path& destination) {
    std::filesystem::path path = destination;
    path += "." + new_random_id().substr(0, 12) + ".part";
    auto file = platform::open_file(path, platform::OpenOptions{.access = platform::OpenOptions::Access::Write,
                                                                .create = platform::OpenOptions::Create::Exclusive,
                                                                .mode = 0644});
    if (!file) return std::unexpected(std::move(file).error());
    return PartFile(std::move(*file), std::move(path));
  }
  PartFile(PartFile&& o) noexcept : file_(std::move(o.file_)), path_(std::move(o.path_)), keep_(o.keep_) {}
  PartFile& operator=(PartFile&&) = delete;
  ~PartFile() {
    file_ = platform::File();
    // A part file left behind is never read again: its random name is not
    // looked for by any later download.
    if (!keep_ && !path_.empty()) (void)platform::remove_file(path_);
  }

  std::expected<void, IoError> restart() {
    TERVOX_TRY(file_.truncate(0));
    written_ = 0;
    writeback_from_ = 0;
    return {};
  }
  std::expected<void, IoError> write(std::string_view bytes) {
    TERVOX_TRY(file_.write_all_at(bytes, written_));
    written_ += bytes.size();
    start_writeback();
    return {};
  }
  std::uint64_t written() const { return written_; }
  // Flushes and moves the file to `destination`, which must not exist.
  std::expected<void, IoError> finish(const std::filesystem::path& destination) {
    TERVOX_TRY(file_.sync());
    // Every byte is on the disk already; a failure of the close loses none.
    (void)file_.close();
    TERVOX_TRY(platform::rename_no_replace(path_, destination));
    keep_ = true;
    const auto folder = destination.parent_path();
    return platform::sync_folder(folder.empty() ? std::filesystem::path(".") : folder);
  }

 private:
  PartFile(platform::File file, std::filesystem::path path) : file_(std::move(file)), path_(std::move(path)) {}

  // Starts writing the bytes written since the last step to the disk while
  // the body still arrives, so that the flush in `finish` waits for the last
  // step only: left alone, the kernel would keep the whole download in memory
  // until that flush.
  void start_writeback() {
    if (written_ - writeback_from_ < kDownloadWritebackStep) return;
    // Only a start; `finish` flushes every byte and reports its failure.
    file_.start_writeback(writeback_from_, written_ - writeback_from_);
    writeback_from_ = written_;
  }

  platform::File file_;
  std::filesystem::path path_;
  bool keep_ = false;
  std::uint64_t written_ = 0;
  std::uint64_t writeback_from_ = 0;  // the first byte not yet handed to the disk
};

StorageError local_file_error(IoError error) { return StorageError(StorageError::Body{std::move(error)}); }

// The first byte of a 206 reply: "Content-Range: bytes FIRST-LAST/SIZE".
std::optional<std::uint64_t> content_range_start(const http::HttpResponse& reply) {
  const auto value = reply.header("Content-Range");
  if (!value || !value->starts_with("bytes ")) return std::nullopt;
  const std::string_view range = value->substr(6);
  std::uint64_t first = 0;
  const auto [end, ec] = std::from_chars(range.data(), range.data() + range.size(), first);
  if (ec != std::errc() || end == range.data() || end == range.data() + range.size() || *end != '-') {
    return std::nullopt;
  }
  return first;
}

// Writes the blocks of a download to its part file on a thread of its own,
// so that the next block arrives while the one before is written: receiving
// and writing take turns on one thread otherwise. Without a thread, each
// block is written at once by the caller. Every write has ended (and `part`
// is the caller's again) once `finish` has answered or the writer is gone.
class BlockWriter {
 public:
  explicit BlockWriter(PartFile& part) : part_(part) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread: the caller writes each block itself.
    }
  }
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;
  ~BlockWriter() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Hands the first `length` bytes of `block` over to be written, and gives
  // the caller an empty block of the same size in its place. Waits for the
  // write before; answers its failure (then nothing is handed over).
  std::expected<void, IoError> write(std::string& block, std::size_t length) {
    if (!thread_.joinable()) return part_.write(std::string_view(block.data(), length));
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !pending_; });
    if (failure_) return std::unexpected(*failure_);
    if (spare_.size() != block.size()) spare_.resize(block.size());
    std::swap(block, spare_);
    length_ = length;
    pending_ = true;
    changed_.notify_all();
    return {};
  }

  // Waits until every block handed over is written; answers a failure.
  std::expected<void, IoError> finish() {
    if (!thread_.joinable()) return {};
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !pending_; });
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      changed_.wait(lock, [&] { return pending_ || closing_; });
      if (!pending_) return;
      // While pending_ is set, spare_ and part_ are this thread's alone.
      lock.unlock();
      auto written = part_.write(std::string_view(spare_.data(), length_));
      lock.lock();
      if (!written) failure_ = std::move(written).error();
      pending_ = false;
      changed_.notify_all();
    }
  }

  PartFile& part_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string spare_;  // the block being written, or the next empty one
  std::size_t length_ = 0;
  bool pending_ = false;            // guarded by mu_
  bool closing_ = false;            // guarded by mu_
  std::optional<IoError> failure_;  // guarded by mu_
  std::thread thread_;
};

// Streams the reply body into `part`, asking the observer before every read.
std::expected<void, StorageError> stream_body(http::HttpResponse& reply, PartFile& part) {
  const StopCheck stop = [] { return retry::is_cancelled(); };
  std::string block(kDownloadWriteBlock, '\0');
  std::size_t filled = 0;
  BlockWriter writer(part);
  // Hands the block over, then, at the end of the body or of this attempt,
  // waits for every write.
  const auto write = [&](bool last) -> std::expected<void, StorageError> {
    auto written = writer.write(block, filled);
    if (written && last) written = writer.finish();
    if (!written) return std::unexpected(local_file_error(std::move(written).error()));
    filled = 0;
    return {};
  };
  while (true) {
    if (retry::is_cancelled()) return std::unexpected(storage_stopped_error());
    auto n = reply.read(std::span<char>(block.data() + filled, block.size() - filled), stop);
    if (!n) {
      // What arrived is kept, so that the next attempt asks only for the rest.
      TERVOX_TRY(write(true));
      return std::unexpected(StorageError(StorageError::Body{std::move(n.error())}));
    }
    filled += *n;
    if (*n == 0 || filled == block.size()) TERVOX_TRY(write(*n == 0));
    if (*n == 0) return {};
  }
}

}  // namespace

std::expected<std::string, StorageError> download_object(const StorageClient& client, std::string_view path,
                                                         std::string_view area) {
  const RequestPlan plan = download_plan(path, area);
  http::HttpResponse reply = TERVOX_TRY(retry::retry_transient([&] { return download_attempt(client, plan); }));
  auto body = retry::read_body_cancellable(std::move(reply), kMaxInMemoryDownloadBytes);
  if (!body) return std::unexpected(StorageError(StorageError::Body{std::move(body.error())}));
  return std::move(*body);
}

std::expected<std::uint64_t, StorageError> download_object_to_file(const StorageClient& client, std::string_view path,
                                                                   std::string_view area,
                                                                   const std::filesystem::path& destination) {
  std::error_code ec;
  if (std::filesystem::symlink_status(destination, ec).type() != std::filesystem::file_type::not_found) {
    return std::unexpected(
        local_file_error(IoError(IoErrorKind::AlreadyExists, bidi_isolated_path(destination.string()) +
                                                                 " already exists; a download never replaces it")));
  }
  PartFile part = TERVOX_TRY_MAP(PartFile::create(destination), local_file_error);
  const RequestPlan plan = download_plan(path, area);
  TERVOX_TRY(retry::retry_transient([&]() -> std::expected<void, StorageError> {
    RequestPlan attempt = plan;
    const std::uint64_t have = part.written();
    if (have > 0) attempt.headers.emplace_back("Range", "bytes=" + to_decimal(have) + "-");
    http::HttpResponse reply = TERVOX_TRY(download_attempt(client, attempt));
    if (reply.status() == 206) {
      if (content_range_start(reply) != have) {
        return std::unexpected(
            invalid_without_reply("the partial reply does not continue at byte " + to_decimal(have)));
      }
    } else if (auto r = part.restart(); !r) {
      return std::unexpected(local_file_error(r.error()));
    }
    return stream_body(reply, part);
  }));
  const std::uint64_t written = part.written();
  if (auto r = part.finish(destination); !r) return std::unexpected(local_file_error(r.error()));
  return written;
}

}  // namespace tervox::transport
