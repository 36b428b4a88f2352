// Execution of drive-API requests over HTTPS: what an ApiError names of a
// failed reply (never its body), decoding through a plug-in decoder, and the
// retry policy with an injected clock.

#include "tervox/transport/api.h"

#include <gtest/gtest.h>

#include "tervox/json/record.h"
#include "tervox/testing/service_fixture.h"
#include "tervox/transport/clients.h"
#include "tervox/transport/service_records.h"

namespace tervox::transport::testing {
namespace {

using namespace std::chrono_literals;

// A reply record of this test and its decoder over nlohmann-json.
struct Capabilities {
  // The one field decode_capabilities insists on; a reply without it, or with a non-string value,
  // is refused.
  std::string protocol;
};

// The checks run left to right and stop at the first failure, so the key is looked up only in an
// object and its type is read only when it exists. The returned string ends up in the message of
// an ApiError::InvalidResponse; its line and column are fixed text, not a position in the body.
std::expected<Capabilities, std::string> decode_capabilities(std::string_view body) {
  auto value = decode_json_value(body);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object() || !value->contains("protocol") || !(*value)["protocol"].is_string()) {
    return std::unexpected(std::string("missing field `protocol` at line 1 column 1"));
  }
  return Capabilities{(*value)["protocol"].get<std::string>()};
}

constexpr char kCapabilities[] = "/api/v1/drive/capabilities";
// The word "secret" stands in both a key and a value, so a leak of either part of the body into an
// error text is found by searching for that one word.
constexpr char kSecretBody[] = R"({"error":"not_found","secret":"reply-body-secret"})";

class ApiExecution : public ServiceTest {
 protected:
  // The base SetUp comes first because the client is built from the fixture's service, session and
  // CA file.
  void SetUp() override {
    ServiceTest::SetUp();
    api = std::make_unique<ApiClient>(
        new_api_client(service->https_url(), session.session_text(), {.extra_ca_file = ca(), .stall_limit = {}})
            .value());
  }

  // Takes a callable that builds the request, not a finished request, because sending consumes it
  // and each attempt needs a new one.
  std::expected<Capabilities, ApiError> call(std::string_view path) {
    return api_call_with_retry([&] { return api_request(*api, "GET", path); }, decode_capabilities);
  }

  // The ServerResponse of a GET of `path`.
  ApiError::ServerResponse server_response(std::string_view path) {
    // Sends once, without the retry wrapper, so even a transient status such as 500 comes back
    // from its first reply.
    auto result = send_api_request(api_request(*api, "GET", path), decode_capabilities);
    EXPECT_FALSE(result.has_value());
    // An ASSERT cannot be used in a function that returns a value, so a success or another kind of
    // error yields an empty record here instead of dereferencing a null pointer.
    if (result || !result.error().get<ApiError::ServerResponse>()) return {};
    return *result.error().get<ApiError::ServerResponse>();
  }

  std::unique_ptr<ApiClient> api;
};

TEST_F(ApiExecution, DecodesASuccessfulReplyWithThePluggedDecoder) {
  auto caps = call(kCapabilities);
  ASSERT_TRUE(caps.has_value()) << caps.error().text();
  EXPECT_EQ(caps->protocol, "sync-versions-repair-v1");
  EXPECT_EQ(service->requests().size(), 1u);
}

TEST_F(ApiExecution, DecodesWithTheStrictRecordReader) {
  // The reader itself is the decoder.
  const auto register_device = [&] {
    return api_call_with_retry([&] { return api_request(*api, "POST", "/api/v1/devices").json_body("{}"); },
                               json::read_record<DeviceResponse>);
  };
  // The reader fills `id` from the key "device_id" and passes over the unknown key "extra" with
  // its nested array.
  service->inject("POST", "/api/v1/devices", Fault::reply(200, R"({"device_id":"dev-1","extra":[1]})"));
  auto device = register_device();
  ASSERT_TRUE(device.has_value()) << device.error().text();
  EXPECT_EQ(device->id, "dev-1");

  // The object is 12 characters long, and the absence of `id` is known only at its closing brace,
  // hence "column 12" in the expected text.
  service->inject("POST", "/api/v1/devices", Fault::reply(200, R"({"name":"x"})"));
  auto missing = register_device();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "Сервер вернул неожиданный ответ: missing field `id` at line 1 column 12. Ответ: тело ответа скрыто");
  // One request for each of the two calls: a reply that fails to decode is not sent for again.
  EXPECT_EQ(service->requests_to("POST", "/api/v1/devices").size(), 2u);
}

TEST_F(ApiExecution, ServerResponseNamesTheCallButNeverTheBody) {
  service->inject("GET", "/api/v1/storage/manifest",
                  Fault::reply(404, kSecretBody).with_header("x-request-id", "abc-123"));
  auto request = api_request(*api, "GET", "/api/v1/storage/manifest").query("area", "plain").query("prefix", "a/b");
  auto result = send_api_request(std::move(request), decode_capabilities);
  ASSERT_FALSE(result.has_value());
  const auto* response = result.error().get<ApiError::ServerResponse>();
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->method, "GET");
  // The two query parameters set above are absent from the reported URL, which ends at the path.
  EXPECT_EQ(response->url, service->https_url() + "/api/v1/storage/manifest");
  EXPECT_EQ(response->content_type, "application/json");
  EXPECT_EQ(response->request_id, "abc-123");
  EXPECT_EQ(response->body, "тело ответа скрыто");
  EXPECT_EQ(result.error().text(), "HTTP API GET " + service->https_url() +
                                       "/api/v1/storage/manifest: статус 404, Content-Type application/json, "
                                       "request_id=Some(\"abc-123\"); тело ответа скрыто");
  EXPECT_EQ(result.error().text().find("secret"), std::string::npos);
  EXPECT_FALSE(result.error().is_transient());
}

TEST_F(ApiExecution, ContentTypeAndRequestIdAreFilteredFromTheHead) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type;
    std::optional<std::string> request_id;
  };
  // "application/" has 12 characters, so this type is 150 long and must be cut to 120; the id
  // below is also 150 long and must be cut to 100.
  const std::string long_type = "application/" + std::string(138, 'x');
  const std::string long_id(150, 'r');
  // A non-ASCII byte discards a whole Content-Type, while a tab is kept. In a request id,
  // unaccepted ASCII characters are dropped one by one: "abc def/12" gives "abcdef12". A non-ASCII
  // x-request-id gives way to x-correlation-id, but "!!!" does not: it is filtered down to an
  // empty string, which still counts as present.
  const Case cases[] = {
      {{}, "unknown", std::nullopt},
      {{{"Content-Type", "text/plain; charset=\xd1\x84"}}, "unknown", std::nullopt},
      {{{"Content-Type", "application/json;\tcharset=utf-8"}}, "application/json;\tcharset=utf-8", std::nullopt},
      {{{"Content-Type", long_type}}, long_type.substr(0, 120), std::nullopt},
      {{{"x-request-id", "abc def/12"}}, "unknown", "abcdef12"},
      {{{"x-request-id", "id-\xc3\xa9"}, {"x-correlation-id", "corr_1.2"}}, "unknown", "corr_1.2"},
      {{{"x-correlation-id", "corr-only"}}, "unknown", "corr-only"},
      {{{"x-request-id", "!!!"}, {"x-correlation-id", "unused"}}, "unknown", ""},
      {{{"x-request-id", long_id}}, "unknown", long_id.substr(0, 100)},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/t/head" + std::to_string(n++);
    // The handler holds a reference into `cases`, which outlives the loop; each numbered path is
    // requested only in its own iteration.
    service->add_route("GET", path, [&c](const RouteCall&, httplib::Response& res) {
      res.status = 500;  // without a body, so that no Content-Type is added
      for (const auto& [name, value] : c.headers) res.set_header(name, value);
    });
    SCOPED_TRACE(path);
    const auto response = server_response(path);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.content_type, c.content_type);
    EXPECT_EQ(response.request_id, c.request_id);
  }
  // An absent id and an id filtered down to nothing must stay distinguishable in error texts.
  EXPECT_EQ(request_id_debug(std::nullopt), "None");
  EXPECT_EQ(request_id_debug(std::string()), "Some(\"\")");
}

TEST_F(ApiExecution, StatusesOutsideTwoHundredsAndUndecodableBodies) {
  // The redirect is reported as a plain 302 and not followed, so its target sees no request.
  service->inject("GET", "/t/moved", Fault::redirect(service->https_url() + kCapabilities));
  EXPECT_EQ(server_response("/t/moved").status, 302);
  EXPECT_EQ(service->requests_to("GET", kCapabilities).size(), 0u);

  struct Case {
    Fault fault;
  };
  // Each reply has a success status and so gets as far as the decoder: an empty body, a missing
  // field, text after a complete object, a 204 without content, and a raw control character inside
  // a string.
  const Fault undecodable[] = {
      Fault::reply(200, ""),
      Fault::reply(200, R"({"other":1})"),
      Fault::reply(200, R"({"protocol":"x"} trailing)"),
      Fault::reply(204),
      // The parser's own text would quote what it read last.
      Fault::reply(200, "{\"protocol\":\"session-c0ffee\x01\"}"),
  };
  for (const auto& fault : undecodable) {
    SCOPED_TRACE(fault.body);
    // Resets the log so that the count at the end of the iteration covers this case alone.
    service->clear_requests();
    service->inject("GET", kCapabilities, fault);
    auto result = call(kCapabilities);
    ASSERT_FALSE(result.has_value());
    const auto* invalid = result.error().get<ApiError::InvalidResponse>();
    ASSERT_NE(invalid, nullptr) << result.error().text();
    EXPECT_EQ(invalid->body, "тело ответа скрыто");
    EXPECT_FALSE(invalid->message.empty());
    EXPECT_TRUE(result.error().text().starts_with("Сервер вернул неожиданный ответ: "));
    EXPECT_TRUE(result.error().text().ends_with(". Ответ: тело ответа скрыто"));
    EXPECT_EQ(result.error().text().find("session"), std::string::npos) << result.error().text();
    EXPECT_EQ(service->requests().size(), 1u);  // never retried
  }
}

TEST_F(ApiExecution, TransientStatusesAreRetriedWithTheBackoff) {
  // The faults are used up in order, one per attempt, and the fourth attempt reaches the real
  // handler. The three waits add up to 7 s on the injected clock, which fits 1 + 2 + 4.
  service->inject("GET", kCapabilities, {Fault::reply(503), Fault::reply(429), Fault::reply(500)});
  auto caps = call(kCapabilities);
  ASSERT_TRUE(caps.has_value()) << caps.error().text();
  EXPECT_EQ(service->requests_to("GET", kCapabilities).size(), 4u);
  EXPECT_EQ(clock.total_slept(), 7s);
  EXPECT_FALSE(retry::last_transfer_error().has_value());

  struct Case {
    int status;
    std::size_t attempts;
  };
  // Seven attempts are the first one plus six retries. The class of the status does not decide:
  // 408 and 425 are retried, while 501 and 505 fail at once.
  const Case cases[] = {{408, 7}, {425, 7}, {502, 7}, {504, 7}, {400, 1}, {401, 1}, {404, 1}, {501, 1}, {505, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    service->clear_requests();
    service->inject("GET", kCapabilities, Fault::reply(c.status).forever());
    auto result = call(kCapabilities);
    // A fault marked forever outlasts the call, so it is removed before the next case injects its
    // own for the same path.
    service->clear_faults();
    ASSERT_FALSE(result.has_value());
    ASSERT_NE(result.error().get<ApiError::ServerResponse>(), nullptr);
    EXPECT_EQ(result.error().get<ApiError::ServerResponse>()->status, c.status);
    EXPECT_EQ(service->requests().size(), c.attempts);
    // Even after the attempts run out, no transfer error is left behind for later code to pick up.
    EXPECT_FALSE(retry::last_transfer_error().has_value());
  }
}

TEST_F(ApiExecution, ConnectionFailuresAreHttpAndRetried) {
  // Relies on nothing listening on port 1 of the loopback address, so that the connection itself
  // fails before any HTTP exchange.
  auto dead = new_api_client("https://127.0.0.1:1", "s").value();
  auto result = api_call_with_retry([&] { return api_request(dead, "GET", kCapabilities); }, decode_capabilities);
  ASSERT_FALSE(result.has_value());
  const auto* http = result.error().get<ApiError::Http>();
  ASSERT_NE(http, nullptr);
  EXPECT_TRUE(http->error.is_connect());
  EXPECT_EQ(result.error().text(), "Ошибка подготовки устройства: не удалось подключиться к серверу");
  // The total fits six waits of 1, 2, 4, 8, 16 and 30 s, a doubling that is held at 30.
  EXPECT_EQ(clock.total_slept(), 61s);
}

TEST_F(ApiExecution, StopDuringALargeErrorBodyIsABodyError) {
  service->inject("GET", kCapabilities, Fault::reply(503, std::string(200000, 'e')).slow_body(1000, 60s));
  // The first piece of the body comes at once, the next one a minute later:
  // the stop comes while the body is read.
  int asked = 0;
  // The observer answers true three times and false from the fourth call on, which requests the
  // stop. The guard has to stay in scope during the call, and `asked` is declared before it so
  // that the counter outlives the observer.
  retry::RetryObserverGuard guard(retry::make_retry_observer([&](const retry::RetryStatus&) { return ++asked < 4; }));
  auto result = call(kCapabilities);
  ASSERT_FALSE(result.has_value());
  const auto* body = result.error().get<ApiError::Body>();
  ASSERT_NE(body, nullptr) << result.error().text();
  EXPECT_EQ(body->error.kind(), IoErrorKind::Interrupted);
  EXPECT_EQ(result.error().text(), "Ошибка чтения ответа API: Операция остановлена пользователем");
  // A 503 alone would be retried; the interrupted body read takes precedence over the status and
  // ends the call after one request.
  EXPECT_FALSE(result.error().is_transient());
  EXPECT_EQ(service->requests().size(), 1u);
}

TEST_F(ApiExecution, CutBodiesAreRetried) {
  // The real reply is cut after 5 bytes for the first attempt only. Unlike a complete body that
  // fails to decode, this counts as transient, so a second request follows after a 1 s wait.
  service->inject("GET", kCapabilities, Fault::real().cut_after_bytes(5));
  auto caps = call(kCapabilities);
  ASSERT_TRUE(caps.has_value()) << caps.error().text();
  EXPECT_EQ(service->requests().size(), 2u);
  EXPECT_EQ(clock.total_slept(), 1s);
}

}  // namespace
}  // namespace tervox::transport::testing
