// Display texts, transient tests and last-error texts of the service client
// errors.

#include "tervox/transport/errors.h"

#include <gtest/gtest.h>

namespace tervox::transport {
namespace {

http::HttpError refused() {
  return http::HttpError(http::HttpErrorKind::Request, "Connection refused").connect_failure().with_url("u");
}

TEST(ApiErrorText, EveryVariant) {
  struct Case {
    ApiError error;
    std::string text;
    bool transient;
  };
  const Case cases[] = {
      {ApiError::BindingMismatch{"Папка привязана к другому корню"}, "Папка привязана к другому корню", false},
      {ApiError::InvalidFolderName{}, "Недопустимый путь синхронизации", false},
      {ApiError::MissingIntegrityContract{},
       "Сервер не подтвердил протокол sync-versions-repair-v1. Передача остановлена; требуется проверка версии "
       "работающего API",
       false},
      {ApiError::UnavailableIntegrityContract{"HTTP API GET x: статус 404"},
       "Проверка совместимости: GET /api/v1/drive/capabilities недоступен. Передача остановлена до проверки "
       "работающего API. HTTP API GET x: статус 404",
       false},
      {ApiError::InsecureBaseUrl{}, "Базовый URL API должен быть HTTPS origin без пути, параметров и учётных данных",
       false},
      {ApiError::Http{refused()}, "Ошибка подготовки устройства: не удалось подключиться к серверу", true},
      {ApiError::Http{http::HttpError(http::HttpErrorKind::Builder, "invalid HTTP header value for Cookie")},
       "Ошибка подготовки устройства: запрос не может быть отправлен", false},
      {ApiError::Body{IoError(IoErrorKind::TimedOut, "timed out")}, "Ошибка чтения ответа API: timed out", true},
      {ApiError::Body{IoError(IoErrorKind::Interrupted, "Операция остановлена пользователем")},
       "Ошибка чтения ответа API: Операция остановлена пользователем", false},
      {ApiError::ServerResponse{503, "POST", "https://h/api/v1/devices", "text/html", std::nullopt,
                                std::string(kHiddenBodyText)},
       "HTTP API POST https://h/api/v1/devices: статус 503, Content-Type text/html, request_id=None; тело ответа "
       "скрыто",
       true},
      {ApiError::ServerResponse{501, "GET", "u", "unknown", "", "b"},
       "HTTP API GET u: статус 501, Content-Type unknown, request_id=Some(\"\"); b", false},
      {ApiError::ServerResponse{404, "GET", "u", "unknown", "id", "b"},
       "HTTP API GET u: статус 404, Content-Type unknown, request_id=Some(\"id\"); b", false},
      {ApiError::InvalidResponse{"expected value at line 1 column 1", std::string(kHiddenBodyText)},
       "Сервер вернул неожиданный ответ: expected value at line 1 column 1. Ответ: тело ответа скрыто", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(api_error_text(c.error), c.text);
    EXPECT_EQ(c.error.is_transient(), c.transient) << c.text;
    EXPECT_EQ(retry::RetryTraits<ApiError>::last_error_text(c.error), "Временная ошибка передачи");
  }
  EXPECT_EQ(kHiddenBodyText.size(), 34u);
}

TEST(StorageErrorText, EveryVariantWithItsTransientTestAndLastErrorText) {
  struct Case {
    StorageError error;
    std::string text;
    bool transient;
    std::string last_error;
  };
  const Case cases[] = {
      {StorageError::InsecureBaseUrl{}, "Базовый URL API должен использовать HTTPS", false,
       "Временная ошибка передачи"},
      {StorageError::Http{refused()}, "Ошибка HTTP-транспорта: не удалось подключиться к серверу", true,
       "Не удалось установить соединение с сервером"},
      {StorageError::Http{http::HttpError::status_error(504, "u")},
       "Ошибка HTTP-транспорта: сервер временно недоступен (HTTP 504)", true, "Сервер вернул HTTP 504"},
      {StorageError::Http{
           http::HttpError(http::HttpErrorKind::Builder, "invalid HTTP header value for X-Tervox-Operation-Id")},
       "Ошибка HTTP-транспорта: запрос не может быть отправлен", false, "Соединение прервалось при передаче запроса"},
      {StorageError::ServerResponse{429, "slow down"}, "Сервер вернул HTTP 429: slow down", true,
       "Сервер вернул HTTP 429"},
      {StorageError::ServerResponse{400, "bad"}, "Сервер вернул HTTP 400: bad", false, "Сервер вернул HTTP 400"},
      {StorageError::ServerResponse{503, "Временная недоступность сервера"},
       "Сервер вернул HTTP 503: Временная недоступность сервера", true, "Сервер вернул HTTP 503"},
      {StorageError::InvalidResponse{"batch file/body count mismatch", ""},
       "Сервер вернул неожиданный JSON: batch file/body count mismatch. Ответ: ", false, "Временная ошибка передачи"},
      {StorageError::Body{IoError(IoErrorKind::TimedOut, "timed out")}, "Ошибка чтения ответа: timed out", true,
       "Истекло время ожидания ответа сервера"},
      {StorageError::Body{IoError(IoErrorKind::ConnectionReset, "reset")}, "Ошибка чтения ответа: reset", true,
       "Соединение прервалось при чтении ответа"},
      {StorageError::Body{IoError(IoErrorKind::Interrupted, "Операция остановлена пользователем")},
       "Ошибка чтения ответа: Операция остановлена пользователем", false, "Соединение прервалось при чтении ответа"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(storage_error_text(c.error), c.text);
    EXPECT_EQ(c.error.is_transient(), c.transient) << c.text;
    EXPECT_EQ(describe_storage_failure(c.error), c.last_error) << c.text;
  }
}

TEST(StorageErrorText, TheRetryLoopLeavesTheDescriptionForTheObserver) {
  platform::FakeClock clock;
  retry::RetryClockGuard clock_guard(clock);
  std::vector<std::optional<std::string>> seen;
  retry::RetryObserverGuard guard(retry::make_retry_observer([&](const retry::RetryStatus& s) {
    if (std::holds_alternative<retry::RetryWaiting>(s)) seen.push_back(retry::last_transfer_error());
    return seen.size() < 2;
  }));
  auto result = retry::retry_transient([]() -> std::expected<int, StorageError> {
    return std::unexpected(StorageError(StorageError::ServerResponse{429, "x"}));
  });
  EXPECT_FALSE(result.has_value());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "Сервер вернул HTTP 429");
  EXPECT_FALSE(retry::last_transfer_error().has_value());
}

TEST(DriveApiErrorText, EveryVariant) {
  EXPECT_EQ(drive_api_error_text(DriveApiError::Message{"Некорректный ответ сервера: x"}),
            "Некорректный ответ сервера: x");
  EXPECT_EQ(DriveApiError(DriveApiError::InsecureBaseUrl{}).text(), "Базовый URL API должен использовать HTTPS");
  EXPECT_EQ(DriveApiError(DriveApiError::Http{refused()}).text(),
            "Ошибка HTTP-транспорта: не удалось подключиться к серверу");
}

}  // namespace
}  // namespace tervox::transport
