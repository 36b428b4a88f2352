#pragma once
// The two-way run's own service client: the remote state of a root, server
// moves and tombstones, and the download of one revision of a file.
//
// | operation | own root                                 | shared root ("shared-" + S)                    |
// |-----------|------------------------------------------|------------------------------------------------|
// | state     | GET  /api/v1/drive/sync-state/{root}     | GET  /api/v1/drive/shared-sync/{S}/state       |
// | move      | POST /api/v1/drive/sync-files/{file}/move| POST /api/v1/drive/shared-sync/{S}/files/{file}/move |
// | tombstone | POST /api/v1/drive/files/{file}/tombstone| POST /api/v1/drive/shared-sync/{S}/files/{file}/tombstone |
// | download  | GET  /api/v1/drive/sync-files/{file}/download | GET /api/v1/drive/shared-sync/{S}/files/{file}/download
// |
//
// Every identifier placed in a path is percent-encoded as one segment; an
// empty, "." or ".." identifier fails the request before anything is sent.
// Every request carries the session's Cookie header and nothing else of its
// own (no user agent).
//
// Threading: one client per run, made and bound (`bind_root`) where the run
// fetches the server state (on a thread beside its local steps, or on its
// own thread), then handed to the run's thread and never changed again. The
// run's new-file pass shares it with its upload threads, several requests at
// once: its HTTP client may be used from any number of threads and the
// storage client cache takes its own lock. Retry waits report to the retry
// observer of the thread that sends (the upload threads install the run's).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tervox/http/http.h"
#include "tervox/tervox_file/container.h"
#include "tervox/transport/clients.h"
#include "tervox/two_way/errors.h"
#include "tervox/two_way/records.h"

namespace tervox::two_way {

inline constexpr std::string_view kSharedRootPrefix = "shared-";
inline constexpr std::chrono::seconds kTwoWayConnectTimeout{10};
inline constexpr std::chrono::seconds kTwoWayRequestTimeout{300};

inline constexpr std::string_view kOpenVaultText = "Откройте Vault";
inline constexpr std::string_view kVersionMismatchText = "Размер или SHA256 удалённой версии не совпадает";

// The storage client of the own-root uploads of one two-way client: built by
// the first upload that needs it and kept for the others, so that they share
// its connections instead of each opening one (and reading the trusted
// authorities) anew. Safe to use from several threads at once; a failed
// build is not kept, so the next upload tries again.
class StorageClientCache {
 public:
  [[nodiscard]] std::expected<const transport::StorageClient*, transport::StorageError> get(
      std::string_view base_url, std::string_view session, const transport::ClientSettings& settings);

 private:
  std::mutex lock_;
  std::optional<transport::StorageClient> client_;
};

struct TwoWayClient {
  std::string base_url;  // without trailing '/'
  std::string session;   // the account's session text
  // The shared root's id without "shared-", set by the run right after
  // construction for a shared root; empty for the account's own roots.
  std::optional<std::string> shared_root;
  http::HttpClient http;
  // For the storage client of own-root uploads.
  transport::ClientSettings settings;
  // Shared by the copies of this client, which keep its URL and session.
  std::shared_ptr<StorageClientCache> storage = std::make_shared<StorageClientCache>();
};

// Checks the base URL as the service API client does (its refusal text is the
// error), trims every trailing '/', builds the HTTP client.
[[nodiscard]] std::expected<TwoWayClient, TwoWayError> new_two_way_client(
    std::string_view base_url, std::string_view session, const transport::ClientSettings& settings = {});

// Sets `shared_root` when `root_id` names a shared root.
void bind_root(TwoWayClient& client, std::string_view root_id);

// A request for base_url + `path`, with the Cookie header.
http::HttpRequest two_way_request(const TwoWayClient& client, std::string_view method, std::string_view path);

// The paths the run passes to `remote_file_op`, identifiers encoded.
[[nodiscard]] std::expected<std::string, TwoWayError> move_path(std::string_view file_id);
[[nodiscard]] std::expected<std::string, TwoWayError> tombstone_path(std::string_view file_id);

[[nodiscard]] std::expected<ServerState, TwoWayError> fetch_remote_state(const TwoWayClient& client,
                                                                         std::string_view root_id,
                                                                         std::string_view area);

// POSTs `body` to `path`, rewritten to the shared-sync form for a shared root
// (a path already under "/shared-sync/" stays as it is).
[[nodiscard]] std::expected<nlohmann::json, TwoWayError> remote_file_op(const TwoWayClient& client,
                                                                        std::string_view path,
                                                                        const nlohmann::ordered_json& body);

// Downloads the entry's revision into `destination` and answers its SHA-256.
// The stored bytes go first to the raw sibling (`destination` with its
// extension replaced by "raw") through the verified download; a raw file a
// crash left is removed first. Plain: the raw file is checked against the
// entry's size and hash and moved over the destination. Encrypted: needs the
// master key ("Откройте Vault" before any request) and decrypts the raw file
// into the destination. The destination must then hold the entry's size and
// hash. The raw file and its receipt never outlive the call; on failure the
// destination is removed too (the part and its checkpoint stay for a resume).
[[nodiscard]] std::expected<std::string, TwoWayError> download_remote_version(
    const TwoWayClient& client, std::string_view root_id, std::string_view area, const SyncEntry& entry,
    const std::filesystem::path& destination, std::optional<tervox_file::MasterKeyView> master_key);

// Sends under the retry policy; a 2xx reply whose body is any JSON value is
// the result.
[[nodiscard]] std::expected<nlohmann::json, TwoWayError> send_two_way_json(http::HttpRequest request);

}  // namespace tervox::two_way
