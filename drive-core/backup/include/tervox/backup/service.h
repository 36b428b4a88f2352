#pragma once
// The full backup's own service client: plain GET requests with the session
// cookie, the three listings (account, storage manifest per area, photo
// pages) with their retries and texts, and the download request forms.
//
// Every listing goes through the retry policy on the calling thread: a
// transient failure waits by the fixed back-off while the thread's retry
// observer allows (the backup worker always has one, so it retries until a
// stop), anything else fails at once.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tervox/backup/errors.h"
#include "tervox/backup/records.h"
#include "tervox/http/http.h"
#include "tervox/retry/transport_error.h"

namespace tervox::backup {

inline constexpr std::string_view kBackupUserAgent = "TERVOX-Drive-FullBackup/1.0";
inline constexpr std::uint64_t kPhotoPageSize = 250;
inline constexpr std::string_view kBadPhotoPageText = "Сервер вернул некорректную страницу manifest фотографий";

// Makes full-backup requests of the calling thread go to `base` (an origin
// without a trailing '/') while the guard lives. Only the self-test modes and
// tests set it; otherwise the base is the service setting (TERVOX_SERVICE_URL).
class BackupBaseOverride {
 public:
  explicit BackupBaseOverride(std::string base);
  ~BackupBaseOverride();
  BackupBaseOverride(const BackupBaseOverride&) = delete;
  BackupBaseOverride& operator=(const BackupBaseOverride&) = delete;

 private:
  std::optional<std::string> previous_;
};
std::optional<std::string> backup_base_override();

// User agent "TERVOX-Drive-FullBackup/1.0", connect time-out 10 s, reply-head
// time-out 300 s, redirects not followed.
[[nodiscard]] std::expected<http::HttpClient, http::HttpError> backup_http_client();

// GET <base><path> with the session's Cookie header.
http::HttpRequest backup_get_request(const http::HttpClient& client, std::string_view session,
                                          std::string_view path);

[[nodiscard]] std::expected<std::string, retry::TransportError> fetch_backup_account(
    const http::HttpClient& client, std::string_view session);
[[nodiscard]] std::expected<std::string, retry::TransportError> fetch_storage_manifest(
    const http::HttpClient& client, std::string_view session, std::string_view area);
[[nodiscard]] std::expected<std::string, retry::TransportError> fetch_photo_backup_page(
    const http::HttpClient& client, std::string_view session, std::uint64_t offset);

// The account, read; failure with the listing's error.
[[nodiscard]] std::expected<Account, BackupError> backup_account(const http::HttpClient& client,
                                                                 std::string_view session);
// The storage manifest of one area, fetched with retries and read.
[[nodiscard]] std::expected<StorageBackupManifest, BackupError> backup_manifest_error(const http::HttpClient& client,
                                                                                      std::string_view session,
                                                                                      std::string_view area);

// The data items of areas "encrypted" then "plain", limited to `roots` when
// it is not empty (`retain_items_under_roots`).
[[nodiscard]] std::expected<std::vector<DataItem>, BackupError> list_data_items(const http::HttpClient& client,
                                                                                std::string_view session,
                                                                                const std::vector<std::string>& roots);
// Keeps the items whose path starts with a root followed by '/' (byte-wise).
void retain_items_under_roots(std::vector<DataItem>& items, const std::vector<std::string>& roots);
// The photo items, page by page from offset 0 until a page says `done`.
[[nodiscard]] std::expected<std::vector<PhotoBackupItem>, BackupError> list_photo_items(const http::HttpClient& client,
                                                                                        std::string_view session);

// Download forms. The photo's file id is percent-encoded as one path segment;
// an id that is empty, "." or ".." fails with the URL layer's error.
[[nodiscard]] std::expected<http::HttpRequest, BackupError> photo_download_request(const http::HttpClient& client,
                                                                                   std::string_view session,
                                                                                   std::string_view file_id);
// The stored container of an "encrypted" item, or with `decrypted` the plain
// content of an item of either area.
http::HttpRequest container_download_request(const http::HttpClient& client, std::string_view session,
                                                  std::string_view area, const StorageBackupItem& item,
                                                  bool decrypted);

}  // namespace tervox::backup
