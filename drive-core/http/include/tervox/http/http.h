#pragma once
// The blocking HTTP/1.1 client of the service clients, on libcurl.
//
//   auto client = TERVOX_TRY(HttpClient::build({.connect_timeout = 15s, .timeout = 90s,
//                                               .user_agent = "Tervox-Sync/0.7.4"}));
//   auto reply = TERVOX_TRY(client.request("GET", url).query("area", "plain").send());
//   reply.status();                          // the head is there before any body byte is read
//   auto n = reply.read(buffer, stop_check); // then the body, piece by piece
//
// Time limits of every request:
//   - connect: the TCP and TLS set-up (`connect_timeout`);
//   - reply head: the wait for the reply head once the request body (if any)
//     has been handed over, counted from the start of the send or from the
//     last body byte (`timeout`, the client's whole-request time-out);
//   - stall: while a request or reply body is moving, no byte in either
//     direction for `stall_limit`. A body that keeps making progress is not
//     cut by this limit, however long it takes;
//   - whole exchange (only when `total_limit` is set): from the start of the
//     send to the last reply-body byte, head and bodies together.
// Time that a caller's stop check spends blocked (a paused queue) counts
// against none of them. Every limit fails as a time-out (`is_timeout`).
//
// Fixed behaviour of every client: HTTP/1.1 only (ALPN offers "http/1.1"),
// redirects not followed unless the client asks for it (`max_redirects`;
// otherwise a 3xx reply reaches the caller) and never from https to http, certificates
// always verified (against the system roots plus an optional extra authority),
// no automatic compression, no cookie store, no "Expect: 100-continue" and no
// implicit form content type. Requests that set no Accept header carry
// "Accept: */*".
//
// Threading: an `HttpClient` is immutable and may be used from any number of
// threads at once. A request and its reply belong to one thread at a time;
// each sent request owns its own curl handles, which are never shared.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tervox/foundation/stop_check.h"
#include "tervox/platform/io_error.h"
#include "tervox/url/url.h"

namespace tervox::http {

// The text of the I/O error that a user's stop produces in a transfer.
inline constexpr std::string_view kStoppedByUserText = "Операция остановлена пользователем";
// The descriptions of a body that broke off, stalled or could not be
// decoded (see `HttpError::text`).
inline constexpr std::string_view kBodyFailureText = "передача данных с сервером прервана";
inline constexpr std::string_view kBodyStalledText = "передача данных остановилась: сервер не отвечает";
inline constexpr std::string_view kDecodeFailureText = "ответ сервера не удалось распаковать";
// A reply that did not come, or did not end, within the request's time-out or
// the bound on the whole exchange.
inline constexpr std::string_view kNoTimelyReplyText = "сервер не ответил вовремя";
// A request that broke off after it reached the server.
inline constexpr std::string_view kConnectionBrokenText = "связь с сервером прервана";

enum class HttpErrorKind {
  Builder,   // the request or the client cannot be formed
  Request,   // sending failed: connection, name resolution, TLS, time-out
  Redirect,  // a redirect could not be followed (too many in a row, or off the schemes the chain may use)
  Status,    // a reply status of 400 to 599, made by `HttpResponse::error_for_status`
  Body,      // a request or reply body failed while transferring
  Decode,    // the reply body could not be decoded
  Upgrade,   // the connection could not be upgraded
};

class HttpError {
 public:
  HttpError(HttpErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  static HttpError status_error(std::uint16_t status, std::string url);
  // A send that the caller's stop check ended before the reply head came.
  static HttpError stopped_by_user(std::string url);

  HttpErrorKind kind() const { return kind_; }
  // The reply status, for kind Status.
  std::optional<std::uint16_t> status() const { return status_; }
  bool is_timeout() const { return timeout_; }
  // The time-out was the bound on the whole exchange (`total_limit`).
  bool is_past_total_limit() const { return total_limit_; }
  bool is_connect() const { return connect_; }
  // The caller's stop ended the send (kind Request); never worth a retry.
  bool is_stopped() const { return stopped_; }
  // What failed, in the library's or the client's words, with the URL
  // apart (`url()`): for logs and tests, never for a user.
  const std::string& detail() const { return detail_; }
  const std::optional<std::string>& url() const { return url_; }
  // The client's one-line description for a user: what the failure means
  // ("не удалось подключиться к серверу", "доступ запрещён (HTTP 403)"),
  // never the URL or the library's own text. A request body whose source
  // failed is described with that source's text.
  std::string text() const;

  HttpError& with_url(std::string url) {
    url_ = std::move(url);
    return *this;
  }
  HttpError& timed_out(bool value = true) {
    timeout_ = value;
    return *this;
  }
  HttpError& past_total_limit(bool value = true) {
    total_limit_ = value;
    return *this;
  }
  HttpError& connect_failure(bool value = true) {
    connect_ = value;
    return *this;
  }
  // The detail is a text of ours (a request body's source), fit for a user.
  HttpError& own_detail() {
    own_detail_ = true;
    return *this;
  }

 private:
  HttpErrorKind kind_;
  std::string detail_;
  std::optional<std::string> url_;
  std::optional<std::uint16_t> status_;
  bool timeout_ = false;
  bool total_limit_ = false;
  bool connect_ = false;
  bool stopped_ = false;
  bool own_detail_ = false;
};

std::string_view http_error_kind_name(HttpErrorKind kind);

// A body transfer that moves no byte for this long has stalled and is cut: long
// enough for a busy service or a congested link to catch up, short enough
// that a dead connection does not hold a worker for the reply-head time-out.
inline constexpr std::chrono::milliseconds kStallLimit{std::chrono::minutes(1)};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // The wait for the reply head (see the time limits above); the body
  // transfers are bounded by `stall_limit` instead.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds stall_limit = kStallLimit;
  // The bound on the whole exchange (see the time limits above); unset:
  // none beyond the reply-head and stall limits.
  std::optional<std::chrono::milliseconds> total_limit = std::nullopt;
  std::string user_agent;
  // Recorded for the clients that ask for it explicitly; every client speaks
  // HTTP/1.1 only either way.
  bool http1_only = false;
  // PEM file of an extra trusted certificate authority. Unset: the setting
  // TERVOX_CA_FILE (environment), when present and not empty.
  std::optional<std::string> extra_ca_file;
  // 0: redirects are not followed and a 3xx reply reaches the caller. Above
  // 0: a 3xx reply with a Location header is followed (to http or https
  // only, and from a request sent over https to https only), at most this
  // many in a row; one more, or one that would leave https, fails the send
  // with kind Redirect. Only the reply that ends the chain reaches the caller, and its
  // `url()` is where the chain ended.
  int max_redirects = 0;
};

// Supplies a request body piece by piece: fills the buffer and answers the
// number of bytes written, 0 at the end. A body given this way can be sent
// only once, so its request cannot be copied.
using BodySource = std::function<std::expected<std::size_t, IoError>(std::span<char>)>;

class HttpResponse;
struct ClientCore;

class HttpRequest {
 public:
  HttpRequest(HttpRequest&&) noexcept;
  HttpRequest& operator=(HttpRequest&&) noexcept;
  ~HttpRequest();

  const std::string& method() const { return method_; }
  const std::string& url_text() const { return url_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // The first value of a header, compared without regard to case.
  std::optional<std::string_view> header_value(std::string_view name) const;

  // Adds a header. A name that is no HTTP token, or a value holding CR, LF or
  // NUL, makes the later send fail with a builder error before anything is
  // sent.
  HttpRequest& header(std::string name, std::string value) &;
  HttpRequest&& header(std::string name, std::string value) && {
    return std::move(header(std::move(name), std::move(value)));
  }
  // Appends form-encoded query pairs to the URL, in order.
  HttpRequest& query(std::string name, std::string value) &;
  HttpRequest&& query(std::string name, std::string value) && {
    return std::move(query(std::move(name), std::move(value)));
  }
  // A compact JSON text as body, with Content-Type application/json.
  HttpRequest& json_body(std::string json) &;
  HttpRequest&& json_body(std::string json) && { return std::move(json_body(std::move(json))); }
  // Bytes as body, sent unchanged; the caller sets the content type.
  HttpRequest& body(std::string bytes) &;
  HttpRequest&& body(std::string bytes) && { return std::move(body(std::move(bytes))); }
  // A body read once from `source`; `length` is announced when known,
  // otherwise the body goes chunked.
  HttpRequest& body_stream(BodySource source, std::optional<std::uint64_t> length) &;
  HttpRequest&& body_stream(BodySource source, std::optional<std::uint64_t> length) && {
    return std::move(body_stream(std::move(source), length));
  }
  // Makes the later send fail with `error` (a builder error) without sending.
  HttpRequest& fail_build(HttpError error) &;
  HttpRequest&& fail_build(HttpError error) && { return std::move(fail_build(std::move(error))); }

  // A copy for another attempt; none when the body can be read only once.
  std::optional<HttpRequest> try_clone() const;

  // The URL as `send` would request it (query pairs appended), or the builder
  // error that `send` would fail with. Sends nothing.
  [[nodiscard]] std::expected<std::string, HttpError> built_url() const;

  // Sends the request and waits for the reply head. While it waits, `stop` is
  // asked at least every 100 ms; a stop fails with `HttpError::stopped_by_user`
  // (kind Request, `is_stopped`). A request whose repeat could change the
  // service a second time (POST, PATCH) goes out once: when its connection
  // closes before any byte of a reply, the send fails (kind Request) and
  // whether to send it again is the caller's decision, since the service may
  // have applied it. Other methods are sent again on a fresh connection then.
  [[nodiscard]] std::expected<HttpResponse, HttpError> send(const StopCheck& stop = {}) &&;

 private:
  friend class HttpClient;
  HttpRequest(std::shared_ptr<const ClientCore> client, std::string method, std::string url);
  std::expected<url::Url, HttpError> parsed_url() const;

  std::shared_ptr<const ClientCore> client_;
  std::string method_;
  std::string url_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<std::pair<std::string, std::string>> query_;
  std::shared_ptr<const std::string> body_;
  std::shared_ptr<BodySource> stream_;
  std::optional<std::uint64_t> stream_length_;
  std::optional<HttpError> build_error_;
};

struct Transfer;

// A reply whose head has arrived; the body is read with `read`. Dropping the
// reply closes its connection.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const;
  // Every header in arrival order, names as the server wrote them.
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  // The first value of a header, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  std::vector<std::string_view> header_values(std::string_view name) const;
  // The URL that the reply answers: the request URL, or where the redirects
  // that the client followed ended.
  const url::Url& url() const;

  // Reads up to `out.size()` (not 0) body bytes; 0 at the end of the body. While no
  // byte is there it waits in steps of at most 100 ms and asks `stop` between
  // them: a stop fails with an I/O error of kind Interrupted and the text
  // `kStoppedByUserText`. A failed transfer fails with an I/O error (kind
  // TimedOut for a stall, else Other) that carries the `HttpError` of kind
  // Body or Decode; the failure repeats on later reads.
  [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<char> out, const StopCheck& stop = {});
  // Reads the rest of the body without a stop check.
  [[nodiscard]] std::expected<std::string, IoError> read_to_end();

  // For a status of 400 to 599: the HTTP client failure of kind Status.
  std::optional<HttpError> error_for_status() const;

 private:
  friend class HttpRequest;
  explicit HttpResponse(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

class HttpClient {
 public:
  [[nodiscard]] static std::expected<HttpClient, HttpError> build(HttpClientOptions options);

  // An unsent request; nothing is checked or sent until `send`.
  HttpRequest request(std::string method, std::string url) const;
  const HttpClientOptions& options() const;

 private:
  explicit HttpClient(std::shared_ptr<const ClientCore> core) : core_(std::move(core)) {}
  std::shared_ptr<const ClientCore> core_;
};

}  // namespace tervox::http
