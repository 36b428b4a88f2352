// The storage endpoints of the service double (see storage_double.h).
//
// Refusals answer {"error": code, ...}: 400 invalid_request (with "field"),
// size_mismatch, sha256_mismatch, content_hash_mismatch, body_length_mismatch,
// chunk_size_mismatch; 404 unknown_root, unknown_upload, not_found; 409
// revision_conflict, operation_reused, missing_chunks, upload_closed; 415
// unsupported_encoding.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "blob_files.h"
#include "impl.h"
#include "tervox/fake_service/storage_double.h"
#include "tervox/foundation/ids.h"

// The batch route relies on the HTTP library decoding gzip request bodies.
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#error "the service double needs cpp-httplib built with zlib support"
#endif

namespace tervox::fake_service {
namespace {

constexpr std::uint64_t kDefaultChunkSize = 8ull << 20;
constexpr std::string_view kStoragePrefix = "/api/v1/storage/";

bool is_area(std::string_view area) { return area == "plain" || area == "encrypted"; }

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void refuse(httplib::Response& res, int status, std::string_view code, Json details = Json::object()) {
  Json body = Json::object();
  body["error"] = code;
  for (auto& item : details.items()) body[item.key()] = item.value();
  reply_json(res, status, body);
}

// A request body received into a file of the double's folder.
struct ReceivedBody {
  std::filesystem::path file;
  std::uint64_t size = 0;
  std::string sha256;
};

// The body of the fast upload being answered on this thread, when it was
// streamed to disk before the dispatcher ran.
thread_local ReceivedBody* t_streamed_body = nullptr;

// A writable mapping of a whole session file, shared by the chunk writes and
// the hasher under way; unmapped once the last of them lets it go.
struct SessionMapping {
  char* data = nullptr;
  std::size_t length = 0;
  SessionMapping(char* d, std::size_t n) : data(d), length(n) {}
  SessionMapping(const SessionMapping&) = delete;
  SessionMapping& operator=(const SessionMapping&) = delete;
  ~SessionMapping() { ::munmap(data, length); }
};

// The mapping of an open session file of `size` bytes; none when it cannot be
// mapped (the chunks are then written and read back through the file).
std::shared_ptr<SessionMapping> map_session_file(int fd, std::uint64_t size) {
  if (size == 0) return nullptr;
  void* map = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return nullptr;
  return std::make_shared<SessionMapping>(static_cast<char*>(map), static_cast<std::size_t>(size));
}

struct UploadRecord {
  UploadSessionInfo info;
  std::string content_hash;
  std::string blob_sha256;
  std::uint64_t original_size = 0;
  std::optional<std::uint64_t> expected_revision;
  std::optional<std::string> expected_file_id;
  std::filesystem::path file;
  std::set<std::uint64_t> received;
  std::string receipt;  // once completed
  // The SHA-256 of chunks 0 .. hashed-1, taken as they arrive, so that the
  // completion need not read the whole file again; `digest` once all are in.
  // Both are dropped when a chunk already hashed is written again, and the
  // completion then hashes the file.
  std::shared_ptr<Sha256> running = std::make_shared<Sha256>();
  std::uint64_t hashed = 0;
  std::optional<std::string> digest;
  // Chunk writes go to disk, and chunk `hashed` into `running`, without the
  // locks: `writing` counts the writes of each chunk under way, and
  // `hashing` says that the session's hasher runs. A chunk is hashed only
  // once received with no write of it under way; a write of a chunk already
  // hashed or being hashed drops the running hash.
  std::map<std::uint64_t, std::size_t> writing;
  bool hashing = false;
  // The session file mapped once, from its first chunk until it is completed
  // or aborted, so that a chunk costs no mapping of its own.
  std::shared_ptr<SessionMapping> mapping;
  // Reads the received chunks back in order, beside the chunk requests, so
  // that no chunk's answer waits for the hash; runs while `hashing`.
  std::thread hasher;
};

// Reads exactly `length` bytes of `file` at `offset` into `buffer`, which the
// read alone fills (it is not cleared first).
bool read_at(const std::filesystem::path& file, std::string& buffer, std::uint64_t offset, std::size_t length) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  // The size given to the filler is not used: this standard library hands it
  // the capacity, which may be larger.
  buffer.resize_and_overwrite(length, [&](char* data, std::size_t) {
    while (done < length) {
      const ssize_t n = ::pread(fd, data + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  });
  ::close(fd);
  return done == length;
}

// Writes `bytes` at `offset` of a file open for reading and writing. The
// blocks are reserved first, so that a full disk is an error here and not a
// fault on the mapping; the bytes are then copied through `mapping` of the
// whole file, or else a mapping of their own, which, unlike write(2), does not
// hold the file's write lock, so the chunks of one session reach the page
// cache side by side. Where blocks cannot be reserved or mapped, written with
// pwrite(2).
bool write_at(int fd, std::string_view bytes, std::uint64_t offset, SessionMapping* mapping) {
  if (::fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(bytes.size())) == 0) {
    if (mapping != nullptr && offset + bytes.size() <= mapping->length) {
      std::memcpy(mapping->data + offset, bytes.data(), bytes.size());
      return true;
    }
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t start = offset - offset % page;
    const std::size_t length = bytes.size() + static_cast<std::size_t>(offset - start);
    void* map = ::mmap(nullptr, length, PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(start));
    if (map != MAP_FAILED) {
      std::memcpy(static_cast<char*>(map) + (offset - start), bytes.data(), bytes.size());
      return ::munmap(map, length) == 0;
    }
  }
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Built-in handlers run under the service mutex (see impl.h). A chunk needs
// none of the service's state, so its handler gives that mutex up while it
// runs: the chunks of an upload reach the disk and the hash side by side, and
// other requests are not held up behind them. Made before the storage lock is
// taken and ended after it is given up, so that the order of the two holds.
class ServiceMutexReleased {
 public:
  explicit ServiceMutexReleased(std::mutex& mu) : mu_(mu) { mu_.unlock(); }
  ~ServiceMutexReleased() { mu_.lock(); }
  ServiceMutexReleased(const ServiceMutexReleased&) = delete;
  ServiceMutexReleased& operator=(const ServiceMutexReleased&) = delete;

 private:
  std::mutex& mu_;
};

struct PeakCount {
  std::size_t current = 0;
  std::size_t peak = 0;
};

}  // namespace

struct StorageDouble::Internals {
  FakeService::Impl* impl = nullptr;  // the service's mutex and state
  std::filesystem::path folder;
  // Upload sessions and batches; taken after the service mutex.
  mutable std::mutex mu;
  std::condition_variable session_settled;       // a chunk write or hash step of a session ended
  std::map<std::string, UploadRecord> sessions;  // by upload id
  std::map<std::pair<std::string, std::string>, std::string> session_ids;  // (account, operation id) -> upload id
  std::vector<BatchRecord> batches;
  std::uint64_t chunk_size = kDefaultChunkSize;
  std::atomic<std::uint64_t> file_counter{0};

  mutable std::mutex flight_mu;
  std::map<std::string, PeakCount, std::less<>> in_flight;

  // Hashers end once the chunks received so far are hashed; none starts once
  // the servers are stopped.
  ~Internals() {
    for (auto& [id, s] : sessions) {
      if (s.hasher.joinable()) s.hasher.join();
    }
  }

  std::filesystem::path new_file(std::string_view kind) {
    return folder / (std::string(kind) + "-" + std::to_string(++file_counter) + "-" + new_random_id().substr(0, 8));
  }
};

namespace {

Json receipt_json(const AppliedUpload& applied) {
  return Json{{"ok", true},
              {"file_id", applied.file_id},
              {"revision", applied.revision},
              {"content_hash", applied.content_hash ? Json(*applied.content_hash) : Json(nullptr)}};
}

StoredObject object_of(State& state, const FileInfo& f) {
  return StoredObject{f.account_id,    f.area,        state.storage_path_of(f),    f.id,          f.revision,
                      f.original_size, f.stored_size, f.content_hash.value_or(""), f.blob_sha256, f.blob};
}

std::optional<std::string> header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

std::optional<std::string> query(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  return req.get_param_value(name);
}

// The body of a request as a file: the one streamed to disk, or the body the
// HTTP library read into memory.
ReceivedBody take_body(StorageDouble::Internals& in, const httplib::Request& req) {
  if (t_streamed_body != nullptr) return std::exchange(*t_streamed_body, ReceivedBody{});
  ReceivedBody body;
  body.file = in.new_file("incoming");
  if (!write_file(body.file, req.body)) body.file.clear();
  body.size = req.body.size();
  body.sha256 = sha256_hex(req.body);
  return body;
}

void discard(const ReceivedBody& body) { remove_quietly(body.file); }

// The upload fields that a fast upload sends as headers and a session start
// as JSON, checked alike.
struct UploadFields {
  std::string path;
  std::string area;
  std::string section;
  std::uint64_t original_size = 0;
  std::uint64_t stored_size = 0;
  std::string operation_id;
  std::string content_hash;
  std::string blob_sha256;
  std::optional<std::uint64_t> expected_revision;
  std::optional<std::string> expected_file_id;
};

// The field at fault, or none.
std::optional<std::string> check_fields(const UploadFields& f) {
  if (f.path.empty()) return "path";
  if (!is_area(f.area)) return "area";
  if (f.section.empty()) return "section";
  if (f.operation_id.empty()) return "operation_id";
  if (!is_sha256_hex(f.content_hash)) return "content_hash";
  if (!is_sha256_hex(f.blob_sha256)) return "blob_sha256";
  if (f.area == "plain" && f.original_size != f.stored_size) return "stored_size";
  return std::nullopt;
}

// In area "plain" the stored bytes are the content, so both hashes agree.
bool content_hash_fits(std::string_view area, std::string_view content_hash, std::string_view actual) {
  return area != "plain" || content_hash == actual;
}

void fast_upload(StorageDouble::Internals& in, const RouteCall& call, httplib::Response& res, State& state) {
  const httplib::Request& req = call.http;
  ReceivedBody body = take_body(in, req);
  struct Cleanup {
    ReceivedBody& b;
    ~Cleanup() { discard(b); }
  } cleanup{body};

  UploadFields f;
  f.path = query(req, "path").value_or("");
  f.area = query(req, "area").value_or("");
  f.section = query(req, "section").value_or("");
  const auto original = parse_u64(header(req, "X-Tervox-Original-Size").value_or(""));
  const auto stored = parse_u64(header(req, "X-Tervox-Stored-Size").value_or(""));
  if (!original) return refuse(res, 400, "invalid_request", {{"field", "X-Tervox-Original-Size"}});
  if (!stored) return refuse(res, 400, "invalid_request", {{"field", "X-Tervox-Stored-Size"}});
  f.original_size = *original;
  f.stored_size = *stored;
  f.operation_id = header(req, "X-Tervox-Operation-Id").value_or("");
  f.content_hash = header(req, "X-Tervox-Content-Sha256").value_or("");
  f.blob_sha256 = header(req, "X-Tervox-Blob-Sha256").value_or("");
  if (auto rev = header(req, "X-Tervox-Expected-Revision")) {
    f.expected_revision = parse_u64(*rev);
    if (!f.expected_revision) return refuse(res, 400, "invalid_request", {{"field", "X-Tervox-Expected-Revision"}});
  }
  f.expected_file_id = header(req, "X-Tervox-Expected-File-Id");
  if (auto field = check_fields(f)) return refuse(res, 400, "invalid_request", {{"field", *field}});

  const std::string& account = *call.account_id;
  const UploadRepeat repeat = state.repeat_of(account, f.operation_id, f.area, f.path);
  if (repeat.reused) return refuse(res, 409, "operation_reused");
  if (repeat.applied != nullptr) return reply_json(res, 200, receipt_json(*repeat.applied));
  if (body.file.empty()) return refuse(res, 500, "write_failed");
  if (body.size != f.stored_size) {
    return refuse(res, 400, "size_mismatch", {{"stored_size", f.stored_size}, {"received", body.size}});
  }
  if (body.sha256 != f.blob_sha256) return refuse(res, 400, "sha256_mismatch", {{"received", body.sha256}});
  if (!content_hash_fits(f.area, f.content_hash, body.sha256)) return refuse(res, 400, "content_hash_mismatch");
  const FilePlace place = state.place_of(account, f.path);
  if (!State::expectation_holds(state.file_at(account, f.area, place), f.expected_revision, f.expected_file_id)) {
    return refuse(res, 409, "revision_conflict");
  }
  const StoredContent content =
      state.store_content(account, NewContent{f.area, place, std::exchange(body.file, {}), f.original_size,
                                              f.stored_size, f.content_hash, body.sha256});
  reply_json(res, 200, receipt_json(state.record_upload(account, f.operation_id, f.path, content)));
}

struct BatchItem {
  std::string relative_path;
  std::uint64_t original_size = 0;
  std::uint64_t stored_size = 0;
  std::string sha256;
  std::string content_hash;
  std::string operation_id;
  std::optional<std::uint64_t> expected_revision;
  std::optional<std::string> expected_file_id;
};

// The items of a manifest, or the field at fault.
std::expected<std::vector<BatchItem>, std::string> parse_manifest(std::string_view text) {
  const Json manifest = Json::parse(text.begin(), text.end(), nullptr, false);
  if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_array()) {
    return std::unexpected(std::string("files"));
  }
  std::vector<BatchItem> items;
  for (const Json& entry : manifest["files"]) {
    if (!entry.is_object()) return std::unexpected(std::string("files"));
    auto text_of = [&](const char* key, std::string& out) {
      if (!entry.contains(key) || !entry[key].is_string()) return false;
      out = entry[key].get<std::string>();
      return true;
    };
    auto size_of = [&](const char* key, std::uint64_t& out) {
      if (!entry.contains(key) || !entry[key].is_number_unsigned()) return false;
      out = entry[key].get<std::uint64_t>();
      return true;
    };
    BatchItem item;
    if (!text_of("relative_path", item.relative_path) || item.relative_path.empty()) {
      return std::unexpected(std::string("relative_path"));
    }
    if (!size_of("original_size", item.original_size)) return std::unexpected(std::string("original_size"));
    if (!size_of("stored_size", item.stored_size)) return std::unexpected(std::string("stored_size"));
    if (!text_of("sha256", item.sha256) || !is_sha256_hex(item.sha256)) return std::unexpected(std::string("sha256"));
    if (!text_of("content_hash", item.content_hash)) return std::unexpected(std::string("content_hash"));
    if (!text_of("operation_id", item.operation_id)) return std::unexpected(std::string("operation_id"));
    for (const char* key : {"expected_revision", "expected_file_id"}) {
      if (!entry.contains(key)) return std::unexpected(std::string(key));
    }
    if (!entry["expected_revision"].is_null()) {
      if (!entry["expected_revision"].is_number_unsigned()) return std::unexpected(std::string("expected_revision"));
      item.expected_revision = entry["expected_revision"].get<std::uint64_t>();
    }
    if (!entry["expected_file_id"].is_null()) {
      if (!entry["expected_file_id"].is_string()) return std::unexpected(std::string("expected_file_id"));
      item.expected_file_id = entry["expected_file_id"].get<std::string>();
    }
    items.push_back(std::move(item));
  }
  return items;
}

void batch_upload(StorageDouble::Internals& in, const RouteCall& call, httplib::Response& res, State& state) {
  const httplib::Request& req = call.http;
  BatchRecord record;
  record.content_encoding = header(req, "Content-Encoding").value_or("");
  auto finish = [&](int status) {
    record.status = status;
    std::lock_guard lock(in.mu);
    in.batches.push_back(std::move(record));
  };
  // "gzip" and "identity" are the encodings of the batch body. The HTTP
  // library has already inflated a gzip body by the time handlers run
  // (Content-Encoding is decoded for every request), so req.body holds the
  // plain batch either way; inflating it again would refuse every
  // compressed batch, and inflating whatever still looks like gzip would
  // accept a client that compressed twice.
  if (!record.content_encoding.empty() && record.content_encoding != "gzip" && record.content_encoding != "identity") {
    refuse(res, 415, "unsupported_encoding");
    return finish(415);
  }
  const std::string& plain = req.body;
  record.plain_bytes = plain.size();

  const std::string root_id = query(req, "root_id").value_or("");
  const std::string area = query(req, "area").value_or("");
  if (!is_area(area)) {
    refuse(res, 400, "invalid_request", {{"field", "area"}});
    return finish(400);
  }
  if (query(req, "section").value_or("").empty()) {
    refuse(res, 400, "invalid_request", {{"field", "section"}});
    return finish(400);
  }
  const RootInfo* root = state.accessible_root(*call.account_id, root_id);
  if (root == nullptr) {
    refuse(res, 404, "unknown_root");
    return finish(404);
  }
  if (plain.size() < 8) {
    refuse(res, 400, "invalid_body", {{"reason", "length"}});
    return finish(400);
  }
  std::uint64_t manifest_length = 0;
  for (int i = 0; i < 8; ++i) manifest_length = (manifest_length << 8) | static_cast<unsigned char>(plain[i]);
  if (manifest_length > plain.size() - 8) {
    refuse(res, 400, "invalid_body", {{"reason", "manifest length"}});
    return finish(400);
  }
  record.manifest = plain.substr(8, manifest_length);
  auto items = parse_manifest(record.manifest);
  if (!items) {
    refuse(res, 400, "invalid_request", {{"field", items.error()}});
    return finish(400);
  }
  std::string_view rest = std::string_view(plain).substr(8 + manifest_length);
  std::uint64_t announced = 0;
  for (const BatchItem& item : *items) announced += item.stored_size;
  if (announced != rest.size()) {
    refuse(res, 400, "body_length_mismatch", {{"announced", announced}, {"received", rest.size()}});
    return finish(400);
  }

  // Each item on its own: a repeat of an applied operation answers its first
  // result; otherwise the bytes are checked and stored.
  const std::string& account = *call.account_id;
  Json results = Json::array();
  bool all_ok = true;
  std::uint64_t stored_bytes = 0;
  for (const BatchItem& item : *items) {
    const std::string_view bytes = rest.substr(0, item.stored_size);
    rest.remove_prefix(item.stored_size);
    record.bodies.emplace_back(bytes);
    const std::string storage_path = root->name + "/" + item.relative_path;
    const FilePlace place{root->id, item.relative_path};
    std::optional<AppliedUpload> outcome;
    std::string status;
    const std::string actual = sha256_hex(bytes);
    const UploadRepeat repeat = state.repeat_of(account, item.operation_id, area, storage_path);
    if (repeat.applied != nullptr) {
      outcome = *repeat.applied;
      status = outcome->status;
    } else if (repeat.reused) {
      status = "operation_reused";
    } else if (actual != item.sha256) {
      status = "hash_mismatch";
    } else if (!content_hash_fits(area, item.content_hash, actual)) {
      status = "content_hash_mismatch";
    } else if (!State::expectation_holds(state.file_at(account, area, place), item.expected_revision,
                                         item.expected_file_id)) {
      status = "revision_conflict";
    } else {
      const auto blob = in.new_file("incoming");
      if (!write_file(blob, bytes)) {
        remove_quietly(blob);
        status = "write_failed";
      } else {
        const StoredContent stored = state.store_content(
            account, NewContent{area, place, blob, item.original_size, item.stored_size, item.content_hash, actual});
        outcome = state.record_upload(account, item.operation_id, storage_path, stored);
        status = outcome->status;
        if (stored.changed) stored_bytes += item.stored_size;
      }
    }
    all_ok = all_ok && outcome.has_value();
    Json result = Json::object();
    result["relative_path"] = item.relative_path;
    result["file_id"] = outcome ? outcome->file_id : std::string();
    result["revision"] = outcome ? outcome->revision : 0;
    result["content_hash"] = outcome && outcome->content_hash ? Json(*outcome->content_hash) : Json(nullptr);
    result["status"] = status;
    results.push_back(std::move(result));
    record.items.push_back({item.relative_path, item.operation_id, status});
  }
  reply_json(res, 200,
             Json{{"ok", all_ok}, {"files", results}, {"count", items->size()}, {"stored_bytes", stored_bytes}});
  finish(200);
}

Json session_json(const UploadRecord& s, bool resumed) {
  Json chunks = Json::array();
  std::uint64_t received_bytes = 0;
  for (std::uint64_t index : s.received) {
    chunks.push_back(index);
    received_bytes += std::min(s.info.chunk_size, s.info.stored_size - index * s.info.chunk_size);
  }
  return Json{{"upload_id", s.info.upload_id},       {"chunk_size", s.info.chunk_size},
              {"total_chunks", s.info.total_chunks}, {"completed_chunks", chunks},
              {"received_bytes", received_bytes},    {"resumed", resumed}};
}

void start_session(StorageDouble::Internals& in, const RouteCall& call, httplib::Response& res) {
  const Json body = Json::parse(call.http.body, nullptr, false);
  if (!body.is_object()) return refuse(res, 400, "invalid_request", {{"field", "body"}});
  UploadFields f;
  for (const auto& [key, target] : {std::pair<const char*, std::string*>{"path", &f.path},
                                    {"area", &f.area},
                                    {"section", &f.section},
                                    {"operation_id", &f.operation_id},
                                    {"content_hash", &f.content_hash},
                                    {"blob_sha256", &f.blob_sha256}}) {
    if (!body.contains(key) || !body[key].is_string()) return refuse(res, 400, "invalid_request", {{"field", key}});
    *target = body[key].get<std::string>();
  }
  for (const auto& [key, target] :
       {std::pair<const char*, std::uint64_t*>{"original_size", &f.original_size}, {"stored_size", &f.stored_size}}) {
    if (!body.contains(key) || !body[key].is_number_unsigned()) {
      return refuse(res, 400, "invalid_request", {{"field", key}});
    }
    *target = body[key].get<std::uint64_t>();
  }
  if (!body.contains("expected_revision") || !body.contains("expected_file_id")) {
    return refuse(res, 400, "invalid_request", {{"field", "expected_revision"}});
  }
  if (body["expected_revision"].is_number_unsigned()) {
    f.expected_revision = body["expected_revision"].get<std::uint64_t>();
  } else if (!body["expected_revision"].is_null()) {
    return refuse(res, 400, "invalid_request", {{"field", "expected_revision"}});
  }
  if (body["expected_file_id"].is_string()) {
    f.expected_file_id = body["expected_file_id"].get<std::string>();
  } else if (!body["expected_file_id"].is_null()) {
    return refuse(res, 400, "invalid_request", {{"field", "expected_file_id"}});
  }
  if (auto field = check_fields(f)) return refuse(res, 400, "invalid_request", {{"field", *field}});

  std::lock_guard lock(in.mu);
  const auto op = std::make_pair(*call.account_id, f.operation_id);
  if (auto known = in.session_ids.find(op); known != in.session_ids.end()) {
    // An aborted session no longer holds its operation id: the client starts
    // afresh, typically with bytes staged anew and so another blob hash.
    UploadRecord& s = in.sessions.at(known->second);
    if (s.info.state != "aborted") {
      if (s.info.path != f.path || s.info.area != f.area || s.info.stored_size != f.stored_size ||
          s.blob_sha256 != f.blob_sha256) {
        return refuse(res, 409, "operation_reused");
      }
      return reply_json(res, 200, session_json(s, true));
    }
  }
  UploadRecord s;
  s.info.upload_id = new_random_id();
  s.info.operation_id = f.operation_id;
  s.info.account_id = *call.account_id;
  s.info.path = f.path;
  s.info.area = f.area;
  s.info.stored_size = f.stored_size;
  s.info.chunk_size = in.chunk_size;
  s.info.total_chunks = (f.stored_size + in.chunk_size - 1) / in.chunk_size;
  s.info.state = "open";
  s.original_size = f.original_size;
  s.content_hash = f.content_hash;
  s.blob_sha256 = f.blob_sha256;
  s.expected_revision = f.expected_revision;
  s.expected_file_id = f.expected_file_id;
  s.file = in.new_file("session");
  std::error_code sized;
  if (write_file(s.file, {})) std::filesystem::resize_file(s.file, f.stored_size, sized);
  if (sized || !std::filesystem::exists(s.file)) {
    remove_quietly(s.file);
    return refuse(res, 500, "write_failed");
  }
  in.session_ids[op] = s.info.upload_id;
  const std::string id = s.info.upload_id;
  reply_json(res, 200, session_json(in.sessions[id] = std::move(s), false));
}

UploadRecord* own_session(StorageDouble::Internals& in, const RouteCall& call) {
  const auto it = in.sessions.find(call.params.at("id"));
  if (it == in.sessions.end() || it->second.info.account_id != *call.account_id) return nullptr;
  return &it->second;
}

// The hasher of session `s`: hashes on from `s.hashed` through the chunks
// received, reading each back from the session's mapping (or its file) with
// the storage lock given up meanwhile, until the next chunk is not in yet or
// is being written. Called with `lock` (on the storage mutex) not held; left
// with it held.
void hash_received_chunks(UploadRecord& s, std::unique_lock<std::mutex>& lock, std::condition_variable& settled) {
  lock.lock();
  std::string buffer;
  while (s.running && s.info.state == "open" && s.received.contains(s.hashed) && !s.writing.contains(s.hashed)) {
    const std::shared_ptr<Sha256> running = s.running;
    const std::uint64_t offset = s.hashed * s.info.chunk_size;
    const auto length = static_cast<std::size_t>(std::min(s.info.chunk_size, s.info.stored_size - offset));
    const std::filesystem::path file = s.file;
    const std::shared_ptr<SessionMapping> mapping = s.mapping;
    lock.unlock();
    bool read = true;
    if (mapping != nullptr && offset + length <= mapping->length) {
      running->update(std::string_view(mapping->data + offset, length));
    } else {
      read = read_at(file, buffer, offset, length);
      if (read) running->update(buffer);
    }
    lock.lock();
    if (!read) s.running.reset();          // the completion hashes the file
    if (s.running == running) ++s.hashed;  // unless a write of this chunk began meanwhile
    settled.notify_all();
  }
}

// The top of a hasher thread; `s.hashing` is cleared as the last thing it
// does under the storage lock. A hasher that failed leaves the hashing to the
// completion.
void run_hasher(StorageDouble::Internals& in, UploadRecord& s) {
  std::unique_lock lock(in.mu, std::defer_lock);
  try {
    hash_received_chunks(s, lock, in.session_settled);
  } catch (...) {
    if (!lock.owns_lock()) lock.lock();
    s.running.reset();
  }
  s.hashing = false;
  in.session_settled.notify_all();
}

// Starts the session's hasher when the next chunk to hash is in and no hasher
// runs. Called with the storage lock held. Without a thread, the completion
// hashes the file.
void start_hashing(StorageDouble::Internals& in, UploadRecord& s) {
  if (s.hashing || !s.running || s.info.state != "open" || !s.received.contains(s.hashed) ||
      s.writing.contains(s.hashed)) {
    return;
  }
  // A hasher that cleared `hashing` needs the lock no more: it is ending.
  if (s.hasher.joinable()) s.hasher.join();
  try {
    s.hasher = std::thread(run_hasher, std::ref(in), std::ref(s));
    s.hashing = true;
  } catch (const std::system_error&) {
    s.running.reset();
  }
}

void put_chunk(StorageDouble::Internals& in, const RouteCall& call, httplib::Response& res) {
  const ServiceMutexReleased unlocked(in.impl->mu);
  std::unique_lock lock(in.mu);
  UploadRecord* s = own_session(in, call);
  if (s == nullptr) return refuse(res, 404, "unknown_upload");
  if (s->info.state != "open") return refuse(res, 409, "upload_closed", {{"state", s->info.state}});
  const auto index = parse_u64(call.params.at("n"));
  if (!index || *index >= s->info.total_chunks) return refuse(res, 400, "invalid_request", {{"field", "index"}});
  const std::uint64_t offset = *index * s->info.chunk_size;
  const std::uint64_t expected = std::min(s->info.chunk_size, s->info.stored_size - offset);
  const std::string& bytes = call.http.body;
  if (bytes.size() != expected) {
    return refuse(res, 400, "chunk_size_mismatch", {{"expected", expected}, {"received", bytes.size()}});
  }
  // Opened while the session is known open: an abort meanwhile leaves this
  // write to a file already removed.
  const int fd = ::open(s->file.c_str(), O_RDWR | O_CLOEXEC);  // read too, to be mapped
  if (fd < 0) return refuse(res, 500, "write_failed");
  // A chunk being hashed is not written over while it is read.
  in.session_settled.wait(lock, [&] { return !s->hashing || s->hashed != *index; });
  if (s->info.state != "open") {
    ::close(fd);
    return refuse(res, 409, "upload_closed", {{"state", s->info.state}});
  }
  if (*index < s->hashed || s->digest) {
    s->running.reset();
    s->digest.reset();
  }
  if (!s->mapping) s->mapping = map_session_file(fd, s->info.stored_size);
  const std::shared_ptr<SessionMapping> mapping = s->mapping;
  ++s->writing[*index];
  lock.unlock();
  const bool written = write_at(fd, bytes, offset, mapping.get());
  ::close(fd);
  lock.lock();
  if (--s->writing[*index] == 0) s->writing.erase(*index);
  in.session_settled.notify_all();
  if (!written) return refuse(res, 500, "write_failed");
  if (s->info.state != "open") return refuse(res, 409, "upload_closed", {{"state", s->info.state}});
  s->received.insert(*index);
  start_hashing(in, *s);
  reply_json(res, 200, Json{{"ok", true}, {"index", *index}});
}

void complete_session(StorageDouble::Internals& in, const RouteCall& call, httplib::Response& res, State& state) {
  std::unique_lock lock(in.mu);
  UploadRecord* s = own_session(in, call);
  if (s == nullptr) return refuse(res, 404, "unknown_upload");
  // Chunk writes and hashing under way end first; none begins meanwhile, as
  // this keeps the storage lock from here on.
  in.session_settled.wait(lock, [s] { return s->writing.empty() && !s->hashing; });
  if (s->info.state == "completed") {
    res.status = 200;
    res.set_content(s->receipt, "application/json");
    return;
  }
  if (s->info.state != "open") return refuse(res, 409, "upload_closed", {{"state", s->info.state}});
  Json missing = Json::array();
  for (std::uint64_t i = 0; i < s->info.total_chunks; ++i) {
    if (!s->received.contains(i)) missing.push_back(i);
  }
  if (!missing.empty()) return refuse(res, 409, "missing_chunks", {{"missing", missing}});
  if (s->running && s->hashed == s->info.total_chunks) {
    s->digest = s->running->finish();
    s->running.reset();
  }
  const std::optional<std::string> actual = s->digest ? s->digest : sha256_of_file(s->file);
  if (!actual) return refuse(res, 500, "read_failed");
  if (*actual != s->blob_sha256) return refuse(res, 400, "sha256_mismatch", {{"received", *actual}});
  if (!content_hash_fits(s->info.area, s->content_hash, *actual)) return refuse(res, 400, "content_hash_mismatch");
  const std::string& account = s->info.account_id;
  const FilePlace place = state.place_of(account, s->info.path);
  if (!State::expectation_holds(state.file_at(account, s->info.area, place), s->expected_revision,
                                s->expected_file_id)) {
    return refuse(res, 409, "revision_conflict");
  }
  const StoredContent stored = state.store_content(account, NewContent{s->info.area, place, s->file, s->original_size,
                                                                       s->info.stored_size, s->content_hash, *actual});
  s->info.state = "completed";
  s->mapping.reset();
  s->receipt = receipt_json(state.record_upload(account, s->info.operation_id, s->info.path, stored)).dump();
  res.status = 200;
  res.set_content(s->receipt, "application/json");
}

void abort_session(StorageDouble::Internals& in, const RouteCall& call, httplib::Response& res) {
  std::lock_guard lock(in.mu);
  UploadRecord* s = own_session(in, call);
  if (s == nullptr) return refuse(res, 404, "unknown_upload");
  if (s->info.state == "open") {
    remove_quietly(s->file);
    s->info.state = "aborted";
    s->mapping.reset();
  }
  reply_json(res, 200, Json{{"ok", true}});
}

struct OpenBlob {
  int fd;
  explicit OpenBlob(int descriptor) : fd(descriptor) {}
  ~OpenBlob() {
    if (fd >= 0) ::close(fd);
  }
};

// The bytes a Range header asks for (RFC 9110, one range of unit "bytes"):
// none (the whole object), a range, or a range that the object cannot
// satisfy. Several ranges, another unit or a malformed header are ignored,
// as the standard allows, and answered with the whole object.
struct RangeAsked {
  enum { Whole, Part, Unsatisfiable } kind = Whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

RangeAsked range_asked(const httplib::Request& req, std::uint64_t size) {
  if (!req.has_header("Range")) return {};
  const std::string value = req.get_header_value("Range");
  std::string_view spec = value;
  if (!spec.starts_with("bytes=") || spec.find(',') != std::string_view::npos) return {};
  spec.remove_prefix(6);
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view from = spec.substr(0, dash);
  const std::string_view to = spec.substr(dash + 1);
  if (from.empty()) {  // the last N bytes
    const auto n = parse_u64(to);
    if (!n) return {};
    if (*n == 0 || size == 0) return {RangeAsked::Unsatisfiable};
    return {RangeAsked::Part, size - std::min(*n, size), size - 1};
  }
  const auto first = parse_u64(from);
  const auto last = to.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : parse_u64(to);
  if (!first || !last || *last < *first) return {};
  if (*first >= size) return {RangeAsked::Unsatisfiable};
  return {RangeAsked::Part, *first, std::min(*last, size - 1)};
}

void download(const RouteCall& call, httplib::Response& res, State& state) {
  const std::string path = query(call.http, "path").value_or("");
  const std::string area = query(call.http, "area").value_or("");
  const FileInfo* file = state.stored_file(*call.account_id, area, path);
  if (file == nullptr) return refuse(res, 404, "not_found");
  // Opened now, so a new revision meanwhile does not change this answer.
  auto blob = std::make_shared<OpenBlob>(::open(file->blob.c_str(), O_RDONLY | O_CLOEXEC));
  if (blob->fd < 0) return refuse(res, 500, "read_failed");
  const std::uint64_t size = file->stored_size;
  const RangeAsked range = range_asked(call.http, size);
  // The HTTP library would cut the body again by the ranges it parsed; this
  // handler answers the Range header itself. (The request object is the
  // library's own non-const one, handed to handlers as const.)
  const_cast<httplib::Request&>(call.http).ranges.clear();
  if (range.kind == RangeAsked::Unsatisfiable) {
    refuse(res, 416, "range_not_satisfiable");
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  std::uint64_t start = 0;
  std::uint64_t length = size;
  res.status = 200;
  if (range.kind == RangeAsked::Part) {
    start = range.first;
    length = range.last - range.first + 1;
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                        std::to_string(size));
  }
  res.set_content_provider(static_cast<std::size_t>(length), "application/octet-stream",
                           [blob, start, buffer = std::make_shared<std::string>(io_block_for(length), '\0')](
                               std::size_t offset, std::size_t want, httplib::DataSink& sink) {
                             const std::size_t n_want = std::min(want, buffer->size());
                             const ssize_t n =
                                 ::pread(blob->fd, buffer->data(), n_want, static_cast<off_t>(start + offset));
                             if (n <= 0) return false;
                             return sink.write(buffer->data(), static_cast<std::size_t>(n));
                           });
}

bool is_storage_transfer(std::string_view path) {
  return path.starts_with("/api/v1/storage/resumable/") || path == "/api/v1/storage/sync/batch" ||
         path == "/api/v1/storage/download";
}

}  // namespace

// --- StorageDouble ----------------------------------------------------------

StorageDouble::StorageDouble(std::filesystem::path folder) : in_(std::make_unique<Internals>()) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  in_->folder = std::move(folder);
}

StorageDouble::~StorageDouble() = default;

std::optional<StoredObject> StorageDouble::object(std::string_view account_id, std::string_view area,
                                                  std::string_view path) const {
  std::lock_guard lock(in_->impl->mu);
  State& state = in_->impl->state;
  const FileInfo* f = state.stored_file(account_id, area, path);
  if (f == nullptr) return std::nullopt;
  return object_of(state, *f);
}

std::vector<StoredObject> StorageDouble::objects() const {
  std::lock_guard lock(in_->impl->mu);
  State& state = in_->impl->state;
  std::vector<StoredObject> all;
  for (const FileInfo& f : state.files) {
    if (!f.deleted && !f.blob.empty()) all.push_back(object_of(state, f));
  }
  return all;
}

std::optional<std::string> StorageDouble::content(std::string_view account_id, std::string_view area,
                                                  std::string_view path) const {
  const auto found = object(account_id, area, path);
  if (!found) return std::nullopt;
  return read_file(found->blob);
}

std::string StorageDouble::put_object(const std::string& account_id, const std::string& area, const std::string& path,
                                      std::string_view bytes) {
  const auto blob = in_->new_file("incoming");
  if (!write_file(blob, bytes)) {
    remove_quietly(blob);
    return {};
  }
  const std::string hash = sha256_hex(bytes);
  std::lock_guard lock(in_->impl->mu);
  State& state = in_->impl->state;
  return state
      .store_content(account_id,
                     NewContent{area, state.place_of(account_id, path), blob, bytes.size(), bytes.size(), hash, hash})
      .file.id;
}

std::optional<UploadSessionInfo> StorageDouble::session_by_operation(std::string_view operation_id) const {
  std::lock_guard lock(in_->mu);
  // After an abort the operation id may name a newer session too; that one
  // is the operation's current session.
  const UploadRecord* found = nullptr;
  for (const auto& [id, s] : in_->sessions) {
    if (s.info.operation_id != operation_id) continue;
    if (found == nullptr || found->info.state == "aborted") found = &s;
  }
  if (found == nullptr) return std::nullopt;
  UploadSessionInfo info = found->info;
  info.received_chunks.assign(found->received.begin(), found->received.end());
  return info;
}

void StorageDouble::set_chunk_size(std::uint64_t bytes) {
  std::lock_guard lock(in_->mu);
  in_->chunk_size = std::max<std::uint64_t>(bytes, 1);
}

std::vector<BatchRecord> StorageDouble::batches() const {
  std::lock_guard lock(in_->mu);
  return in_->batches;
}

std::size_t StorageDouble::max_in_flight(std::string_view base_url) const {
  std::lock_guard lock(in_->flight_mu);
  const auto it = in_->in_flight.find(base_url);
  return it == in_->in_flight.end() ? 0 : it->second.peak;
}

std::size_t StorageDouble::in_flight(std::string_view base_url) const {
  std::lock_guard lock(in_->flight_mu);
  const auto it = in_->in_flight.find(base_url);
  return it == in_->in_flight.end() ? 0 : it->second.current;
}

void StorageDouble::reset_in_flight_peaks() {
  std::lock_guard lock(in_->flight_mu);
  for (auto& [base, count] : in_->in_flight) count.peak = count.current;
}

// --- hooks of the dispatcher --------------------------------------------------

StorageInFlight::StorageInFlight(FakeService::Impl& impl, const httplib::Request& req, std::string_view scheme) {
  if (!impl.storage || !req.path.starts_with(kStoragePrefix) || !is_storage_transfer(req.path)) return;
  in_ = &impl.storage->internals();
  base_ = std::string(scheme) + "://" + req.get_header_value("Host");
  std::lock_guard lock(in_->flight_mu);
  PeakCount& count = in_->in_flight[base_];
  count.peak = std::max(count.peak, ++count.current);
}

StorageInFlight::~StorageInFlight() {
  if (in_ == nullptr) return;
  std::lock_guard lock(in_->flight_mu);
  in_->in_flight[base_].current -= 1;
}

void add_storage_streaming(httplib::Server& server, FakeService::Impl& impl, std::string_view scheme) {
  // The fast upload's body goes straight to disk with its hash, then the
  // request takes the dispatcher's road like any other.
  server.Post("/api/v1/storage/resumable/fast", [&impl, scheme](const httplib::Request& req, httplib::Response& res,
                                                                const httplib::ContentReader& content) {
    StorageDouble::Internals& in = impl.storage->internals();
    ReceivedBody body;
    body.file = in.new_file("incoming");
    Sha256 hash;
    {
      OutFile out(body.file);
      content([&](const char* data, std::size_t n) {
        out.write(std::string_view(data, n));
        hash.update(std::string_view(data, n));
        body.size += n;
        return true;
      });
      if (!out.close()) {
        remove_quietly(body.file);
        body.file.clear();  // answered as a failed write
      }
    }
    // A digest that failed is empty and matches no upload's hash.
    body.sha256 = hash.finish().value_or(std::string());
    t_streamed_body = &body;
    impl.serve(req, res, scheme);
    t_streamed_body = nullptr;
    discard(body);
  });
}

void add_storage_api(FakeService::Impl& impl) {
  impl.storage = std::make_unique<StorageDouble>(impl.dir / "storage");
  impl.state.storage_dir = impl.dir / "storage";
  StorageDouble::Internals& in = impl.storage->internals();
  in.impl = &impl;
  using Handler = void (*)(StorageDouble::Internals&, const RouteCall&, httplib::Response&);
  using StateUsing = void (*)(StorageDouble::Internals&, const RouteCall&, httplib::Response&, State&);
  auto plain = [&in](Handler handler) {
    return [&in, handler](const RouteCall& call, httplib::Response& res, State&) { handler(in, call, res); };
  };
  auto with_state = [&in](StateUsing handler) {
    return
        [&in, handler](const RouteCall& call, httplib::Response& res, State& state) { handler(in, call, res, state); };
  };
  impl.add_builtin("POST", "/api/v1/storage/resumable/fast", Access::Account, with_state(&fast_upload));
  impl.add_builtin("POST", "/api/v1/storage/sync/batch", Access::Account, with_state(&batch_upload));
  impl.add_builtin("POST", "/api/v1/storage/resumable/start", Access::Account, plain(&start_session));
  impl.add_builtin("PUT", "/api/v1/storage/resumable/{id}/chunk/{n}", Access::Account, plain(&put_chunk));
  impl.add_builtin("POST", "/api/v1/storage/resumable/{id}/complete", Access::Account, with_state(&complete_session));
  impl.add_builtin("DELETE", "/api/v1/storage/resumable/{id}", Access::Account, plain(&abort_session));
  impl.add_builtin("GET", "/api/v1/storage/download", Access::Account, download);
}

}  // namespace tervox::fake_service
