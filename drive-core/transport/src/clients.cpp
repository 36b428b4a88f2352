/*
 * Builds the API, storage, auth and drive clients and the requests they send. Each factory trims
 * the base URL, checks it against an origin rule and only then builds an HTTP client with its own
 * time limits. Request functions join the stored base URL with a path and add the session cookie.
 * Their overloads with ids fill "{}" placeholders first, and a failure there is recorded on the
 * returned request, because they have no error result of their own.
 */
#include "tervox/transport/clients.h"

#include <array>
#include <chrono>

#include "tervox/account_session/session.h"
#include "tervox/foundation/ids.h"
#include "tervox/platform/random.h"
#include "tervox/transport/storage_pacing.h"
#include "tervox/url/url.h"

namespace tervox::transport {
namespace {

using namespace std::chrono_literals;

// Selects which hosts may be reached over plain http; for https the rule is not consulted.
enum class Loopback {
  Strict,      // "localhost", "127.0.0.1" and "[::1]" only
  AnyIpv4127,  // also every address 127.x.x.x
};

// Expects the host as the URL parser writes it, with an IPv6 address in brackets. The strict rule
// compares text only, while the wider one parses the address.
bool is_loopback_host(const std::string& host, Loopback rule) {
  if (host == "localhost") return true;
  if (rule == Loopback::Strict) return host == "127.0.0.1" || host == "[::1]";
  // Only the copy loses its brackets; the original host still decides below whether this is IPv6.
  std::string_view bare = host;
  while (bare.starts_with('[')) bare.remove_prefix(1);
  while (bare.ends_with(']')) bare.remove_suffix(1);
  if (host.starts_with('[')) {
    const auto pieces = url::parse_ipv6(bare);
    // Comparing all eight 16-bit groups accepts ::1 alone, so an IPv4 address mapped into IPv6 is
    // not loopback here.
    return pieces && *pieces == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  }
  // The parser writes IPv4 hosts in dotted decimal; a domain never parses here
  // because it does not end in a number.
  const bool dotted = !bare.empty() && bare.find_first_not_of("0123456789.") == std::string_view::npos;
  const auto address = dotted ? url::parse_ipv4(bare) : std::nullopt;
  return address && (*address >> 24) == 127;
}

// Accepts a bare origin only. Request paths are appended to the base as plain text, so a query or
// fragment in the base would swallow them. A base with a path such as /app is refused too.
bool is_allowed_origin(std::string_view text, Loopback rule) {
  auto parsed = url::parse(text);
  if (!parsed || parsed->host.empty()) return false;
  if (parsed->scheme != "https" && !(parsed->scheme == "http" && is_loopback_host(parsed->host, rule))) return false;
  if (!parsed->username.empty() || !parsed->password.empty()) return false;
  // Callers pass text without trailing slashes, but the parser writes the empty path of an http or
  // https URL as "/".
  return parsed->path == "/" && !parsed->query && !parsed->fragment;
}

// The constants below fill these fields by position, so swapping connect and whole would exchange
// 15 s and 90 s without a compile error.
struct ClientTimes {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds whole;
  std::string_view user_agent;
  bool http1_only;
};
constexpr ClientTimes kApiTimes{15s, 90s, kSyncUserAgent, true};
constexpr ClientTimes kStorageTimes{10s, 300s, kSyncUserAgent, true};
constexpr ClientTimes kAuthTimes{15s, 90s, kAuthUserAgent, false};
constexpr ClientTimes kDriveTimes{15s, 90s, kSyncUserAgent, false};

std::expected<http::HttpClient, http::HttpError> build_http(const ClientTimes& times, const ClientSettings& settings) {
  http::HttpClientOptions options;
  options.connect_timeout = times.connect;
  options.timeout = times.whole;
  options.user_agent = std::string(times.user_agent);
  options.http1_only = times.http1_only;
  options.extra_ca_file = settings.extra_ca_file;
  // Without a setting, the default in HttpClientOptions stays in force.
  if (settings.stall_limit) options.stall_limit = *settings.stall_limit;
  return http::HttpClient::build(std::move(options));
}

// Joins base and path with nothing between them, so the base must have no trailing slash and the
// path must start with one.
http::HttpRequest session_request(const http::HttpClient& http, std::string_view base_url, std::string_view session,
                            std::string_view method, std::string_view path) {
  http::HttpRequest request = http.request(std::string(method), std::string(base_url) + std::string(path));
  request.header("Cookie", account_session::cookie_header(session));
  return request;
}

}  // namespace

// Returns a view into the argument, which must outlive it. Every trailing slash goes, so text made
// only of slashes becomes empty.
std::string_view trim_base_url(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

bool is_allowed_base_url(std::string_view text) { return is_allowed_origin(text, Loopback::AnyIpv4127); }
bool is_allowed_api_base_url(std::string_view text) { return is_allowed_origin(text, Loopback::Strict); }

std::expected<ApiClient, ApiError> new_api_client(std::string_view base_url, std::string_view session,
                                                  const ClientSettings& settings) {
  const auto trimmed = trim_base_url(base_url);
  // The check comes before build_http, so a refused URL never gets as far as an HTTP client.
  if (!is_allowed_api_base_url(trimmed)) return std::unexpected(ApiError(ApiError::InsecureBaseUrl{}));
  auto http = build_http(kApiTimes, settings);
  if (!http) return std::unexpected(ApiError(ApiError::Http{std::move(http.error())}));
  return ApiClient(std::string(trimmed), std::string(session), std::move(*http));
}

std::expected<StorageClient, StorageError> new_storage_client(std::string_view base_url, std::string_view session,
                                                              const ClientSettings& settings) {
  const auto trimmed = trim_base_url(base_url);
  if (!is_allowed_base_url(trimmed)) return std::unexpected(StorageError(StorageError::InsecureBaseUrl{}));
  // Both calls receive the trimmed URL, so a trailing slash in the setting makes no difference to
  // them. The cooldown also depends on the session, the limiter only on the endpoint.
  auto cooldown = session_cooldown(trimmed, session);
  auto limiter = endpoint_limiter(trimmed);
  auto http = build_http(kStorageTimes, settings);
  if (!http) return std::unexpected(StorageError(StorageError::Http{std::move(http.error())}));
  return StorageClient(std::string(trimmed), std::string(session), std::move(*http), std::move(cooldown),
                       std::move(limiter));
}

// Takes no session, unlike the other three factories, and its requests are not built in this group
// of functions.
std::expected<AuthClient, account_session::AuthError> new_auth_client(std::string_view base_url,
                                                                      const ClientSettings& settings) {
  const auto trimmed = trim_base_url(base_url);
  if (!is_allowed_base_url(trimmed))
    return std::unexpected(account_session::AuthError(account_session::AuthError::InsecureBaseUrl{}));
  auto http = build_http(kAuthTimes, settings);
  if (!http)
    return std::unexpected(account_session::AuthError(account_session::AuthError::Http{std::move(http.error())}));
  return AuthClient(std::string(trimmed), std::move(*http));
}

std::expected<DriveClient, DriveApiError> new_drive_client(std::string_view base_url, std::string_view session,
                                                           const ClientSettings& settings) {
  const auto trimmed = trim_base_url(base_url);
  if (!is_allowed_base_url(trimmed)) return std::unexpected(DriveApiError(DriveApiError::InsecureBaseUrl{}));
  auto http = build_http(kDriveTimes, settings);
  if (!http) return std::unexpected(DriveApiError(DriveApiError::Http{std::move(http.error())}));
  return DriveClient(std::string(trimmed), std::string(session), std::move(*http));
}

// Adds the cookie but no Accept header, which the storage and drive variants below do set.
http::HttpRequest api_request(const ApiClient& client, std::string_view method, std::string_view path) {
  return session_request(client.http(), client.base_url(), client.session(), method, path);
}

http::HttpRequest storage_request(const StorageClient& client, std::string_view method, std::string_view path) {
  http::HttpRequest request = session_request(client.http(), client.base_url(), client.session(), method, path);
  request.header("Accept", "application/json");
  return request;
}

http::HttpRequest drive_request(const DriveClient& client, std::string_view method, std::string_view path) {
  http::HttpRequest request = session_request(client.http(), client.base_url(), client.session(), method, path);
  request.header("Accept", "application/json");
  return request;
}

// Copies the template and replaces each "{}" with the next encoded id. For "/files/{}/versions"
// and "f1", the placeholder is found at 7, "/files/" and "f1" are appended, and the search goes on
// from 9. The number of ids must match the placeholders exactly; too few or too many is a builder
// error.
std::expected<std::string, http::HttpError> expand_path(std::string_view path_template,
                                                  std::initializer_list<std::string_view> ids) {
  std::string path;
  auto next = ids.begin();
  std::size_t start = 0;
  while (true) {
    const auto at = path_template.find("{}", start);
    if (at == std::string_view::npos) break;
    if (next == ids.end()) return std::unexpected(http::HttpError(http::HttpErrorKind::Builder, "missing path identifier"));
    auto segment = url::encode_path_segment(*next++);
    if (!segment) return std::unexpected(http::HttpError(http::HttpErrorKind::Builder, segment.error().message));
    path.append(path_template.substr(start, at - start));
    path.append(*segment);
    // The search runs over the template and never over the output, so an id that itself contains
    // "{}" is not expanded.
    start = at + 2;
  }
  if (next != ids.end()) return std::unexpected(http::HttpError(http::HttpErrorKind::Builder, "too many path identifiers"));
  path.append(path_template.substr(start));
  return path;
}

namespace {

// The pointer type selects the three-argument overload of the function named by the caller, so the
// call cannot come back to the overload with ids.
template <class Client>
http::HttpRequest build_with_ids(http::HttpRequest (*build)(const Client&, std::string_view, std::string_view),
                           const Client& client, std::string_view method, std::string_view path_template,
                           std::initializer_list<std::string_view> ids) {
  auto path = expand_path(path_template, ids);
  if (path) return build(client, method, *path);
  // The unexpanded template serves only to obtain a request object that can carry the error.
  http::HttpRequest request = build(client, method, path_template);
  request.fail_build(std::move(path.error()));
  return request;
}

}  // namespace

http::HttpRequest api_request(const ApiClient& client, std::string_view method, std::string_view path_template,
                        std::initializer_list<std::string_view> ids) {
  return build_with_ids(&api_request, client, method, path_template, ids);
}

http::HttpRequest storage_request(const StorageClient& client, std::string_view method, std::string_view path_template,
                            std::initializer_list<std::string_view> ids) {
  return build_with_ids(&storage_request, client, method, path_template, ids);
}

http::HttpRequest drive_request(const DriveClient& client, std::string_view method, std::string_view path_template,
                          std::initializer_list<std::string_view> ids) {
  return build_with_ids(&drive_request, client, method, path_template, ids);
}

std::string new_device_public_id() {
  // Sixteen bytes give an id of 32 lowercase hex digits.
  std::array<unsigned char, 16> bytes{};
  platform::fill_random(bytes);
  return hex_lower(std::span<const unsigned char>(bytes));
}

}  // namespace tervox::transport
