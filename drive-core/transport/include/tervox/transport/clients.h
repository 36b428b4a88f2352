#pragma once
// The four service clients, each bound to one base URL with fixed HTTP
// settings, and the request builders that put the session cookie on every
// request.
//
// | client        | connect | whole request | user agent          |
// |---------------|---------|---------------|---------------------|
// | ApiClient     | 15 s    | 90 s          | "Tervox-Sync/0.7.4" |
// | StorageClient | 10 s    | 300 s         | "Tervox-Sync/0.7.4" |
// | AuthClient    | 15 s    | 90 s          | "TERVOX-Drive/1.0"  |
// | DriveClient   | 15 s    | 90 s          | "Tervox-Sync/0.7.4" |
//
// The whole-request time-out bounds the wait for the reply head; a request or
// reply body is bounded by the stall limit instead (http.h), so a long
// transfer that keeps moving is never cut. Each client's settings are
// readable through `http().options()`.
//
// All speak HTTP/1.1 and never follow redirects. A client is immutable once
// built; it may be shared between threads.
//
// Base URLs: every trailing "/" is removed and the rest is kept as given
// (letter case and port included). It must be an origin: scheme https, or http
// with a loopback host; no user name or password; path "/" only; no query or
// fragment, not even an empty one. The drive-API client counts only
// "localhost", "127.0.0.1" and "[::1]" as loopback; the others also any
// 127.x.x.x address.

#include <chrono>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tervox/account_session/auth_error.h"
#include "tervox/http/http.h"
#include "tervox/transport/errors.h"

namespace tervox::transport {
class CooldownGate;
class InFlightCounter;
}  // namespace tervox::transport

namespace tervox::transport {

inline constexpr std::string_view kSyncUserAgent = "Tervox-Sync/0.7.4";
inline constexpr std::string_view kAuthUserAgent = "TERVOX-Drive/1.0";

// Settings of a client beyond its fixed ones.
struct ClientSettings {
  // PEM file of an extra trusted certificate authority; unset: the setting
  // TERVOX_CA_FILE.
  std::optional<std::string> extra_ca_file;
  // How long a body transfer may move no byte before it is cut; unset: the
  // HTTP layer's `kStallLimit`. Tests shorten it.
  std::optional<std::chrono::milliseconds> stall_limit;
};

// Where the application's clients send their requests: the service's base
// URL, the same for every client of the application, and their settings.
struct ServiceEndpoint {
  std::string base_url;
  ClientSettings client_settings;
};

class ApiClient {
 public:
  const std::string& base_url() const { return base_url_; }
  const std::string& session() const { return session_; }
  const http::HttpClient& http() const { return http_; }

 private:
  friend std::expected<ApiClient, ApiError> new_api_client(std::string_view, std::string_view, const ClientSettings&);
  ApiClient(std::string base_url, std::string session, http::HttpClient http)
      : base_url_(std::move(base_url)), session_(std::move(session)), http_(std::move(http)) {}
  std::string base_url_;
  std::string session_;
  http::HttpClient http_;
};

class StorageClient {
 public:
  const std::string& base_url() const { return base_url_; }
  const std::string& session() const { return session_; }
  const http::HttpClient& http() const { return http_; }
  // The pacing shared with every storage client of the same base URL and
  // session (the cool-down) or base URL (the in-flight limit); see
  // storage_pacing.h.
  CooldownGate& cooldown() const { return *cooldown_; }
  InFlightCounter& limiter() const { return *limiter_; }

 private:
  friend std::expected<StorageClient, StorageError> new_storage_client(std::string_view, std::string_view,
                                                                       const ClientSettings&);
  StorageClient(std::string base_url, std::string session, http::HttpClient http, std::shared_ptr<CooldownGate> cooldown,
                std::shared_ptr<InFlightCounter> limiter)
      : base_url_(std::move(base_url)),
        session_(std::move(session)),
        http_(std::move(http)),
        cooldown_(std::move(cooldown)),
        limiter_(std::move(limiter)) {}
  std::string base_url_;
  std::string session_;
  http::HttpClient http_;
  std::shared_ptr<CooldownGate> cooldown_;
  std::shared_ptr<InFlightCounter> limiter_;
};

// The account client: no session; account requests pass their cookies themselves.
class AuthClient {
 public:
  const std::string& base_url() const { return base_url_; }
  const http::HttpClient& http() const { return http_; }

 private:
  friend std::expected<AuthClient, account_session::AuthError> new_auth_client(std::string_view, const ClientSettings&);
  AuthClient(std::string base_url, http::HttpClient http) : base_url_(std::move(base_url)), http_(std::move(http)) {}
  std::string base_url_;
  http::HttpClient http_;
};

class DriveClient {
 public:
  const std::string& base_url() const { return base_url_; }
  const std::string& session() const { return session_; }
  const http::HttpClient& http() const { return http_; }

 private:
  friend std::expected<DriveClient, DriveApiError> new_drive_client(std::string_view, std::string_view,
                                                                    const ClientSettings&);
  DriveClient(std::string base_url, std::string session, http::HttpClient http)
      : base_url_(std::move(base_url)), session_(std::move(session)), http_(std::move(http)) {}
  std::string base_url_;
  std::string session_;
  http::HttpClient http_;
};

[[nodiscard]] std::expected<ApiClient, ApiError> new_api_client(std::string_view base_url, std::string_view session,
                                                                const ClientSettings& settings = {});
[[nodiscard]] std::expected<StorageClient, StorageError> new_storage_client(std::string_view base_url,
                                                                            std::string_view session,
                                                                            const ClientSettings& settings = {});
[[nodiscard]] std::expected<AuthClient, account_session::AuthError> new_auth_client(
    std::string_view base_url, const ClientSettings& settings = {});
[[nodiscard]] std::expected<DriveClient, DriveApiError> new_drive_client(std::string_view base_url,
                                                                         std::string_view session,
                                                                         const ClientSettings& settings = {});

// `text` without its trailing "/" characters.
std::string_view trim_base_url(std::string_view text);
// The origin rule of the storage, account and backup clients (any 127.x.x.x
// counts as loopback), on an already trimmed text.
bool is_allowed_base_url(std::string_view text);
// The stricter origin rule of the drive-API client.
bool is_allowed_api_base_url(std::string_view text);

// Request builders: URL = base URL followed directly by `path` (which starts
// with "/"), header Cookie from the session; the storage and drive builders
// also set Accept "application/json". Nothing is sent or checked here: a bad
// URL or Cookie value fails the later send with a builder error.
http::HttpRequest api_request(const ApiClient& client, std::string_view method, std::string_view path);
http::HttpRequest storage_request(const StorageClient& client, std::string_view method, std::string_view path);
http::HttpRequest drive_request(const DriveClient& client, std::string_view method, std::string_view path);

// The same with identifiers put into the path: each "{}" of `path_template`
// is replaced, in order, by the next of `ids` percent-encoded as one path
// segment. An identifier that cannot be one segment ("", "." or ".."), or a
// count that does not match, makes the send fail with a builder error before
// anything is sent.
http::HttpRequest api_request(const ApiClient& client, std::string_view method, std::string_view path_template,
                        std::initializer_list<std::string_view> ids);
http::HttpRequest storage_request(const StorageClient& client, std::string_view method, std::string_view path_template,
                            std::initializer_list<std::string_view> ids);
http::HttpRequest drive_request(const DriveClient& client, std::string_view method, std::string_view path_template,
                          std::initializer_list<std::string_view> ids);

// `path_template` with each "{}" replaced by the next identifier encoded as one
// path segment; a builder error when one cannot be or the count differs.
[[nodiscard]] std::expected<std::string, http::HttpError> expand_path(std::string_view path_template,
                                                                std::initializer_list<std::string_view> ids);

// 16 random bytes as 32 lower-case hexadecimal characters.
std::string new_device_public_id();

}  // namespace tervox::transport
