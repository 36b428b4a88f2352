#pragma once
// Execution of drive-API requests: one attempt sends a request built anew and
// turns its reply into the operation's record or an `ApiError`; the retry
// policy repeats attempts whose error is transient.
//
//   auto roots = api_call_with_retry(
//       [&] { return api_request(client, "GET", "/api/v1/storage/roots"); },
//       [](std::string_view body) { return json::read_record<std::vector<ServerRoot>>(body); });
//
// Decoding is a plug-in step: any callable taking the whole body and answering
// std::expected<Record, E>, where E is a text or has `text()` (the reader's
// description with line and column). The reply body never reaches an error:
// `ServerResponse` and `InvalidResponse` hold "тело ответа скрыто" instead.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tervox/http/http.h"
#include "tervox/retry/retry.h"
#include "tervox/retry/transport_error.h"
#include "tervox/transport/errors.h"

namespace tervox::transport {

// What an `ApiError` names of a reply, taken before its body is read.
struct ApiReplyHead {
  std::uint16_t status = 0;
  // The URL answered, without query, fragment and credentials.
  std::string url;
  // The first Content-Type when all its bytes are visible ASCII, space or tab
  // (at most 120 of them), else "unknown".
  std::string content_type;
  // From x-request-id, else x-correlation-id: the first of them whose value is
  // visible ASCII, space or tab, reduced to its letters, digits, "-", "_" and
  // "." (at most 100; possibly empty). None when neither qualifies.
  std::optional<std::string> request_id;
};

ApiReplyHead read_api_reply_head(const http::HttpResponse& reply);

template <class Decode>
using DecodedRecord = typename std::invoke_result_t<Decode&, std::string_view>::value_type;

// Of a failed reply's body, which no error keeps, at most this much is read
// (so that a short body leaves the connection reusable); the rest is dropped.
inline constexpr std::size_t kDroppedErrorBodyBytes = 64 * 1024;

// Reads the body (cancellable through the thread's retry observer) and
// decodes a 2xx body of at most `retry::kMaxReplyBytes` with `decode`; any
// other status is `ServerResponse`. A longer 2xx body is `Body` with an
// InvalidData I/O error, not retried.
template <class Decode>
std::expected<DecodedRecord<Decode>, ApiError> send_json(std::string_view method, http::HttpResponse reply, Decode&& decode) {
  ApiReplyHead head = read_api_reply_head(reply);
  const bool success = head.status >= 200 && head.status <= 299;
  auto body = success ? retry::read_body_cancellable(std::move(reply))
                      : retry::read_body_prefix_cancellable(std::move(reply), kDroppedErrorBodyBytes);
  if (!body) return std::unexpected(ApiError(ApiError::Body{std::move(body.error())}));
  if (success) {
    auto record = decode(std::string_view(*body));
    if (!record) {
      return std::unexpected(ApiError(
          ApiError::InvalidResponse{retry::decode_error_message(record.error()), std::string(kHiddenBodyText)}));
    }
    return std::move(*record);
  }
  return std::unexpected(ApiError(ApiError::ServerResponse{head.status, std::string(method), std::move(head.url),
                                                           std::move(head.content_type), std::move(head.request_id),
                                                           std::string(kHiddenBodyText)}));
}

// One attempt: sends `request` (a failure is `Http`; a stop while it waits for
// the reply head is `Body` with the stop error) and hands the reply to
// `send_json` with the request's method.
template <class Decode>
std::expected<DecodedRecord<Decode>, ApiError> send_api_request(http::HttpRequest request, Decode&& decode) {
  const std::string method = request.method();
  auto reply = std::move(request).send(retry::observer_stop_check());
  if (!reply && reply.error().is_stopped()) return std::unexpected(retry::RetryTraits<ApiError>::stopped());
  if (!reply) return std::unexpected(ApiError(ApiError::Http{std::move(reply.error())}));
  return send_json(method, std::move(*reply), std::forward<Decode>(decode));
}

// Attempts under the retry policy; `build` makes the request anew each time.
template <class Build, class Decode>
std::expected<DecodedRecord<Decode>, ApiError> api_call_with_retry(Build&& build, Decode&& decode) {
  return retry::retry_transient([&] { return send_api_request(build(), decode); });
}

// Decodes a whole body as any one JSON value; the error is the parser's
// description with its position.
[[nodiscard]] std::expected<nlohmann::json, std::string> decode_json_value(std::string_view body);

}  // namespace tervox::transport
