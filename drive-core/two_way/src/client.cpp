/*
 * Speaks to the drive service over HTTP for two-way sync: reads the server's state, downloads one
 * version of a file and posts file operations. The requests built here carry the client's base
 * address and session cookie. bind_root must run before them, because the shared root it sets or
 * clears decides whether state, download and operation paths use the shared routes. Downloads land
 * in a raw file beside the destination, are then moved or decrypted into place, and count as done
 * only once the result matches the entry.
 */
#include "tervox/two_way/client.h"

#include <utility>

#include "tervox/account_session/session.h"
#include "tervox/foundation/expected.h"
#include "tervox/platform/atomic_file.h"
#include "tervox/retry/transport_error.h"
#include "tervox/tervox_file/file_hash.h"
#include "tervox/verified_download/verified_download.h"

namespace tervox::two_way {
namespace {

// remote_file_op strips these two prefixes to reuse the rest of a path under a shared root. They
// must stay in step with the templates in move_path and tombstone_path.
constexpr std::string_view kSyncFilesPrefix = "/api/v1/drive/sync-files/";
constexpr std::string_view kFilesPrefix = "/api/v1/drive/files/";

TwoWayError service_error(const retry::TransportError& e) { return {TwoWayErrorKind::Service, e.text()}; }

// Fills the {} places of a template with ids. A failure is reported as a Service error although
// nothing has been sent.
std::expected<std::string, TwoWayError> expand(std::string_view path_template,
                                               std::initializer_list<std::string_view> ids) {
  auto path = transport::expand_path(path_template, ids);
  if (!path) return std::unexpected(TwoWayError(TwoWayErrorKind::Service, path.error().text()));
  return std::move(*path);
}

// No user agent: the two-way requests carry only their Cookie header.
std::expected<http::HttpClient, http::HttpError> build_http(
    const transport::ClientSettings& settings) {
  http::HttpClientOptions options{
      .connect_timeout = kTwoWayConnectTimeout,
      .timeout = kTwoWayRequestTimeout,
      .user_agent = std::string(),
      .extra_ca_file = settings.extra_ca_file,
  };
  // Without a limit in the settings, the default of the HTTP options stays in force.
  if (settings.stall_limit) options.stall_limit = *settings.stall_limit;
  return http::HttpClient::build(std::move(options));
}

// Removes a file this call made; a failure to remove it changes nothing the
// caller could act on (the path is reported by the failure that led here).
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Downloads to the raw file, puts the result at the destination and returns the hash of what lies
// there. An early return can leave either file behind; download_remote_version does the cleaning
// up.
std::expected<std::string, TwoWayError> fetch_and_place(const TwoWayClient& client, std::string_view root_id,
                                                        std::string_view area, const SyncEntry& entry,
                                                        const std::filesystem::path& destination,
                                                        const std::filesystem::path& raw,
                                                        std::optional<tervox_file::MasterKeyView> master_key) {
  const bool encrypted = area == "encrypted";
  // Checked first, so without a key nothing is requested and no file is touched.
  if (encrypted && !master_key) return std::unexpected(TwoWayError::refused(std::string(kOpenVaultText)));
  const std::string path =
      client.shared_root
          ? TERVOX_TRY(expand("/api/v1/drive/shared-sync/{}/files/{}/download", {*client.shared_root, entry.file_id}))
          : TERVOX_TRY(expand("/api/v1/drive/sync-files/{}/download", {entry.file_id}));
  const auto request = two_way_request(client, "GET", path)
                           .query("root_id", std::string(root_id))
                           .query("area", std::string(area))
                           .query("revision", std::to_string(entry.revision));
  // A raw file left by a crash would be refused as an existing destination.
  std::error_code ec;
  // A raw file that does not exist is no error for this call: it returns false and leaves ec
  // clear.
  std::filesystem::remove(raw, ec);
  if (ec) return std::unexpected(TwoWayError::from_io(IoError::from_errno(ec.value())));
  // For an encrypted area the entry's size and hash describe the plaintext, so they cannot be held
  // against the downloaded bytes. They are left out here and checked after decryption.
  auto fetched = encrypted ? verified_download::download_blob_to_file(request, raw, std::nullopt, std::nullopt,
                                                                       verified_download::StopSource::retry_observer())
                           : verified_download::download_blob_to_file(request, raw, entry.size, entry.hash,
                                                                       verified_download::StopSource::retry_observer());
  if (!fetched) return std::unexpected(TwoWayError::from_io(fetched.error()));
  if (encrypted) {
    auto plain = tervox_file::decrypt_file(raw, destination, *master_key, entry.hash);
    if (!plain) return std::unexpected(TwoWayError(TwoWayErrorKind::Io, plain.error().text()));
  } else if (auto moved = platform::rename_replace_durable(raw, destination); !moved) {
    return std::unexpected(TwoWayError::from_io(moved.error()));
  }
  // Both branches meet here, and the file is judged by its bytes at the destination and not by
  // what an earlier step reported.
  auto hash = tervox_file::sha256_file(destination);
  if (!hash) return std::unexpected(TwoWayError::from_io(hash.error()));
  const auto size = std::filesystem::file_size(destination, ec);
  if (ec) return std::unexpected(TwoWayError::from_io(IoError::from_errno(ec.value())));
  // An entry without a hash is checked by size alone. With an entry size of 10, a file of 12 bytes
  // is refused and the caller then deletes it.
  if (size != entry.size || (entry.hash && *entry.hash != *hash)) {
    return std::unexpected(TwoWayError::refused(std::string(kVersionMismatchText)));
  }
  return std::move(*hash);
}

}  // namespace

// Returns the hash of the finished file. On any failure the destination is removed, even if a file
// was there before the call, so pass a path whose old contents nobody needs.
std::expected<std::string, TwoWayError> download_remote_version(const TwoWayClient& client, std::string_view root_id,
                                                                std::string_view area, const SyncEntry& entry,
                                                                const std::filesystem::path& destination,
                                                                std::optional<tervox_file::MasterKeyView> master_key) {
  // Placed next to the destination so that the final rename stays within one folder.
  const std::filesystem::path raw = tervox_file::staging_sibling(destination, "raw");
  auto result = fetch_and_place(client, root_id, area, entry, destination, raw, master_key);
  // The receipt vouches only for the raw file, which goes too.
  remove_quietly(raw);
  remove_quietly(verified_download::side_files(raw).receipt);
  if (!result) remove_quietly(destination);
  return result;
}

std::expected<TwoWayClient, TwoWayError> new_two_way_client(std::string_view base_url, std::string_view session,
                                                            const transport::ClientSettings& settings) {
  // Built only to learn whether these arguments give a working client. The object is dropped at
  // once, and its error ends the call before the HTTP client is made.
  if (auto api = transport::new_api_client(base_url, session, settings); !api) {
    return std::unexpected(TwoWayError(TwoWayErrorKind::Service, api.error().text()));
  }
  auto http = build_http(settings);
  if (!http) return std::unexpected(TwoWayError(TwoWayErrorKind::Service, http.error().text()));
  // The shared root starts empty, so the client uses the caller's own drive until bind_root says
  // otherwise.
  return TwoWayClient{std::string(transport::trim_base_url(base_url)), std::string(session), std::nullopt,
                      std::move(*http), settings};
}

// The lock is held while the client is built, so callers arriving together wait and share one
// client. The arguments matter only until a build succeeds; later calls get the stored client
// whatever they pass. A failed build leaves the cache empty and the next call tries again. The
// returned pointer leads into the cache and must not outlive it.
std::expected<const transport::StorageClient*, transport::StorageError> StorageClientCache::get(
    std::string_view base_url, std::string_view session, const transport::ClientSettings& settings) {
  const std::scoped_lock held(lock_);
  if (!client_) client_.emplace(TERVOX_TRY(transport::new_storage_client(base_url, session, settings)));
  return &*client_;
}

// The prefix followed by "r1" makes the shared root "r1". Any other id clears it, so a client can
// be bound again to a root of the other kind.
void bind_root(TwoWayClient& client, std::string_view root_id) {
  if (root_id.starts_with(kSharedRootPrefix)) {
    client.shared_root = std::string(root_id.substr(kSharedRootPrefix.size()));
  } else {
    client.shared_root.reset();
  }
}

// The path is appended to the base address as it is, so it must begin with a slash and already be
// expanded.
http::HttpRequest two_way_request(const TwoWayClient& client, std::string_view method, std::string_view path) {
  return client.http.request(std::string(method), client.base_url + std::string(path))
      .header("Cookie", account_session::cookie_header(client.session));
}

// Gives the path for the caller's own drive. For a shared root, remote_file_op rewrites it when
// the operation is sent.
std::expected<std::string, TwoWayError> move_path(std::string_view file_id) {
  return expand("/api/v1/drive/sync-files/{}/move", {file_id});
}

std::expected<std::string, TwoWayError> tombstone_path(std::string_view file_id) {
  return expand("/api/v1/drive/files/{}/tombstone", {file_id});
}

std::expected<ServerState, TwoWayError> fetch_remote_state(const TwoWayClient& client, std::string_view root_id,
                                                           std::string_view area) {
  // With a shared root bound, the id in the path comes from the client and root_id is not used.
  const std::string path = client.shared_root ? TERVOX_TRY(expand("/api/v1/drive/shared-sync/{}/state", {*client.shared_root}))
                                              : TERVOX_TRY(expand("/api/v1/drive/sync-state/{}", {root_id}));
  auto request = two_way_request(client, "GET", path).query("area", std::string(area));
  auto state = retry::request_json_with_retry(std::move(request), read_server_state);
  if (!state) return std::unexpected(service_error(state.error()));
  return std::move(*state);
}

// Accepts the own-drive paths that move_path and tombstone_path make and redirects them when a
// shared root is bound. With shared root "r1", "/api/v1/drive/sync-files/f9/move" becomes
// "/api/v1/drive/shared-sync/r1/files/f9/move".
std::expected<nlohmann::json, TwoWayError> remote_file_op(const TwoWayClient& client, std::string_view path,
                                                          const nlohmann::ordered_json& body) {
  std::string target(path);
  // A path that already names the shared route is sent unchanged; otherwise it would be prefixed
  // twice.
  if (client.shared_root && target.find("/shared-sync/") == std::string::npos) {
    std::string_view file_part = path;
    if (file_part.starts_with(kSyncFilesPrefix)) {
      file_part.remove_prefix(kSyncFilesPrefix.size());
    } else if (file_part.starts_with(kFilesPrefix)) {
      file_part.remove_prefix(kFilesPrefix.size());
    }
    // The rest of the path is appended after the expansion and not passed in as an id, because it
    // holds a slash and its file id has been expanded once already.
    target = TERVOX_TRY(expand("/api/v1/drive/shared-sync/{}/files/", {*client.shared_root})) + std::string(file_part);
  }
  std::string text;
  // dump reports bad text by throwing, while callers of this function expect errors as values.
  try {
    text = body.dump();
  } catch (const nlohmann::json::exception& e) {  // text that is not valid UTF-8
    return std::unexpected(TwoWayError::refused(e.what()));
  }
  return send_two_way_json(two_way_request(client, "POST", target).json_body(std::move(text)));
}

// Sends a prepared request and accepts any valid JSON as the reply, leaving its shape for the
// caller to check.
std::expected<nlohmann::json, TwoWayError> send_two_way_json(http::HttpRequest request) {
  auto reply = retry::request_json_with_retry(
      std::move(request), [](std::string_view body) -> std::expected<nlohmann::json, std::string> {
        // With exceptions switched off, a parse failure comes back as a discarded value. An empty
        // body ends up there too, so it counts as an error.
        auto value = nlohmann::json::parse(body, nullptr, false);
        if (value.is_discarded()) return std::unexpected(std::string("reply body is not JSON"));
        return value;
      });
  if (!reply) return std::unexpected(service_error(reply.error()));
  return std::move(*reply);
}

}  // namespace tervox::two_way
