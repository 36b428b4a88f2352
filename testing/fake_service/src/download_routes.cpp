// Blob downloads of drive files (account-scoped):
//   GET /api/v1/drive/sync-files/{id}/download?root_id&area&revision
//   GET /api/v1/drive/shared-sync/{share}/files/{id}/download?root_id&area&revision
// answer the file's stored bytes as `serve_blob` describes (download_routes.h).
// Refusals: 404 unknown_file (no such live file with stored bytes that the
// account may read), 404 unknown_revision (a revision other than the current
// one), 400 invalid_request for an area that is not the file's.

#include "download_routes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>

#include "blob_files.h"
#include "impl.h"

namespace tervox::fake_service {
namespace {

struct OpenBlob {
  int fd;
  explicit OpenBlob(int descriptor) : fd(descriptor) {}
  OpenBlob(const OpenBlob&) = delete;
  OpenBlob& operator=(const OpenBlob&) = delete;
  ~OpenBlob() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first byte asked for by "bytes=N-" or "bytes=N-M"; none for other forms.
std::optional<std::uint64_t> range_start(std::string_view value) {
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos || value.find(',') != std::string_view::npos) return std::nullopt;
  const auto start = parse_decimal(value.substr(0, dash));
  const std::string_view last = value.substr(dash + 1);
  if (!start || (!last.empty() && !parse_decimal(last))) return std::nullopt;
  return start;
}

void refuse(httplib::Response& res, int status, std::string_view code) {
  reply_json(res, status, Json{{"error", code}});
}

// The live drive file `file_id` with stored bytes that `account_id` may read,
// through its own root or, with `share`, the root shared as `share`.
const FileInfo* readable_file(State& state, const std::string& account_id, const std::string& file_id,
                              const std::optional<std::string>& share) {
  const FileInfo* file = state.find_file(file_id);
  if (file == nullptr || file->deleted || file->blob.empty()) return nullptr;
  if (share) {
    const std::string named = share->starts_with("shared-") ? *share : "shared-" + *share;
    const RootInfo* root = state.accessible_root(account_id, named);
    return root != nullptr && root->id == file->root_id ? file : nullptr;
  }
  return file->account_id == account_id ? file : nullptr;
}

void file_download(const RouteCall& call, httplib::Response& res, State& state, bool shared) {
  const std::optional<std::string> share =
      shared ? std::optional<std::string>(call.params.at("share")) : std::nullopt;
  const FileInfo* file = readable_file(state, *call.account_id, call.params.at("id"), share);
  if (file == nullptr) return refuse(res, 404, "unknown_file");
  if (call.http.has_param("area") && call.http.get_param_value("area") != file->area) {
    return reply_json(res, 400, Json{{"error", "invalid_request"}, {"field", "area"}});
  }
  if (call.http.has_param("revision") &&
      parse_decimal(call.http.get_param_value("revision")) != std::optional<std::uint64_t>(file->revision)) {
    return refuse(res, 404, "unknown_revision");
  }
  serve_blob(call, res, BlobReply{file->blob, file->stored_size, file->blob_sha256});
}

}  // namespace

void serve_blob(const RouteCall& call, httplib::Response& res, const BlobReply& blob) {
  // The HTTP library would apply the Range header to the body on its own;
  // this double answers ranges itself, so that faults can answer them wrongly.
  const_cast<httplib::Request&>(call.http).ranges.clear();
  auto open = std::make_shared<OpenBlob>(::open(blob.file.c_str(), O_RDONLY | O_CLOEXEC));
  if (open->fd < 0) return refuse(res, 500, "read_failed");
  std::uint64_t start = 0;
  if (call.http.has_header("Range")) {
    const auto asked = range_start(call.http.get_header_value("Range"));
    if (!asked || *asked >= blob.size) {
      res.set_header("Content-Range", "bytes */" + std::to_string(blob.size));
      return refuse(res, 416, "range_not_satisfiable");
    }
    start = *asked;
    res.status = 206;
    res.set_header("Content-Range",
                   "bytes " + std::to_string(start) + "-" + std::to_string(blob.size - 1) + "/" +
                       std::to_string(blob.size));
  } else {
    res.status = 200;
  }
  res.set_header("ETag", "\"" + blob.sha256 + "\"");
  res.set_header("X-Tervox-Blob-Sha256", blob.sha256);
  res.set_content_provider(static_cast<std::size_t>(blob.size - start), "application/octet-stream",
                           [open, start, buffer = std::make_shared<std::string>(io_block_for(blob.size - start), '\0')](
                               std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             const std::size_t want = std::min(length, buffer->size());
                             const ssize_t n = ::pread(open->fd, buffer->data(), want,
                                                       static_cast<off_t>(start + offset));
                             if (n <= 0) return false;
                             return sink.write(buffer->data(), static_cast<std::size_t>(n));
                           });
}

void add_download_api(FakeService::Impl& impl) {
  impl.add_builtin("GET", "/api/v1/drive/sync-files/{id}/download", Access::Account,
                   [](const RouteCall& call, httplib::Response& res, State& state) {
                     file_download(call, res, state, false);
                   });
  impl.add_builtin("GET", "/api/v1/drive/shared-sync/{share}/files/{id}/download", Access::Account,
                   [](const RouteCall& call, httplib::Response& res, State& state) {
                     file_download(call, res, state, true);
                   });
}

}  // namespace tervox::fake_service
