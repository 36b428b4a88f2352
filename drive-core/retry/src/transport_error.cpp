/*
 * Sends HTTP requests, reads their bodies with a stop check, and sorts the failures into transient
 * and permanent ones. send_once turns a refused copy, a stop, a client failure or an error status
 * into a TransportError, and send_with_retry repeats it through the retry loop. The transient
 * rules call each other, because an I/O error can carry an HTTP or transport failure and a
 * transport failure can carry an I/O error. Stops come from the calling thread's observer, so the
 * work must run on the thread that has it installed.
 */
#include "tervox/retry/transport_error.h"

#include <algorithm>
#include <array>

#include "tervox/foundation/expected.h"

namespace tervox::retry {
namespace {

// Descriptions that the HTTP client gives its body-read and body-decode
// failures; an I/O error of kind Other holding one counts as transient even
// when it no longer carries the client failure itself.
constexpr std::array<std::string_view, 3> kTransientOtherTexts = {
    http::kDecodeFailureText, http::kBodyFailureText, http::kBodyStalledText};

}  // namespace

bool is_transient_http_error(const HttpError& error) {
  // Tested before the kind, so that a stop isn't retried even when its kind is in the transient
  // list.
  if (error.is_stopped()) return false;
  switch (error.kind()) {
    case http::HttpErrorKind::Status:
      // A Status failure that carries no number counts as permanent.
      return error.status() && is_transient_status(*error.status());
    case http::HttpErrorKind::Request:
    case http::HttpErrorKind::Body:
    case http::HttpErrorKind::Decode:
    case http::HttpErrorKind::Upgrade:
      return true;
    case http::HttpErrorKind::Builder:
    case http::HttpErrorKind::Redirect:
      return false;
  }
  return false;
}

bool is_transient_io_error(const IoError& error) {
  // A carried failure outranks the outer kind: TimedOut around an HTTP 404 is permanent, although
  // TimedOut alone is transient.
  if (const auto* http = error.inner_as<HttpError>()) return is_transient_http_error(*http);
  if (const auto* transport = error.inner_as<TransportError>()) return transport->is_transient();
  switch (error.kind()) {
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::NotConnected:
    case IoErrorKind::BrokenPipe:
    case IoErrorKind::TimedOut:
    case IoErrorKind::UnexpectedEof:
      return true;
    case IoErrorKind::Other: {
      const std::string text = error.text();
      // Searched as a substring, so a description followed by further detail still matches.
      for (auto needle : kTransientOtherTexts) {
        if (text.find(needle) != std::string::npos) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

std::string describe_http_failure(const HttpError& error) {
  if (error.kind() == http::HttpErrorKind::Status) {
    return "Сервер вернул HTTP " + std::to_string(error.status().value_or(0));
  }
  // The timeout test precedes the connect test, so a connection attempt that timed out is
  // described as a timeout.
  if (error.is_timeout()) return "Истекло время ожидания ответа или соединения";
  if (error.is_connect()) return "Не удалось установить соединение с сервером";
  if (error.kind() == http::HttpErrorKind::Body || error.kind() == http::HttpErrorKind::Decode) {
    return "Соединение прервалось при чтении ответа";
  }
  return "Соединение прервалось при передаче запроса";
}

bool TransportError::is_transient() const {
  if (const auto* http = get<Http>()) return is_transient_http_error(http->error);
  if (const auto* body = get<Body>()) return is_transient_io_error(body->error);
  // Invalid and NotReplayable end here: neither counts as transient.
  return false;
}

std::string TransportError::text() const {
  if (const auto* http = get<Http>()) return "Ошибка HTTP-транспорта: " + http->error.text();
  if (const auto* body = get<Body>()) return "Чтение HTTP-ответа: " + body->error.text();
  if (const auto* invalid = get<Invalid>()) return "Некорректный ответ сервера: " + invalid->message;
  return "Запрос не поддерживает безопасное повторение";
}

std::string TransportError::debug() const {
  if (const auto* http = get<Http>()) return "Http(" + http->error.text() + ")";
  if (const auto* body = get<Body>()) return "Body(" + body->error.text() + ")";
  if (const auto* invalid = get<Invalid>()) return "Invalid(" + invalid->message + ")";
  return "NotReplayable";
}

std::string transport_error_text(const TransportError& error) { return error.text(); }

IoError stopped_by_user_error() {
  // Interrupted is not among the transient kinds, so a retry loop ends on this error instead of
  // waiting.
  return IoError(IoErrorKind::Interrupted, std::string(http::kStoppedByUserText));
}

StopCheck observer_stop_check() {
  // The observer is looked up at each call, not captured, so the answer comes from whatever is
  // installed on the thread that runs the check.
  return [] { return is_cancelled(); };
}

namespace {

// Reads the body until its end or until `limit` bytes; answers whether more
// bytes were there.
std::expected<bool, IoError> read_up_to(HttpResponse& reply, std::size_t limit, std::string& body) {
  std::string buffer(kBodyReadPiece, '\0');
  const StopCheck stop = observer_stop_check();
  while (true) {
    if (is_cancelled()) return std::unexpected(stopped_by_user_error());
    // One byte beyond the limit tells a body of exactly `limit` bytes from a longer one.
    const std::size_t room = std::min(buffer.size(), limit + 1 - body.size());
    auto n = reply.read(std::span<char>(buffer.data(), room), stop);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return false;
    const std::size_t keep = std::min(*n, limit - body.size());
    body.append(buffer.data(), keep);
    if (keep < *n) return true;
  }
}

}  // namespace

std::expected<std::string, IoError> read_body_cancellable(HttpResponse reply, std::size_t limit) {
  std::string body;
  const bool longer = TERVOX_TRY(read_up_to(reply, limit, body));
  if (longer) {
    return std::unexpected(IoError(IoErrorKind::InvalidData, "reply body exceeds " + std::to_string(limit) + " bytes"));
  }
  return body;
}

std::expected<std::string, IoError> read_body_prefix_cancellable(HttpResponse reply, std::size_t limit) {
  std::string body;
  // The "more bytes" answer is dropped, so a longer body is cut at `limit` without an error; a
  // failed read or a stop still loses the part already read.
  TERVOX_TRY(read_up_to(reply, limit, body));
  return body;
}

namespace {

std::expected<HttpResponse, TransportError> send_once(const HttpRequest& request) {
  // Sending consumes a request, so each attempt sends a copy and the original stays usable for the
  // next one. A request that can't be copied fails as NotReplayable, which is permanent.
  auto copy = request.try_clone();
  if (!copy) return std::unexpected(TransportError(TransportError::NotReplayable{}));
  auto reply = std::move(*copy).send(observer_stop_check());
  // Must come before the general case, which would wrap the stop as an Http failure.
  if (!reply && reply.error().is_stopped()) return std::unexpected(RetryTraits<TransportError>::stopped());
  if (!reply) return std::unexpected(TransportError(TransportError::Http{std::move(reply.error())}));
  if (auto status_error = reply->error_for_status()) {
    return std::unexpected(TransportError(TransportError::Http{std::move(*status_error)}));
  }
  return std::move(*reply);
}

}  // namespace

std::expected<HttpResponse, TransportError> send_with_retry(HttpRequest request) {
  // The retries end once a good reply is in hand; a failure while the caller reads its body is not
  // repeated here.
  return retry_transient([&] { return send_once(request); });
}

std::expected<std::string, TransportError> fetch_body_once(const HttpRequest& request) {
  auto reply = send_once(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto body = read_body_cancellable(std::move(*reply));
  // Kept as a Body failure, so is_transient judges it by the I/O error inside; a stop during the
  // read stays permanent.
  if (!body) return std::unexpected(TransportError(TransportError::Body{std::move(body.error())}));
  return std::move(*body);
}

}  // namespace tervox::retry
