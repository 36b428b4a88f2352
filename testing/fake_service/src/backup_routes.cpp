// The full-backup side of the service double (account-scoped):
//   GET /api/v1/photo-library/backup-manifest?offset&limit
//         {"items":[{"file_id","path","original_size"}],"next_offset","done"}: the account's photos in the
//         order they were added, `limit` (1 to 1000, default 250) from `offset`; `done` on the last page
//   GET /api/v1/photo-library/files/{id}/download       the photo's bytes
//   GET /api/v1/drive/backup-container?area&path&revision[&decrypted=true]
//         the stored bytes of the live drive file at storage path `path` ("<root name>/<rest>"); with
//         decrypted=true a file of area "encrypted" is answered as its plain content, its container
//         opened with the account's Master Key (`AccountSecurity::master_key`)
// Every download is a blob reply (download_routes.h): Range, ETag and the blob hash header.
// The account (GET /api/v1/me) and the storage manifest are the account and drive routes'.
// Refusals: 400 invalid_request (with "field"), 404 unknown_file / unknown_revision, 409 no_master_key,
// 500 decrypt_failed.

#include <algorithm>
#include <charconv>

#include "blob_files.h"
#include "download_routes.h"
#include "impl.h"
#include "tervox/foundation/ids.h"
#include "tervox/tervox_file/container.h"

namespace tervox::fake_service {
namespace {

constexpr std::uint64_t kDefaultPageLimit = 250;
constexpr std::uint64_t kMaxPageLimit = 1000;

std::optional<std::uint64_t> decimal_param(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  const std::string text = req.get_param_value(name);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void invalid(httplib::Response& res, std::string_view field) {
  reply_json(res, 400, Json{{"error", "invalid_request"}, {"field", field}});
}

void photo_page(const RouteCall& call, httplib::Response& res, State& state) {
  const auto offset = call.http.has_param("offset") ? decimal_param(call.http, "offset") : std::optional<std::uint64_t>(0);
  const auto limit =
      call.http.has_param("limit") ? decimal_param(call.http, "limit") : std::optional<std::uint64_t>(kDefaultPageLimit);
  if (!offset) return invalid(res, "offset");
  if (!limit || *limit == 0 || *limit > kMaxPageLimit) return invalid(res, "limit");
  std::vector<const PhotoInfo*> photos;
  for (const PhotoInfo& p : state.photos) {
    if (p.account_id == *call.account_id) photos.push_back(&p);
  }
  Json items = Json::array();
  const std::uint64_t end = std::min<std::uint64_t>(photos.size(), *offset + *limit);
  for (std::uint64_t i = *offset; i < end; ++i) {
    items.push_back(Json{{"file_id", photos[i]->id}, {"path", photos[i]->path}, {"original_size", photos[i]->original_size}});
  }
  const bool done = end >= photos.size();
  reply_json(res, 200, Json{{"items", std::move(items)}, {"next_offset", done ? *offset : end}, {"done", done}});
}

void photo_download(const RouteCall& call, httplib::Response& res, State& state) {
  const std::string& id = call.params.at("id");
  const auto it = std::ranges::find_if(
      state.photos, [&](const PhotoInfo& p) { return p.id == id && p.account_id == *call.account_id; });
  if (it == state.photos.end()) return reply_json(res, 404, Json{{"error", "unknown_file"}});
  serve_blob(call, res, BlobReply{it->blob, it->original_size, it->blob_sha256});
}

void backup_container(const RouteCall& call, httplib::Response& res, State& state) {
  const std::string area = call.http.get_param_value("area");
  if (area != "plain" && area != "encrypted") return invalid(res, "area");
  if (!call.http.has_param("path")) return invalid(res, "path");
  const auto revision = decimal_param(call.http, "revision");
  if (!revision) return invalid(res, "revision");
  const bool decrypted = call.http.get_param_value("decrypted") == "true";
  const FileInfo* file = state.stored_file(*call.account_id, area, call.http.get_param_value("path"));
  if (file == nullptr) return reply_json(res, 404, Json{{"error", "unknown_file"}});
  if (file->revision != *revision) return reply_json(res, 404, Json{{"error", "unknown_revision"}});
  if (!decrypted || area == "plain") {
    return serve_blob(call, res, BlobReply{file->blob, file->stored_size, file->blob_sha256});
  }
  const auto security = state.auth.security.find(*call.account_id);
  if (security == state.auth.security.end() || security->second.master_key.size() != tervox_file::kMasterKeySize) {
    return reply_json(res, 409, Json{{"error", "no_master_key"}});
  }
  // The plain copy lives only while it is sent: the open blob keeps it readable after the name is gone.
  const std::filesystem::path plain = state.new_blob_path();
  auto opened = tervox_file::decrypt_file(
      file->blob, plain, tervox_file::MasterKeyView(security->second.master_key.data(), tervox_file::kMasterKeySize),
      file->content_hash ? std::optional<std::string_view>(*file->content_hash) : std::nullopt);
  if (!opened) return reply_json(res, 500, Json{{"error", "decrypt_failed"}, {"what", opened.error().text()}});
  const auto plain_hash = sha256_of_file(plain);
  serve_blob(call, res, BlobReply{plain, file->original_size, plain_hash.value_or("")});
  remove_quietly(plain);
}

}  // namespace

void add_backup_api(FakeService::Impl& impl) {
  impl.add_builtin("GET", "/api/v1/photo-library/backup-manifest", Access::Account, &photo_page);
  impl.add_builtin("GET", "/api/v1/photo-library/files/{id}/download", Access::Account, &photo_download);
  impl.add_builtin("GET", "/api/v1/drive/backup-container", Access::Account, &backup_container);
}

std::string FakeService::add_photo(const std::string& account_id, std::string path, std::string_view bytes) {
  std::lock_guard lock(impl_->mu);
  PhotoInfo photo;
  photo.id = new_random_id();
  photo.account_id = account_id;
  photo.path = std::move(path);
  photo.original_size = bytes.size();
  photo.blob_sha256 = sha256_hex(bytes);
  photo.blob = impl_->state.new_blob_path();
  if (!write_file(photo.blob, bytes)) return {};
  impl_->state.photos.push_back(photo);
  return photo.id;
}

}  // namespace tervox::fake_service
