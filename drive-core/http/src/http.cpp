#include "tervox/http/http.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tervox::http {

struct ClientCore {
  HttpClientOptions options;
  // The trusted authorities of every TLS context this client makes: the
  // system's roots and the extra authority. Loaded once per client, because
  // reading the system bundle for every connection costs more than the
  // handshake; OpenSSL locks the store internally, so contexts of several
  // threads share it.
  std::shared_ptr<X509_STORE> roots;
  // Connections, name lookups and TLS sessions are kept between the requests
  // of this client, from every thread that uses it; curl takes the lock of
  // each kind of shared data while it touches it.
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  ClientCore() = default;
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;
  // Runs after every transfer of the client is gone (each holds the core).
  ~ClientCore() {
    if (share != nullptr) curl_share_cleanup(share);
  }
};

namespace {

// Upper bound of one wait for socket activity, so that a stop is seen within
// about 100 ms while a body read waits for bytes.
constexpr int kPollStepMs = 100;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return l(x) == l(y);
         });
}

bool is_token(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

bool is_valid_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<std::string_view> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                            std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (ascii_iequal(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The system's trusted roots, read once per process from OpenSSL's default
// locations; every client's store refers to the same certificates.
const std::vector<std::shared_ptr<X509>>& system_roots() {
  static const std::vector<std::shared_ptr<X509>> roots = [] {
    std::vector<std::shared_ptr<X509>> out;
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    if (!store || X509_STORE_set_default_paths(store.get()) != 1) return out;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
      if (cert == nullptr || X509_up_ref(cert) != 1) continue;
      out.emplace_back(cert, &X509_free);
    }
    return out;
  }();
  return roots;
}

std::expected<std::shared_ptr<X509_STORE>, HttpError> load_roots(const std::optional<std::string>& extra_file) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), &X509_STORE_free);
  if (!store) return std::unexpected(HttpError(HttpErrorKind::Builder, "cannot make a certificate store"));
  for (const auto& cert : system_roots()) X509_STORE_add_cert(store.get(), cert.get());
  if (!extra_file) return store;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(extra_file->c_str(), "re"), &BIO_free);
  if (!bio) return std::unexpected(HttpError(HttpErrorKind::Builder, "cannot read CA file " + *extra_file));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    added += X509_STORE_add_cert(store.get(), cert) == 1 ? 1 : 0;
    X509_free(cert);
  }
  if (added == 0) {
    return std::unexpected(HttpError(HttpErrorKind::Builder, "no certificate in CA file " + *extra_file));
  }
  return store;
}

CURLcode use_client_roots(CURL*, void* ssl_ctx, void* user) {
  const auto* core = static_cast<const ClientCore*>(user);
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), core->roots.get());
  return CURLE_OK;
}

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ClientCore*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<ClientCore*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
}

bool make_share(ClientCore& core) {
  core.share = curl_share_init();
  if (core.share == nullptr) return false;
  return curl_share_setopt(core.share, CURLSHOPT_LOCKFUNC, &lock_share) == CURLSHE_OK &&
         curl_share_setopt(core.share, CURLSHOPT_UNLOCKFUNC, &unlock_share) == CURLSHE_OK &&
         curl_share_setopt(core.share, CURLSHOPT_USERDATA, &core) == CURLSHE_OK &&
         curl_share_setopt(core.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
         curl_share_setopt(core.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
         curl_share_setopt(core.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
}

// Sockets are made close-on-exec from the start, so that a process this one
// starts (the update installer) inherits no connection.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Methods whose repeat leaves the service as one request does.
bool is_idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" || method == "OPTIONS";
}

bool is_connect_code(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return true;
    default:
      return false;
  }
}

}  // namespace

// One request in flight: its own easy and multi handle, the header list, the
// body it sends and the reply bytes that arrived but were not read yet.
struct Transfer {
  // Keeps the client's shared connections alive while this transfer uses them.
  std::shared_ptr<const ClientCore> client;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};

  std::shared_ptr<const std::string> body;
  // How much of `body` curl has taken, when it reads the body through
  // `on_read_body`.
  std::size_t body_offset = 0;
  // Set when a resend of the request was refused (see `on_seek_body`).
  bool resend_refused = false;
  std::shared_ptr<BodySource> stream;
  std::optional<IoError> stream_error;
  url::Url url;

  // Reply head.
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool head_done = false;
  bool follow_redirects = false;

  // Reply body: bytes received and not yet read start at `pending_offset`.
  std::string pending;
  std::size_t pending_offset = 0;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::optional<IoError> body_error;

  // Time limits (see http.h). `head_clock` starts at the send and again
  // when the last request-body byte has gone; `last_progress` moves with
  // every byte either way. Time spent inside a caller's stop check moves
  // both forward.
  using Steady = std::chrono::steady_clock;
  std::chrono::milliseconds head_timeout{0};
  std::chrono::milliseconds stall_limit{0};
  std::optional<std::chrono::milliseconds> total_limit;
  // The start of the send, for `total_limit`.
  Steady::time_point started{};
  Steady::time_point head_clock{};
  Steady::time_point last_progress{};
  bool request_body_pending = false;
  curl_off_t uploaded = 0;
  curl_off_t downloaded = 0;
  // Set when one of our limits ended the transfer: what was exceeded.
  std::optional<std::string> limit_detail;
  // The limit that ended it was the bound on the whole exchange.
  bool past_total_limit = false;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(header_list);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new reply head (after an interim 1xx reply or a followed
      // redirect, the next one).
      t->headers.clear();
      t->status = 0;
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        unsigned value = 0;
        for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') break;
          value = value * 10 + static_cast<unsigned>(line[i] - '0');
        }
        t->status = static_cast<std::uint16_t>(value);
      }
    } else if (line == "\r\n" || line == "\n") {
      if (t->status >= 200 && !t->redirect_followed()) t->head_done = true;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
    }
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->pending_offset == t->pending.size()) {
      t->pending.clear();
      t->pending_offset = 0;
    }
    t->pending.append(data, n);
    return n;
  }

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    auto r = (*t->stream)(std::span<char>(buffer, size * count));
    if (!r) {
      t->stream_error = std::move(r.error());
      return CURL_READFUNC_ABORT;
    }
    if (*r == 0) t->request_body_done();
    return *r;
  }

  static std::size_t on_read_body(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = std::min(size * count, t->body->size() - t->body_offset);
    std::memcpy(buffer, t->body->data() + t->body_offset, n);
    t->body_offset += n;
    if (n == 0) t->request_body_done();
    return n;
  }

  // curl rewinds the body to send it again: after a reply that redirects
  // with the method kept, or, before any byte of a reply, when the reused
  // connection it went out on turns out closed. That second kind is refused:
  // the service may have applied the request before the connection went.
  static int on_seek_body(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (t->status == 0) {
      t->resend_refused = true;
      return CURL_SEEKFUNC_FAIL;
    }
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > t->body->size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    t->body_offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  // Progress of both directions, as curl counts it.
  static int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (dlnow != t->downloaded || ulnow != t->uploaded) {
      t->downloaded = dlnow;
      t->uploaded = ulnow;
      t->last_progress = Steady::now();
    }
    if (t->request_body_pending && ultotal > 0 && ulnow >= ultotal) t->request_body_done();
    return 0;
  }

  // Whether curl follows the reply whose head just ended: a 3xx with a
  // Location header, when the client follows redirects. Its body is not
  // handed over, and the next reply head takes its place.
  bool redirect_followed() const {
    return follow_redirects && status >= 300 && status <= 399 && find_header(headers, "Location").has_value();
  }

  // After followed redirects, the reply answers where they ended.
  void take_effective_url() {
    if (!follow_redirects) return;
    char* effective = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || effective == nullptr) return;
    if (auto parsed = url::parse(effective)) url = std::move(*parsed);
  }

  void request_body_done() {
    if (!request_body_pending) return;
    request_body_pending = false;
    head_clock = Steady::now();
  }

  // Ends the transfer as a time-out when one of the limits has passed.
  // Before the first request-body byte is out, the connection is still being
  // set up, which the connect time-out bounds.
  void check_limits(Steady::time_point now) {
    const bool head_wait = !head_done && !request_body_pending;
    const bool setting_up = !head_done && request_body_pending && uploaded == 0;
    if (head_wait) {
      if (now - head_clock > head_timeout) {
        limit_detail = "no reply head within " + std::to_string(head_timeout.count()) + " ms";
      }
    } else if (!setting_up && now - last_progress > stall_limit) {
      limit_detail = "the transfer stalled: no byte for " + std::to_string(stall_limit.count()) + " ms";
    }
    if (!limit_detail && total_limit && now - started > *total_limit) {
      limit_detail = "the request did not end within " + std::to_string(total_limit->count()) + " ms";
      past_total_limit = true;
    }
    if (limit_detail) {
      done = true;
      result = CURLE_OPERATION_TIMEDOUT;
    }
  }

  // Lets curl work until `ready()` holds, the transfer ends or `stop` answers
  // true (then answers false).
  template <class Ready>
  bool pump(Ready ready, const StopCheck& stop) {
    // A caller that did not read for a while has not stalled the transfer.
    last_progress = std::max(last_progress, Steady::now());
    // The stop is asked once the wait has lasted a poll step, and then after
    // every step, so a quick reply asks nothing.
    auto next_ask = Steady::now() + std::chrono::milliseconds(kPollStepMs);
    while (!ready() && !done) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (ready() || done) break;
      if (stop && Steady::now() >= next_ask) {
        const auto asked = Steady::now();
        if (stop()) return false;
        const auto blocked = Steady::now() - asked;
        head_clock += blocked;
        last_progress += blocked;
        started += blocked;
        next_ask = Steady::now() + std::chrono::milliseconds(kPollStepMs);
      }
      check_limits(Steady::now());
      if (done) break;
      // curl may want to be called again before its sockets show activity
      // (bytes already decrypted and buffered, a timer of its own).
      long wanted = -1;
      curl_multi_timeout(multi, &wanted);
      if (wanted == 0) continue;
      const int wait_ms = wanted > 0 && wanted < kPollStepMs ? static_cast<int>(wanted) : kPollStepMs;
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
    return true;
  }

  std::string describe(CURLcode code) const {
    std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    if (stream_error) detail = stream_error->text();
    if (limit_detail) detail = *limit_detail;
    if (resend_refused) detail = "the connection closed before any reply; the request is not sent again on its own";
    return detail;
  }

  // The failure of a transfer that ended with `code`.
  HttpError failure(CURLcode code) const {
    const std::string where = url.serialize();
    HttpErrorKind kind = head_done ? HttpErrorKind::Body : HttpErrorKind::Request;
    // A Location of a scheme the chain may not use fails as an unsupported
    // protocol too; only the reply that carried it tells it from a request
    // that could not be formed.
    if (code == CURLE_TOO_MANY_REDIRECTS || (code == CURLE_UNSUPPORTED_PROTOCOL && redirect_followed())) {
      kind = HttpErrorKind::Redirect;
    } else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL ||
               code == CURLE_BAD_FUNCTION_ARGUMENT) {
      kind = HttpErrorKind::Builder;
    } else if (code == CURLE_BAD_CONTENT_ENCODING) {
      kind = HttpErrorKind::Decode;
    } else if (code == CURLE_ABORTED_BY_CALLBACK && stream_error) {
      kind = HttpErrorKind::Body;
    }
    HttpError error(kind, describe(code));
    error.with_url(where);
    // A request body that our own source could not give is told in its
    // own words.
    if (kind == HttpErrorKind::Body && stream_error) error.own_detail();
    if (code == CURLE_OPERATION_TIMEDOUT) {
      error.timed_out();
      if (past_total_limit) error.past_total_limit();
      curl_off_t connected = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected == 0) error.connect_failure();
    } else if (is_connect_code(code)) {
      error.connect_failure();
    }
    return error;
  }
};

HttpError HttpError::stopped_by_user(std::string url) {
  HttpError e(HttpErrorKind::Request, std::string(kStoppedByUserText));
  e.url_ = std::move(url);
  e.stopped_ = true;
  return e;
}

HttpError HttpError::status_error(std::uint16_t status, std::string url) {
  HttpError e(HttpErrorKind::Status, {});
  e.status_ = status;
  e.url_ = std::move(url);
  return e;
}

namespace {

// What a reply status means to the person who asked.
std::string_view status_meaning(std::uint16_t code) {
  switch (code) {
    case 401:
      return "требуется войти снова";
    case 403:
      return "доступ запрещён";
    case 404:
      return "не найдено на сервере";
    case 408:
      return "сервер не дождался запроса";
    case 409:
      return "данные на сервере изменились";
    case 413:
      return "запрос слишком велик для сервера";
    case 429:
      return "сервер перегружен, повторите позже";
    case 502:
    case 503:
    case 504:
      return "сервер временно недоступен";
    default:
      return code >= 500 ? "ошибка на сервере" : "сервер отклонил запрос";
  }
}

}  // namespace

std::string HttpError::text() const {
  switch (kind_) {
    case HttpErrorKind::Builder:
      return "запрос не может быть отправлен";
    case HttpErrorKind::Request:
      if (stopped_) return std::string(kStoppedByUserText);
      if (timeout_) return connect_ ? "сервер не отвечает на подключение" : std::string(kNoTimelyReplyText);
      return connect_ ? "не удалось подключиться к серверу" : std::string(kConnectionBrokenText);
    case HttpErrorKind::Redirect:
      return "сервер перенаправил запрос по недопустимому адресу";
    case HttpErrorKind::Status: {
      const std::uint16_t code = status_.value_or(0);
      return std::string(status_meaning(code)) + " (HTTP " + std::to_string(code) + ")";
    }
    case HttpErrorKind::Body:
      if (own_detail_) return std::string(kBodyFailureText) + ": " + detail_;
      if (!timeout_) return std::string(kBodyFailureText);
      // A body still arriving when the whole exchange's bound passed did not stall.
      return std::string(total_limit_ ? kNoTimelyReplyText : kBodyStalledText);
    case HttpErrorKind::Decode:
      return std::string(kDecodeFailureText);
    case HttpErrorKind::Upgrade:
      return "соединение с сервером не установлено";
  }
  return std::string(kConnectionBrokenText);
}

std::string_view http_error_kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Builder:
      return "builder";
    case HttpErrorKind::Request:
      return "request";
    case HttpErrorKind::Redirect:
      return "redirect";
    case HttpErrorKind::Status:
      return "status";
    case HttpErrorKind::Body:
      return "body";
    case HttpErrorKind::Decode:
      return "decode";
    case HttpErrorKind::Upgrade:
      return "upgrade";
  }
  return "unknown";
}

// ---- HttpRequest ----

HttpRequest::HttpRequest(std::shared_ptr<const ClientCore> client, std::string method, std::string url)
    : client_(std::move(client)), method_(std::move(method)), url_(std::move(url)) {}
HttpRequest::HttpRequest(HttpRequest&&) noexcept = default;
HttpRequest& HttpRequest::operator=(HttpRequest&&) noexcept = default;
HttpRequest::~HttpRequest() = default;

std::optional<std::string_view> HttpRequest::header_value(std::string_view name) const {
  return find_header(headers_, name);
}

HttpRequest& HttpRequest::header(std::string name, std::string value) & {
  if (!build_error_) {
    if (!is_token(name)) {
      build_error_ = HttpError(HttpErrorKind::Builder, "invalid HTTP header name");
    } else if (!is_valid_header_value(value)) {
      build_error_ = HttpError(HttpErrorKind::Builder, "invalid HTTP header value for " + name);
    }
  }
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

HttpRequest& HttpRequest::query(std::string name, std::string value) & {
  query_.emplace_back(std::move(name), std::move(value));
  return *this;
}

HttpRequest& HttpRequest::json_body(std::string json) & {
  if (!header_value("Content-Type")) header("Content-Type", "application/json");
  return body(std::move(json));
}

HttpRequest& HttpRequest::body(std::string bytes) & {
  body_ = std::make_shared<const std::string>(std::move(bytes));
  stream_.reset();
  return *this;
}

HttpRequest& HttpRequest::body_stream(BodySource source, std::optional<std::uint64_t> length) & {
  stream_ = std::make_shared<BodySource>(std::move(source));
  stream_length_ = length;
  body_.reset();
  return *this;
}

HttpRequest& HttpRequest::fail_build(HttpError error) & {
  if (!build_error_) build_error_ = std::move(error);
  return *this;
}

std::optional<HttpRequest> HttpRequest::try_clone() const {
  if (stream_) return std::nullopt;
  HttpRequest copy(client_, method_, url_);
  copy.headers_ = headers_;
  copy.query_ = query_;
  copy.body_ = body_;
  copy.build_error_ = build_error_;
  return copy;
}

std::expected<url::Url, HttpError> HttpRequest::parsed_url() const {
  if (build_error_) return std::unexpected(*build_error_);
  auto parsed = url::parse(url_);
  if (!parsed) return std::unexpected(HttpError(HttpErrorKind::Builder, "invalid URL: " + parsed.error().message));
  if (!query_.empty()) {
    const std::string pairs = url::form_urlencode(query_);
    parsed->query = parsed->query && !parsed->query->empty() ? *parsed->query + "&" + pairs : pairs;
  }
  return std::move(*parsed);
}

std::expected<std::string, HttpError> HttpRequest::built_url() const {
  auto parsed = parsed_url();
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return parsed->serialize();
}

std::expected<HttpResponse, HttpError> HttpRequest::send(const StopCheck& stop) && {
  auto parsed = parsed_url();
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  global_init_once();
  const ClientCore& core = *client_;

  auto t = std::make_unique<Transfer>();
  t->client = client_;
  t->url = std::move(*parsed);
  t->body = body_;
  t->stream = stream_;
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (t->easy == nullptr || t->multi == nullptr) {
    return std::unexpected(HttpError(HttpErrorKind::Builder, "cannot create a transfer handle"));
  }
  CURL* e = t->easy;
  const std::string url_text = t->url.serialize();
  curl_easy_setopt(e, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, core.share);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (core.options.max_redirects > 0) {
    t->follow_redirects = true;
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(core.options.max_redirects));
    // A chain that starts on https stays on it.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, t->url.scheme == "https" ? "https" : "http,https");
  } else {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(core.options.connect_timeout.count()));
  // No CURLOPT_TIMEOUT: curl's whole-transfer limit would also cut a long
  // body that is still moving. The reply-head and stall limits are ours.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The client's own store of roots replaces curl's loading of the bundle.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &use_client_roots);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<ClientCore*>(&core));
  if (!core.options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, core.options.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  const bool has_body = body_ != nullptr || stream_ != nullptr;
  // curl gives every POST, a bodiless one too, a form content type unless told not to.
  bool posts = false;
  if (method_ == "GET" && !has_body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method_ == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    posts = true;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (stream_) {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       stream_length_ ? static_cast<curl_off_t>(*stream_length_) : static_cast<curl_off_t>(-1));
    } else if (!is_idempotent(method_) && body_ && !body_->empty()) {
      // Read through a callback, so that a resend has to ask `on_seek_body`.
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read_body);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::on_seek_body);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_->size()));
    } else {
      static const char kEmpty[] = "";
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_ ? body_->data() : kEmpty);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_ ? body_->size() : 0));
    }
    // Without a body there is nothing to rewind, and curl resends such a
    // request on its own: only a connection of its own (which curl never
    // resends on) keeps it to one send.
    if (!is_idempotent(method_) && !stream_ && (!body_ || body_->empty())) {
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    }
    if (method_ != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }

  for (const auto& [name, value] : headers_) {
    // "Name;" is curl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  if (posts && !header_value("Content-Type")) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  t->head_timeout = core.options.timeout;
  t->stall_limit = core.options.stall_limit;
  t->total_limit = core.options.total_limit;
  t->request_body_pending = method_ != "HEAD" && ((body_ && !body_->empty()) || (stream_ && stream_length_ != 0));
  t->started = t->head_clock = t->last_progress = Transfer::Steady::now();
  curl_multi_add_handle(t->multi, e);
  if (!t->pump([&] { return t->head_done; }, stop)) {
    return std::unexpected(HttpError::stopped_by_user(t->url.serialize()));
  }
  // A redirect reply that curl did not follow after all (a Location it
  // would not go to) ends the transfer as the final reply.
  if (!t->head_done && t->done && t->result == CURLE_OK && t->status >= 200) t->head_done = true;
  if (!t->head_done) {
    const CURLcode code = t->done && t->result != CURLE_OK ? t->result : CURLE_GOT_NOTHING;
    return std::unexpected(t->failure(code));
  }
  t->take_effective_url();
  return HttpResponse(std::move(t));
}

// ---- HttpResponse ----

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::uint16_t HttpResponse::status() const { return transfer_->status; }
const std::vector<std::pair<std::string, std::string>>& HttpResponse::headers() const { return transfer_->headers; }
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return find_header(transfer_->headers, name);
}
std::vector<std::string_view> HttpResponse::header_values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [n, v] : transfer_->headers) {
    if (ascii_iequal(n, name)) values.emplace_back(v);
  }
  return values;
}
const url::Url& HttpResponse::url() const { return transfer_->url; }

std::expected<std::size_t, IoError> HttpResponse::read(std::span<char> out, const StopCheck& stop) {
  Transfer& t = *transfer_;
  if (t.body_error) return std::unexpected(*t.body_error);
  auto available = [&] { return t.pending_offset < t.pending.size(); };
  if (!t.pump(available, stop))
    return std::unexpected(IoError(IoErrorKind::Interrupted, std::string(kStoppedByUserText)));
  if (available()) {
    const std::size_t n = std::min(out.size(), t.pending.size() - t.pending_offset);
    std::memcpy(out.data(), t.pending.data() + t.pending_offset, n);
    t.pending_offset += n;
    return n;
  }
  if (t.result == CURLE_OK) return 0;
  HttpError failure = t.failure(t.result);
  const IoErrorKind kind = failure.is_timeout() ? IoErrorKind::TimedOut : IoErrorKind::Other;
  t.body_error = IoError::wrapping(kind, std::move(failure));
  return std::unexpected(*t.body_error);
}

std::expected<std::string, IoError> HttpResponse::read_to_end() {
  std::string all;
  char buffer[64 * 1024];
  while (true) {
    auto n = read(buffer);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return all;
    all.append(buffer, *n);
  }
}

std::optional<HttpError> HttpResponse::error_for_status() const {
  if (status() >= 400 && status() <= 599) return HttpError::status_error(status(), url().serialize());
  return std::nullopt;
}

// ---- HttpClient ----

std::expected<HttpClient, HttpError> HttpClient::build(HttpClientOptions options) {
  global_init_once();
  auto core = std::make_shared<ClientCore>();
  if (!options.extra_ca_file) {
    if (const char* env = std::getenv("TERVOX_CA_FILE"); env != nullptr && *env != '\0') options.extra_ca_file = env;
  }
  auto roots = load_roots(options.extra_ca_file);
  if (!roots) return std::unexpected(std::move(roots.error()));
  core->roots = std::move(*roots);
  if (!make_share(*core)) return std::unexpected(HttpError(HttpErrorKind::Builder, "cannot share connections"));
  core->options = std::move(options);
  return HttpClient(std::move(core));
}

HttpRequest HttpClient::request(std::string method, std::string url) const {
  return HttpRequest(core_, std::move(method), std::move(url));
}

const HttpClientOptions& HttpClient::options() const { return core_->options; }

}  // namespace tervox::http
