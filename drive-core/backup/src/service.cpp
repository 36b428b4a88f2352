/*
 * Builds the GET requests of a backup and turns their replies into text, typed records or complete
 * lists. Requests start in backup_get_request, which joins the base address, the path and the
 * session cookie. The fetch helpers send them through a retry for transient failures, and
 * fetch_record also parses the body and sorts failures into transport and bad-reply errors. The
 * list functions gather records over areas or pages and give either the full list or the first
 * error. The two download functions just build a request, which the caller sends.
 */
#include "tervox/backup/service.h"

#include <chrono>

#include "tervox/account/service.h"
#include "tervox/account_session/session.h"
#include "tervox/foundation/expected.h"
#include "tervox/retry/retry.h"
#include "tervox/url/url.h"

namespace tervox::backup {
namespace {

using http::HttpClient;
using http::HttpRequest;

// Being thread-local, an override is not seen by a worker thread started while it is set; that
// thread takes the address from the account settings.
thread_local std::optional<std::string> t_base_override;

std::string base_url() {
  if (t_base_override) return *t_base_override;
  // The paths appended to the base begin with '/', so a base ending in slashes would give
  // "//api/v1/me". An override is returned above as it stands and must come without a trailing
  // slash.
  std::string base = account::AccountService::from_settings().base_url;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

[[nodiscard]] std::expected<std::string, retry::TransportError> fetch(const HttpRequest& request) {
  return retry::retry_transient([&] { return retry::fetch_body_once(request); });
}

template <class Record>
[[nodiscard]] std::expected<Record, ListingError> fetch_record(const HttpRequest& request) {
  // Parsing stands outside the retry: a reply that arrives but cannot be read ends the call as
  // BadReply and is not requested again.
  auto body = fetch(request);
  if (!body) return std::unexpected(ListingError::Transport{std::move(body).error()});
  auto record = json::read_record<Record>(*body);
  if (!record) return std::unexpected(ListingError::BadReply{std::move(record).error()});
  return std::move(*record);
}

constexpr std::string_view kTransportPrefix = "Ошибка HTTP-транспорта: ";

}  // namespace

// The old value is saved before the new one replaces it, so overrides nest: with B set inside A,
// the end of B brings back A and the end of A brings back what was there before. They must end in
// reverse order, on the thread that made them.
BackupBaseOverride::BackupBaseOverride(std::string base) : previous_(std::move(t_base_override)) {
  t_base_override = std::move(base);
}
BackupBaseOverride::~BackupBaseOverride() { t_base_override = std::move(previous_); }
std::optional<std::string> backup_base_override() { return t_base_override; }

std::expected<HttpClient, http::HttpError> backup_http_client() {
  http::HttpClientOptions options;
  options.user_agent = std::string(kBackupUserAgent);
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(300);
  return HttpClient::build(std::move(options));
}

// The path is joined to the base as it stands. Callers encode a variable segment first, as
// photo_download_request does, and pass other values through query().
HttpRequest backup_get_request(const HttpClient& client, std::string_view session, std::string_view path) {
  return client.request("GET", base_url() + std::string(path))
      .header("Cookie", account_session::cookie_header(session));
}

std::expected<std::string, retry::TransportError> fetch_backup_account(const HttpClient& client,
                                                                       std::string_view session) {
  return fetch(backup_get_request(client, session, "/api/v1/me"));
}

std::expected<std::string, retry::TransportError> fetch_storage_manifest(const HttpClient& client,
                                                                         std::string_view session,
                                                                         std::string_view area) {
  return fetch(backup_get_request(client, session, "/api/v1/storage/manifest").query("area", std::string(area)));
}

std::expected<std::string, retry::TransportError> fetch_photo_backup_page(const HttpClient& client,
                                                                          std::string_view session,
                                                                          std::uint64_t offset) {
  return fetch(backup_get_request(client, session, "/api/v1/photo-library/backup-manifest")
                   .query("offset", std::to_string(offset))
                   .query("limit", std::to_string(kPhotoPageSize)));
}

std::string ListingError::text() const {
  if (const auto* failed = get<Transport>()) {
    // The transport text of an HTTP failure already starts with the fixed
    // part; it is not written twice.
    std::string text = failed->error.text();
    if (text.starts_with(kTransportPrefix)) return text;
    return std::string(kTransportPrefix) + text;
  }
  // With Transport ruled out, the error is read as BadReply without a check, so a third kind of
  // ListingError would need its own branch before this line.
  return "Сервер вернул некорректный manifest: " + get<BadReply>()->error.text();
}

std::expected<Account, BackupError> backup_account(const HttpClient& client, std::string_view session) {
  return fetch_record<Account>(backup_get_request(client, session, "/api/v1/me"));
}

// Despite the name, success gives the parsed manifest of one area.
std::expected<StorageBackupManifest, BackupError> backup_manifest_error(const HttpClient& client,
                                                                        std::string_view session,
                                                                        std::string_view area) {
  return fetch_record<StorageBackupManifest>(
      backup_get_request(client, session, "/api/v1/storage/manifest").query("area", std::string(area)));
}

// An empty `roots` keeps the whole list. Otherwise an item stays when it lies strictly below a
// root, compared by bytes. Roots must come without a trailing slash: "docs" keeps "docs/a.txt",
// but "docs/" drops it, because the character after the root is then 'a' and not '/'.
void retain_items_under_roots(std::vector<DataItem>& items, const std::vector<std::string>& roots) {
  if (roots.empty()) return;
  std::erase_if(items, [&](const DataItem& d) {
    for (const std::string& root : roots) {
      if (d.item.path.size() > root.size() && d.item.path.starts_with(root) && d.item.path[root.size()] == '/') {
        return false;
      }
    }
    return true;
  });
}

std::expected<std::vector<DataItem>, BackupError> list_data_items(const HttpClient& client, std::string_view session,
                                                                  const std::vector<std::string>& roots) {
  std::vector<DataItem> items;
  // Encrypted items come before plain ones in the result. If either area fails, the call returns
  // that error and the items gathered so far are dropped.
  for (const std::string_view area : {"encrypted", "plain"}) {
    auto manifest = TERVOX_TRY(backup_manifest_error(client, session, area));
    // The area is kept beside the item because container_download_request needs it as a separate
    // argument.
    for (StorageBackupItem& item : manifest.items) items.push_back(DataItem{std::string(area), std::move(item)});
  }
  retain_items_under_roots(items, roots);
  return items;
}

std::expected<std::vector<PhotoBackupItem>, BackupError> list_photo_items(const HttpClient& client,
                                                                          std::string_view session) {
  std::vector<PhotoBackupItem> items;
  std::uint64_t offset = 0;
  while (true) {
    auto page = TERVOX_TRY(
        fetch_record<PhotoBackupPage>(backup_get_request(client, session, "/api/v1/photo-library/backup-manifest")
                                          .query("offset", std::to_string(offset))
                                          .query("limit", std::to_string(kPhotoPageSize))));
    // Items are taken before `done` is looked at, so those of the last page are included.
    for (PhotoBackupItem& item : page.items) items.push_back(std::move(item));
    if (page.done) return items;
    // The offset must grow from page to page. A reply with done=false and next_offset 0 to a
    // request at offset 0 would otherwise be asked for forever.
    if (page.next_offset <= offset) return std::unexpected(std::string(kBadPhotoPageText));
    offset = page.next_offset;
  }
}

std::expected<HttpRequest, BackupError> photo_download_request(const HttpClient& client, std::string_view session,
                                                               std::string_view file_id) {
  // The id must stay one path segment: "a/b?c" becomes "a%2Fb%3Fc". Without the encoding, its
  // slash and question mark would change which address is requested.
  const auto segment = TERVOX_TRY(url::encode_path_segment(file_id));
  return backup_get_request(client, session, "/api/v1/photo-library/files/" + segment + "/download");
}

HttpRequest container_download_request(const HttpClient& client, std::string_view session, std::string_view area,
                                       const StorageBackupItem& item, bool decrypted) {
  HttpRequest request = backup_get_request(client, session, "/api/v1/drive/backup-container")
                            .query("area", std::string(area))
                            .query("path", item.path)
                            .query("revision", std::to_string(item.revision));
  // For a container copied as stored the parameter is left out altogether, not sent as "false".
  if (decrypted) request.query("decrypted", "true");
  return request;
}

}  // namespace tervox::backup
