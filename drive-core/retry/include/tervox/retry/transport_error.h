#pragma once
// The transient rule for HTTP client failures and I/O errors, the error of the
// retrying sends (`TransportError`), the cancellable body reader and the two
// retrying sends of a ready request.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tervox/foundation/variant_error.h"
#include "tervox/http/http.h"
#include "tervox/platform/io_error.h"
#include "tervox/retry/retry.h"

namespace tervox::retry {

using http::HttpError;
using http::HttpRequest;
using http::HttpResponse;

// HTTP client failures: a status error by its status; request, body, decode
// and upgrade always, except a send ended by the user's stop; builder and
// redirect never.
bool is_transient_http_error(const HttpError& error);

// The error of a user's stop: kind Interrupted, "Операция остановлена
// пользователем". Never transient.
IoError stopped_by_user_error();
// The calling thread's stop as a check for the HTTP layer: asks the thread's
// observer (`is_cancelled`), so a paused queue blocks inside it.
StopCheck observer_stop_check();

// I/O errors: one carrying an HTTP client failure or a `TransportError` is
// judged by what it carries; otherwise the kinds ConnectionReset,
// ConnectionAborted, NotConnected, BrokenPipe, TimedOut and UnexpectedEof, and
// kind Other when the text names a failed body read or body decode of the HTTP
// client. Interrupted (a user's stop) never.
bool is_transient_io_error(const IoError& error);

// The one-line text of an HTTP client failure for a waiting observer.
std::string describe_http_failure(const HttpError& error);

struct TransportErrorKinds {
  struct Http {
    HttpError error;
  };
  struct Body {
    IoError error;
  };
  struct Invalid {
    std::string message;
  };
  struct NotReplayable {};
  using Value = std::variant<Http, Body, Invalid, NotReplayable>;
};

class TransportError : public VariantError<TransportErrorKinds> {
 public:
  using VariantError::VariantError;

  bool is_transient() const;
  // The display text, for example "Ошибка HTTP-транспорта: {}".
  std::string text() const;
  // The variant name with its payload in parentheses: "Invalid(...)".
  std::string debug() const;
};

std::string transport_error_text(const TransportError& error);

// A stop is `Body` holding `stopped_by_user_error()`.
template <>
struct RetryTraits<TransportError> {
  static bool is_transient(const TransportError& e) { return e.is_transient(); }
  static std::string last_error_text(const TransportError&) { return std::string(kTransientTransferText); }
  static TransportError stopped() { return TransportError(TransportError::Body{stopped_by_user_error()}); }
};

// Loops whose attempt fails with a bare I/O error.
template <>
struct RetryTraits<IoError> {
  static bool is_transient(const IoError& e) { return is_transient_io_error(e); }
  static std::string last_error_text(const IoError&) { return std::string(kTransientTransferText); }
  static IoError stopped() { return stopped_by_user_error(); }
};

// Size of each body read; the observer is asked before every one.
inline constexpr std::size_t kBodyReadPiece = 64 * 1024;

// The most bytes of one reply body that are read into memory: the largest
// JSON reply (a manifest of some hundred thousand files) stays far below it,
// and a broken or hostile service cannot make the client hold more.
inline constexpr std::size_t kMaxReplyBytes = 128u << 20;

// Reads the whole body in 64 KiB pieces. Before every piece, and every 100 ms
// while a piece waits for bytes, the thread's observer is asked with `Idle`; a
// stop fails with the I/O error of kind Interrupted and the text
// "Операция остановлена пользователем". A read failure is returned as it is.
// A body longer than `limit` fails with an I/O error of kind InvalidData
// ("reply body exceeds N bytes"), which is not transient.
[[nodiscard]] std::expected<std::string, IoError> read_body_cancellable(HttpResponse reply,
                                                                        std::size_t limit = kMaxReplyBytes);
// The first `limit` bytes of the body (all of a shorter one), read the same
// way; the rest is dropped unread with the reply. For the bodies of failed
// replies, which the callers read only to drop (no error keeps any of them,
// not even a preview): a short body is read to its end, which leaves the
// connection reusable, and a long one costs at most `limit` bytes.
[[nodiscard]] std::expected<std::string, IoError> read_body_prefix_cancellable(HttpResponse reply, std::size_t limit);

// Sends a fresh copy of `request` on every attempt under the retry policy. A
// status of 400 to 599 is the HTTP client's status error; any other reply is
// returned unread. A request that cannot be copied fails with NotReplayable
// before anything is sent. A stop while an attempt waits for its reply head,
// or during a back-off, fails with `Body` holding `stopped_by_user_error()`.
[[nodiscard]] std::expected<HttpResponse, TransportError> send_with_retry(HttpRequest request);

// The message of a decoder's failure: the text itself, or its `text()`.
template <class E>
std::string decode_error_message(const E& error) {
  if constexpr (std::is_convertible_v<const E&, std::string>) {
    return std::string(error);
  } else {
    return error.text();
  }
}

// One attempt of `request_json_with_retry`.
[[nodiscard]] std::expected<std::string, TransportError> fetch_body_once(const HttpRequest& request);

// Sends `request` and turns the whole reply body into a record with `decode`
// (a callable std::string_view -> std::expected<T, E>), retrying transient
// failures. A body that does not decode is `Invalid` with the decoder's
// message and is never retried.
template <class Decode>
auto request_json_with_retry(HttpRequest request, Decode&& decode)
    -> std::expected<typename std::invoke_result_t<Decode&, std::string_view>::value_type, TransportError> {
  using Record = typename std::invoke_result_t<Decode&, std::string_view>::value_type;
  return retry_transient([&]() -> std::expected<Record, TransportError> {
    auto body = fetch_body_once(request);
    if (!body) return std::unexpected(std::move(body.error()));
    auto record = decode(std::string_view(*body));
    if (!record) return std::unexpected(TransportError(TransportError::Invalid{decode_error_message(record.error())}));
    return std::move(*record);
  });
}

}  // namespace tervox::retry
