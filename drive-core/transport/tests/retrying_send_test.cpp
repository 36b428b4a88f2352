// The retrying sends of a ready request and the cancellable body reader, over
// HTTPS against the service double, with back-off on a fake clock.

#include <gtest/gtest.h>

#include <atomic>

#include "tervox/retry/transport_error.h"
#include "tervox/testing/service_fixture.h"
#include "tervox/transport/api.h"

namespace tervox::transport::testing {
namespace {

using namespace std::chrono_literals;
using retry::RetryObserverGuard;
using retry::RetryStatus;
using retry::TransportError;

class RetryingSend : public ServiceTest {
 protected:
  http::HttpRequest get(const std::string& path) { return client().request("GET", service->https_url() + path); }

  // An observer that records what it hears and answers `go_on`.
  retry::RetryObserver observer(std::function<bool(const RetryStatus&)> go_on = [](const RetryStatus&) {
    return true;
  }) {
    return retry::make_retry_observer([this, go_on](const RetryStatus& s) {
      last_was_idle = std::holds_alternative<retry::RetryIdle>(s);
      last_was_idle ? ++idles : ++waits;
      return go_on(s);
    });
  }

  // Idle is also what every stop check of a wait for a reply asks (each
  // 100 ms), so how many idles a loaded machine hears varies.
  std::atomic<int> idles = 0;
  std::atomic<int> waits = 0;
  std::atomic<bool> last_was_idle = false;
};

TEST_F(RetryingSend, RetriesTransientRepliesAndReturnsTheFinalOneUnread) {
  add_body_route("GET", "/t/data", R"({"ok":true})");
  service->inject("GET", "/t/data", {Fault::reply(503), Fault::reply(502)});
  RetryObserverGuard guard(observer());
  auto reply = retry::send_with_retry(get("/t/data"));
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(reply->status(), 200);
  EXPECT_TRUE(last_was_idle.load());  // the success after retries is told
  EXPECT_GE(idles.load(), 1);
  EXPECT_EQ(waits.load(), 1 * 10 + 1 + 2 * 10 + 1);
  EXPECT_EQ(retry::read_body_cancellable(std::move(*reply)).value(), R"({"ok":true})");
  EXPECT_EQ(service->requests_to("GET", "/t/data").size(), 3u);
  EXPECT_EQ(clock.total_slept(), 3s);
}

TEST_F(RetryingSend, RedirectsAreSuccessesAndClientErrorsEndAtOnce) {
  service->inject("GET", "/t/moved", Fault::redirect("/elsewhere"));
  auto moved = retry::send_with_retry(get("/t/moved"));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->status(), 302);

  service->inject("GET", "/t/missing", Fault::reply(404, "{}"));
  auto missing = retry::send_with_retry(get("/t/missing"));
  ASSERT_FALSE(missing.has_value());
  const auto* http = missing.error().get<TransportError::Http>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->error.status(), 404);
  EXPECT_EQ(missing.error().text(), "Ошибка HTTP-транспорта: не найдено на сервере (HTTP 404)");
  EXPECT_EQ(service->requests_to("GET", "/t/missing").size(), 1u);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(RetryingSend, WithoutObserverGivesUpAfterSevenAttempts) {
  service->inject("GET", "/t/down", Fault::reply(503).forever());
  auto reply = retry::send_with_retry(get("/t/down"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().get<TransportError::Http>()->error.status(), 503);
  EXPECT_EQ(service->requests_to("GET", "/t/down").size(), 7u);
  EXPECT_EQ(clock.total_slept(), 61s);
  EXPECT_FALSE(retry::last_transfer_error().has_value());
}

TEST_F(RetryingSend, AStopDuringTheBackoffIsReportedAsAStop) {
  service->inject("GET", "/t/down", Fault::reply(503).forever());
  RetryObserverGuard guard(observer([](const RetryStatus& s) { return std::holds_alternative<retry::RetryIdle>(s); }));
  auto reply = retry::send_with_retry(get("/t/down"));
  ASSERT_FALSE(reply.has_value());
  ASSERT_NE(reply.error().get<TransportError::Body>(), nullptr) << reply.error().text();
  EXPECT_EQ(reply.error().get<TransportError::Body>()->error.kind(), IoErrorKind::Interrupted);
  EXPECT_EQ(reply.error().text(), "Чтение HTTP-ответа: Операция остановлена пользователем");
  EXPECT_FALSE(reply.error().is_transient());
  EXPECT_EQ(service->requests_to("GET", "/t/down").size(), 1u);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(waits.load(), 1);
}

TEST_F(RetryingSend, ARequestThatCannotBeCopiedIsNeverSent) {
  auto request = client()
                     .request("PUT", service->https_url() + "/t/upload")
                     .body_stream([](std::span<char>) -> std::expected<std::size_t, IoError> { return 0; }, 0);
  auto reply = retry::send_with_retry(std::move(request));
  ASSERT_FALSE(reply.has_value());
  EXPECT_NE(reply.error().get<TransportError::NotReplayable>(), nullptr);
  EXPECT_EQ(reply.error().text(), "Запрос не поддерживает безопасное повторение");
  EXPECT_TRUE(service->requests().empty());
  EXPECT_FALSE(retry::last_transfer_error().has_value());
}

TEST_F(RetryingSend, JsonRequestsRetryBrokenBodiesButNotUndecodableOnes) {
  add_body_route("GET", "/t/record", R"({"value":7})");
  const auto decode = [](std::string_view body) -> std::expected<int, std::string> {
    auto value = decode_json_value(body);
    if (!value) return std::unexpected(value.error());
    if (!value->contains("value") || !(*value)["value"].is_number_integer()) return std::unexpected("missing field");
    return (*value)["value"].get<int>();
  };
  service->inject("GET", "/t/record", Fault::real().cut_after_bytes(4));
  auto record = retry::request_json_with_retry(get("/t/record"), decode);
  ASSERT_TRUE(record.has_value()) << record.error().text();
  EXPECT_EQ(*record, 7);
  EXPECT_EQ(service->requests_to("GET", "/t/record").size(), 2u);

  service->clear_requests();
  service->inject("GET", "/t/record", Fault::reply(200, "<html>"));
  auto invalid = retry::request_json_with_retry(get("/t/record"), decode);
  ASSERT_FALSE(invalid.has_value());
  ASSERT_NE(invalid.error().get<TransportError::Invalid>(), nullptr);
  EXPECT_TRUE(invalid.error().text().starts_with("Некорректный ответ сервера: "));
  EXPECT_EQ(service->requests_to("GET", "/t/record").size(), 1u);
}

TEST_F(RetryingSend, BodyReadsEndOnAStop) {
  add_body_route("GET", "/t/empty", "", "text/plain");
  EXPECT_EQ(retry::read_body_cancellable(std::move(*std::move(get("/t/empty")).send())).value(), "");

  // A stop before the first read reads nothing.
  add_body_route("GET", "/t/data", std::string(1000, 'd'), "text/plain");
  {
    RetryObserverGuard guard(observer([](const RetryStatus&) { return false; }));
    auto reply = std::move(get("/t/data")).send();
    ASSERT_TRUE(reply.has_value());
    auto body = retry::read_body_cancellable(std::move(*reply));
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind(), IoErrorKind::Interrupted);
    EXPECT_EQ(body.error().message(), "Операция остановлена пользователем");
    EXPECT_EQ(TransportError(TransportError::Body{body.error()}).text(),
              "Чтение HTTP-ответа: Операция остановлена пользователем");
  }

  // A body that trickles for minutes ends as soon as the observer says stop.
  service->inject("GET", "/t/data", Fault::real().slow_body(100, 60s));
  std::atomic<bool> stop = false;
  auto reply = std::move(get("/t/data")).send();
  ASSERT_TRUE(reply.has_value());
  RetryObserverGuard guard(observer([&](const RetryStatus&) {
    // The first piece has arrived by the time the reader asks again.
    if (idles.load() >= 3) stop = true;
    return !stop.load();
  }));
  auto body = retry::read_body_cancellable(std::move(*reply));
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind(), IoErrorKind::Interrupted);
  EXPECT_FALSE(retry::is_transient_io_error(body.error()));
}

}  // namespace
}  // namespace tervox::transport::testing
