/*
 * Turns the transport layer's error variants into Russian user-facing text and sorts them into
 * failures that may be retried, user stops and the rest. The text() methods test the alternatives
 * one by one and take the last with std::get, while the predicates look inside the same
 * alternatives and leave the verdict on statuses and error kinds to the retry library. No state is
 * kept, so the calls may come in any order.
 */
#include "tervox/transport/errors.h"

#include "tervox/foundation/optional_text.h"
#include "tervox/foundation/unicode.h"

namespace tervox::transport {

std::string request_id_debug(const std::optional<std::string>& request_id) { return optional_text(request_id); }

std::string ApiError::text() const {
  if (const auto* v = get<BindingMismatch>()) return v->text;
  if (get<InvalidFolderName>()) return std::string(kInvalidSyncPathText);
  if (get<MissingIntegrityContract>()) {
    return "Сервер не подтвердил протокол sync-versions-repair-v1. Передача остановлена; требуется проверка версии "
           "работающего API";
  }
  if (const auto* v = get<UnavailableIntegrityContract>()) {
    return "Проверка совместимости: GET /api/v1/drive/capabilities недоступен. Передача остановлена до проверки "
           "работающего API. " +
           v->diagnostic;
  }
  if (get<InsecureBaseUrl>()) return "Базовый URL API должен быть HTTPS origin без пути, параметров и учётных данных";
  if (const auto* v = get<Http>()) return "Ошибка подготовки устройства: " + v->error.text();
  if (const auto* v = get<Body>()) return "Ошибка чтения ответа API: " + v->error.text();
  if (const auto* v = get<ServerResponse>()) {
    return "HTTP API " + v->method + " " + v->url + ": статус " + std::to_string(v->status) + ", Content-Type " +
           v->content_type + ", request_id=" + request_id_debug(v->request_id) + "; " + v->body;
  }
  // The branches above must cover every other alternative: one added without its own branch would
  // make this std::get throw std::bad_variant_access.
  const auto& v = std::get<InvalidResponse>(value());
  return "Сервер вернул неожиданный ответ: " + v.message + ". Ответ: " + v.body;
}

bool ApiError::is_transient() const {
  if (const auto* v = get<ServerResponse>()) return retry::is_transient_status(v->status);
  if (const auto* v = get<Http>()) return retry::is_transient_http_error(v->error);
  if (const auto* v = get<Body>()) return retry::is_transient_io_error(v->error);
  return false;
}

// A stop has no alternative of its own. It travels as a Body whose I/O error is Interrupted, so
// both the alternative and the kind are checked.
bool ApiError::is_stop() const {
  const auto* v = get<Body>();
  return v != nullptr && v->error.kind() == IoErrorKind::Interrupted;
}

std::string api_error_text(const ApiError& error) { return error.text(); }

std::string StorageError::text() const {
  if (get<InsecureBaseUrl>()) return "Базовый URL API должен использовать HTTPS";
  if (const auto* v = get<Http>()) return "Ошибка HTTP-транспорта: " + v->error.text();
  // The body is printed as stored. decode_storage_response puts kHiddenBodyText there, because a
  // real reply may echo a token.
  if (const auto* v = get<ServerResponse>()) return "Сервер вернул HTTP " + std::to_string(v->status) + ": " + v->body;
  if (const auto* v = get<InvalidResponse>())
    return "Сервер вернул неожиданный JSON: " + v->message + ". Ответ: " + v->body;
  if (const auto* v = get<LocalFile>())
    return "Ошибка чтения файла «" + bidi_isolated_path(v->path) + "»: " + v->error.text();
  return "Ошибка чтения ответа: " + std::get<Body>(value()).error.text();
}

bool StorageError::is_stop() const {
  const auto* v = get<Body>();
  return v != nullptr && v->error.kind() == IoErrorKind::Interrupted;
}

// LocalFile falls through to false: an upload file that shrank ends as LocalFile with
// UnexpectedEof and is final, while the same kind inside a Body is judged by the retry library.
bool StorageError::is_transient() const {
  if (const auto* v = get<Http>()) return retry::is_transient_http_error(v->error);
  if (const auto* v = get<ServerResponse>()) return retry::is_transient_status(v->status);
  if (const auto* v = get<Body>()) return retry::is_transient_io_error(v->error);
  return false;
}

std::string storage_error_text(const StorageError& error) { return error.text(); }

// Shorter than text(): the reply body and the I/O error's detail are left out, so a 503 gives just
// its status.
std::string describe_storage_failure(const StorageError& error) {
  if (const auto* v = error.get<StorageError::Http>()) return retry::describe_http_failure(v->error);
  if (const auto* v = error.get<StorageError::ServerResponse>())
    return "Сервер вернул HTTP " + std::to_string(v->status);
  if (const auto* v = error.get<StorageError::Body>()) {
    // Every kind but TimedOut reads as a broken connection, even Interrupted, so a caller that
    // must tell a stop apart asks is_stop first.
    return v->error.kind() == IoErrorKind::TimedOut ? "Истекло время ожидания ответа сервера"
                                                    : "Соединение прервалось при чтении ответа";
  }
  return std::string(retry::kTransientTransferText);
}

std::string DriveApiError::text() const {
  if (const auto* v = get<Message>()) return v->text;
  if (get<InsecureBaseUrl>()) return "Базовый URL API должен использовать HTTPS";
  return "Ошибка HTTP-транспорта: " + std::get<Http>(value()).error.text();
}

std::string drive_api_error_text(const DriveApiError& error) { return error.text(); }

}  // namespace tervox::transport
