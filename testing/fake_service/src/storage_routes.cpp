// The storage endpoints of the service double (see storage_double.h).
//
// Refusals answer {"error": code, ...}: 400 invalid_request (with "field"),
// size_mismatch, sha256_mismatch, content_hash_mismatch, body_length_mismatch,
// chunk_size_mismatch; 404 unknown_root, unknown_upload, not_found; 409
// revision_conflict, operation_reused, missing_chunks, upload_closed; 415
// unsupported_encoding.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <tervox/fake_service/storage_double.h>
#include <tervox/foundation/ids.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>
#include <tuple>

#include "impl.h"

// The batch route relies on the HTTP library decoding gzip request bodies.
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#error "the service double needs cpp-httplib built with zlib support"
#endif

namespace tervox::fake_service {
namespace {

constexpr std::uint64_t kDefaultChunkSize = 8ull << 20;
constexpr std::size_t kIoBlock = 1 << 20;
constexpr std::string_view kStoragePrefix = "/api/v1/storage/";

bool is_area(std::string_view area) { return area == "plain" || area == "encrypted"; }

bool is_sha256_hex(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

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

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, digest, &len);
    return hex_lower(std::span<const unsigned char>(digest, len));
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex();
}

// A file of the double's folder, written through one buffered descriptor.
class OutFile {
 public:
  explicit OutFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  ~OutFile() { close(); }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  bool ok() const { return fd_ >= 0 && !failed_; }
  void write(std::string_view data) {
    buffer_.append(data);
    if (buffer_.size() >= kIoBlock) flush();
  }
  void flush() {
    std::string_view rest = buffer_;
    while (fd_ >= 0 && !rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    buffer_.clear();
  }
  void close() {
    flush();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool failed_ = false;
  std::string buffer_;
};

std::optional<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  std::string block(kIoBlock, '\0');
  while (true) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(block.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string sha256_of_file(const std::filesystem::path& path) {
  Sha256 h;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string block(kIoBlock, '\0');
  while (fd >= 0) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    h.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  if (fd >= 0) ::close(fd);
  return h.hex();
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

using ObjectKey = std::tuple<std::string, std::string, std::string>;  // account, area, path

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
};

struct PeakCount {
  std::size_t current = 0;
  std::size_t peak = 0;
};

}  // namespace

struct StorageDouble::Internals {
  std::filesystem::path folder;
  mutable std::mutex mu;
  std::map<ObjectKey, StoredObject> objects;
  // Answers already given to fast uploads, by (account, operation id).
  std::map<std::pair<std::string, std::string>, std::string> fast_receipts;
  std::map<std::string, UploadRecord> sessions;                            // by upload id
  std::map<std::pair<std::string, std::string>, std::string> session_ids;  // (account, operation id) -> upload id
  std::vector<BatchRecord> batches;
  std::uint64_t chunk_size = kDefaultChunkSize;
  std::atomic<std::uint64_t> file_counter{0};

  mutable std::mutex flight_mu;
  std::map<std::string, PeakCount, std::less<>> in_flight;

  std::filesystem::path new_file(std::string_view kind) {
    return folder / (std::string(kind) + "-" + std::to_string(++file_counter) + "-" + new_random_id().substr(0, 8));
  }

  // Stores `blob` (moved into place) as the object's new content, unless the
  // bytes are the same as now. Answers the object and whether it changed.
  std::pair<StoredObject, bool> store(const ObjectKey& key, const std::filesystem::path& blob,
                                      std::uint64_t original_size, std::uint64_t stored_size,
                                      const std::string& content_hash, const std::string& blob_sha256) {
    auto it = objects.find(key);
    if (it != objects.end() && it->second.blob_sha256 == blob_sha256) {
      std::error_code ec;
      std::filesystem::remove(blob, ec);
      return {it->second, false};
    }
    StoredObject object;
    if (it != objects.end()) {
      object = it->second;
      std::error_code ec;
      std::filesystem::remove(object.blob, ec);
      object.revision += 1;
    } else {
      object.account_id = std::get<0>(key);
      object.area = std::get<1>(key);
      object.path = std::get<2>(key);
      object.file_id = new_random_id();
      object.revision = 1;
    }
    object.original_size = original_size;
    object.stored_size = stored_size;
    object.content_hash = content_hash;
    object.blob_sha256 = blob_sha256;
    object.blob = new_file("blob");
    std::error_code ec;
    std::filesystem::rename(blob, object.blob, ec);
    objects[key] = object;
    return {object, true};
  }

  // The revision rule shared by every upload: an expected revision or file id
  // must name what is stored now (revision 0: nothing stored yet).
  bool expectation_holds(const ObjectKey& key, const std::optional<std::uint64_t>& revision,
                         const std::optional<std::string>& file_id) const {
    const auto it = objects.find(key);
    if (revision && *revision != (it == objects.end() ? 0 : it->second.revision)) return false;
    if (file_id && (it == objects.end() || it->second.file_id != *file_id)) return false;
    return true;
  }
};

namespace {

Json receipt_json(const StoredObject& object) {
  return Json{
      {"ok", true}, {"file_id", object.file_id}, {"revision", object.revision}, {"content_hash", object.content_hash}};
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
  OutFile out(body.file);
  out.write(req.body);
  out.close();
  body.size = req.body.size();
  body.sha256 = sha256_hex(req.body);
  return body;
}

void discard(const ReceivedBody& body) {
  std::error_code ec;
  if (!body.file.empty()) std::filesystem::remove(body.file, ec);
}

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

void fast_upload(StorageDouble::Internals& in, const RouteCall& call, httplib::Response& res) {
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

  const ObjectKey key{*call.account_id, f.area, f.path};
  std::lock_guard lock(in.mu);
  const auto op = std::make_pair(*call.account_id, f.operation_id);
  if (auto done = in.fast_receipts.find(op); done != in.fast_receipts.end()) {
    res.status = 200;
    res.set_content(done->second, "application/json");
    return;
  }
  if (body.size != f.stored_size) {
    return refuse(res, 400, "size_mismatch", {{"stored_size", f.stored_size}, {"received", body.size}});
  }
  if (body.sha256 != f.blob_sha256) return refuse(res, 400, "sha256_mismatch", {{"received", body.sha256}});
  if (!content_hash_fits(f.area, f.content_hash, body.sha256)) return refuse(res, 400, "content_hash_mismatch");
  if (!in.expectation_holds(key, f.expected_revision, f.expected_file_id)) return refuse(res, 409, "revision_conflict");
  const auto [object, changed] = in.store(key, body.file, f.original_size, f.stored_size, f.content_hash, body.sha256);
  body.file.clear();
  const std::string receipt = receipt_json(object).dump();
  in.fast_receipts[op] = receipt;
  res.status = 200;
  res.set_content(receipt, "application/json");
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

  Json results = Json::array();
  bool all_ok = true;
  std::uint64_t stored_bytes = 0;
  {
    std::lock_guard lock(in.mu);
    for (const BatchItem& item : *items) {
      const std::string_view bytes = rest.substr(0, item.stored_size);
      rest.remove_prefix(item.stored_size);
      record.bodies.emplace_back(bytes);
      const std::string actual = sha256_hex(bytes);
      const ObjectKey key{*call.account_id, area, root->name + "/" + item.relative_path};
      std::string status;
      std::optional<StoredObject> object;
      if (actual != item.sha256) {
        status = "hash_mismatch";
      } else if (!content_hash_fits(area, item.content_hash, actual)) {
        status = "content_hash_mismatch";
      } else if (!in.expectation_holds(key, item.expected_revision, item.expected_file_id)) {
        status = "revision_conflict";
      } else {
        const auto blob = in.new_file("incoming");
        {
          OutFile out(blob);
          out.write(bytes);
        }
        auto [stored, changed] = in.store(key, blob, item.original_size, item.stored_size, item.content_hash, actual);
        object = stored;
        status = changed ? "stored" : "unchanged";
        if (changed) stored_bytes += item.stored_size;
      }
      all_ok = all_ok && object.has_value();
      Json result = Json::object();
      result["relative_path"] = item.relative_path;
      result["file_id"] = object ? object->file_id : std::string();
      result["revision"] = object ? object->revision : 0;
      result["content_hash"] = object ? Json(object->content_hash) : Json(nullptr);
      result["status"] = status;
      results.push_back(std::move(result));
    }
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
  { OutFile create(s.file); }
  std::filesystem::resize_file(s.file, f.stored_size);
  in.session_ids[op] = s.info.upload_id;
  const std::string id = s.info.upload_id;
  reply_json(res, 200, session_json(in.sessions[id] = std::move(s), false));
}

UploadRecord* own_session(StorageDouble::Internals& in, const RouteCall& call) {
  const auto it = in.sessions.find(call.params.at("id"));
  if (it == in.sessions.end() || it->second.info.account_id != *call.account_id) return nullptr;
  return &it->second;
}

void put_chunk(StorageDouble::Internals& in, const RouteCall& call, httplib::Response& res) {
  std::lock_guard lock(in.mu);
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
  const int fd = ::open(s->file.c_str(), O_WRONLY | O_CLOEXEC);
  bool written = fd >= 0;
  for (std::size_t done = 0; written && done < bytes.size();) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  if (!written) return refuse(res, 500, "write_failed");
  s->received.insert(*index);
  reply_json(res, 200, Json{{"ok", true}, {"index", *index}});
}

void complete_session(StorageDouble::Internals& in, const RouteCall& call, httplib::Response& res) {
  std::lock_guard lock(in.mu);
  UploadRecord* s = own_session(in, call);
  if (s == nullptr) return refuse(res, 404, "unknown_upload");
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
  const std::string actual = sha256_of_file(s->file);
  if (actual != s->blob_sha256) return refuse(res, 400, "sha256_mismatch", {{"received", actual}});
  if (!content_hash_fits(s->info.area, s->content_hash, actual)) return refuse(res, 400, "content_hash_mismatch");
  const ObjectKey key{s->info.account_id, s->info.area, s->info.path};
  if (!in.expectation_holds(key, s->expected_revision, s->expected_file_id)) {
    return refuse(res, 409, "revision_conflict");
  }
  const auto [object, changed] = in.store(key, s->file, s->original_size, s->info.stored_size, s->content_hash, actual);
  s->info.state = "completed";
  s->receipt = receipt_json(object).dump();
  res.status = 200;
  res.set_content(s->receipt, "application/json");
}

void abort_session(StorageDouble::Internals& in, const RouteCall& call, httplib::Response& res) {
  std::lock_guard lock(in.mu);
  UploadRecord* s = own_session(in, call);
  if (s == nullptr) return refuse(res, 404, "unknown_upload");
  if (s->info.state == "open") {
    std::error_code ec;
    std::filesystem::remove(s->file, ec);
    s->info.state = "aborted";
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

void download(StorageDouble::Internals& in, const RouteCall& call, httplib::Response& res) {
  const std::string path = query(call.http, "path").value_or("");
  const std::string area = query(call.http, "area").value_or("");
  std::shared_ptr<OpenBlob> blob;
  std::uint64_t size = 0;
  {
    std::lock_guard lock(in.mu);
    const auto it = in.objects.find(ObjectKey{*call.account_id, area, path});
    if (it == in.objects.end()) return refuse(res, 404, "not_found");
    // Opened now, so a replacement meanwhile does not change this answer.
    blob = std::make_shared<OpenBlob>(::open(it->second.blob.c_str(), O_RDONLY | O_CLOEXEC));
    size = it->second.stored_size;
  }
  if (blob->fd < 0) return refuse(res, 500, "read_failed");
  res.status = 200;
  res.set_content_provider(static_cast<std::size_t>(size), "application/octet-stream",
                           [blob, buffer = std::make_shared<std::string>(kIoBlock, '\0')](
                               std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             const std::size_t want = std::min(length, buffer->size());
                             const ssize_t n = ::pread(blob->fd, buffer->data(), want, static_cast<off_t>(offset));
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
  std::lock_guard lock(in_->mu);
  const auto it = in_->objects.find(ObjectKey{account_id, area, path});
  if (it == in_->objects.end()) return std::nullopt;
  return it->second;
}

std::vector<StoredObject> StorageDouble::objects() const {
  std::lock_guard lock(in_->mu);
  std::vector<StoredObject> all;
  for (const auto& [key, object] : in_->objects) all.push_back(object);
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
  std::lock_guard lock(in_->mu);
  const auto blob = in_->new_file("incoming");
  {
    OutFile out(blob);
    out.write(bytes);
  }
  const std::string hash = sha256_hex(bytes);
  return in_->store(ObjectKey{account_id, area, path}, blob, bytes.size(), bytes.size(), hash, hash).first.file_id;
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
    }
    body.sha256 = hash.hex();
    t_streamed_body = &body;
    impl.serve(req, res, scheme);
    t_streamed_body = nullptr;
    discard(body);
  });
}

void add_storage_api(FakeService::Impl& impl) {
  impl.storage = std::make_unique<StorageDouble>(impl.dir / "storage");
  StorageDouble::Internals& in = impl.storage->internals();
  auto plain = [&in](void (*handler)(StorageDouble::Internals&, const RouteCall&, httplib::Response&)) {
    return [&in, handler](const RouteCall& call, httplib::Response& res, State&) { handler(in, call, res); };
  };
  impl.add_builtin("POST", "/api/v1/storage/resumable/fast", Access::Account, plain(&fast_upload));
  impl.add_builtin(
      "POST", "/api/v1/storage/sync/batch", Access::Account,
      [&in](const RouteCall& call, httplib::Response& res, State& state) { batch_upload(in, call, res, state); });
  impl.add_builtin("POST", "/api/v1/storage/resumable/start", Access::Account, plain(&start_session));
  impl.add_builtin("PUT", "/api/v1/storage/resumable/{id}/chunk/{n}", Access::Account, plain(&put_chunk));
  impl.add_builtin("POST", "/api/v1/storage/resumable/{id}/complete", Access::Account, plain(&complete_session));
  impl.add_builtin("DELETE", "/api/v1/storage/resumable/{id}", Access::Account, plain(&abort_session));
  impl.add_builtin("GET", "/api/v1/storage/download", Access::Account, plain(&download));
}

}  // namespace tervox::fake_service
