// The service clients: base-URL rules, fixed settings and request builders,
// checked through what the service double receives.

#include "tervox/transport/clients.h"

#include <gtest/gtest.h>

#include "tervox/account_session/session.h"
#include "tervox/testing/service_fixture.h"
#include "tervox/transport/api.h"

namespace tervox::transport::testing {
namespace {

struct BaseUrlCase {
  const char* text;
  bool api;     // accepted by the drive-API client
  bool others;  // accepted by the storage, account and backup clients
  const char* stored = nullptr;
};

const BaseUrlCase kBaseUrls[] = {
    {"https://drive.example.com", true, true, "https://drive.example.com"},
    {"https://drive.example.com///", true, true, "https://drive.example.com"},
    {"HTTPS://DRIVE.Example.COM/", true, true, "HTTPS://DRIVE.Example.COM"},
    {"https://drive.example.com:8443/", true, true, "https://drive.example.com:8443"},
    {"https://drive.example.com/ ", true, true, "https://drive.example.com/ "},
    {"https://drive.example.com/api", false, false},
    {"https://drive.example.com/api/", false, false},
    {"https://drive.example.com/?", false, false},
    {"https://drive.example.com?a=1", false, false},
    {"https://drive.example.com/#", false, false},
    {"https://drive.example.com#top", false, false},
    {"https://user@drive.example.com", false, false},
    {"https://user:secret@drive.example.com", false, false},
    {"http://drive.example.com", false, false},
    {"ftp://drive.example.com", false, false},
    {"ws://localhost", false, false},
    {"http://localhost:8080/", true, true, "http://localhost:8080"},
    {"http://LOCALHOST", true, true, "http://LOCALHOST"},
    {"http://127.0.0.1:1", true, true, "http://127.0.0.1:1"},
    {"http://[::1]:9000", true, true, "http://[::1]:9000"},
    {"http://[0:0::1]", true, true, "http://[0:0::1]"},
    {"http://127.1", true, true, "http://127.1"},
    {"http://0x7f.0.0.1", true, true, "http://0x7f.0.0.1"},
    {"http://127.0.0.2", false, true, "http://127.0.0.2"},
    {"http://127.1.2.3:5/", false, true, "http://127.1.2.3:5"},
    {"http://[::ffff:127.0.0.1]", false, false},
    {"http://128.0.0.1", false, false},
    {"http://localhost.example.com", false, false},
    {"", false, false},
    {"///", false, false},
    {"not a url", false, false},
    {"https://", false, false},
};

TEST(BaseUrlRules, EveryClientAppliesItsOriginRule) {
  for (const auto& c : kBaseUrls) {
    SCOPED_TRACE(c.text);
    // Accepted clients keep the trimmed text; refused ones give their client's text.
    auto check = [&](const auto& built, bool accepted, const char* refused_text) {
      ASSERT_EQ(built.has_value(), accepted);
      if (accepted) {
        EXPECT_EQ(built->base_url(), c.stored);
      } else {
        EXPECT_EQ(built.error().text(), refused_text);
      }
    };
    const char* https_only = "Базовый URL API должен использовать HTTPS";
    check(new_api_client(c.text, "s"), c.api,
          "Базовый URL API должен быть HTTPS origin без пути, параметров и учётных данных");
    check(new_storage_client(c.text, "s"), c.others, https_only);
    check(new_auth_client(c.text), c.others, https_only);
    check(new_drive_client(c.text, "s"), c.others, https_only);
    EXPECT_EQ(is_allowed_base_url(trim_base_url(c.text)), c.others);
  }
}

TEST(BaseUrlRules, AClientThatCannotBeBuiltReportsTheClientError) {
  const ClientSettings broken{.extra_ca_file = "/nonexistent/ca.pem", .stall_limit = {}};
  const std::string base = "https://drive.example.com";
  auto api = new_api_client(base, "s", broken);
  ASSERT_FALSE(api.has_value());
  ASSERT_NE(api.error().get<ApiError::Http>(), nullptr);
  EXPECT_TRUE(api.error().text().starts_with("Ошибка подготовки устройства: запрос не может быть отправлен"));
  auto storage = new_storage_client(base, "s", broken);
  ASSERT_FALSE(storage.has_value());
  EXPECT_TRUE(storage.error().text().starts_with("Ошибка HTTP-транспорта: запрос не может быть отправлен"));
  auto auth = new_auth_client(base, broken);
  ASSERT_FALSE(auth.has_value());
  EXPECT_TRUE(auth.error().text().starts_with("Ошибка входа: запрос не может быть отправлен"));
  auto drive = new_drive_client(base, "s", broken);
  ASSERT_FALSE(drive.has_value());
  EXPECT_TRUE(drive.error().text().starts_with("Ошибка HTTP-транспорта: запрос не может быть отправлен"));
}

TEST(ClientSettingsTable, EveryBuiltClientHasItsTimeOutsAndUserAgent) {
  using namespace std::chrono_literals;
  const std::string base = "https://drive.example.com";
  const http::HttpClientOptions api = new_api_client(base, "s").value().http().options();
  const http::HttpClientOptions storage = new_storage_client(base, "s").value().http().options();
  const http::HttpClientOptions auth = new_auth_client(base).value().http().options();
  const http::HttpClientOptions drive = new_drive_client(base, "s").value().http().options();
  struct Row {
    const char* client;
    const http::HttpClientOptions& options;
    std::chrono::milliseconds connect;
    std::chrono::milliseconds whole;
    const char* agent;
  };
  const Row rows[] = {
      {"ApiClient", api, 15s, 90s, "Tervox-Sync/0.7.4"},
      {"StorageClient", storage, 10s, 300s, "Tervox-Sync/0.7.4"},
      {"AuthClient", auth, 15s, 90s, "TERVOX-Drive/1.0"},
      {"DriveClient", drive, 15s, 90s, "Tervox-Sync/0.7.4"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.client);
    EXPECT_EQ(row.options.connect_timeout, row.connect);
    EXPECT_EQ(row.options.timeout, row.whole);
    EXPECT_EQ(row.options.user_agent, row.agent);
    EXPECT_EQ(row.options.stall_limit, http::kStallLimit);
  }
  EXPECT_EQ(http::kStallLimit, 60s);
}

TEST(DevicePublicId, IsThirtyTwoLowerHexDigits) {
  const std::string a = new_device_public_id();
  const std::string b = new_device_public_id();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

class ClientRequests : public ServiceTest {
 protected:
  ClientSettings settings() const { return {.extra_ca_file = ca(), .stall_limit = {}}; }
  std::string base() const { return service->https_url() + "//"; }
};

TEST_F(ClientRequests, BuildersPutCookieAcceptAndUserAgent) {
  const std::string session_text = session.session_text();
  auto api = new_api_client(base(), session_text, settings()).value();
  auto storage = new_storage_client(base(), session_text, settings()).value();
  auto drive = new_drive_client(base(), session_text, settings()).value();
  auto auth = new_auth_client(base(), settings()).value();
  EXPECT_EQ(api.base_url(), service->https_url());

  ASSERT_TRUE(api_request(api, "GET", "/api/v1/storage/roots").send().has_value());
  ASSERT_TRUE(storage_request(storage, "GET", "/api/v1/storage/roots").send().has_value());
  ASSERT_TRUE(drive_request(drive, "GET", "/api/v1/storage/roots").send().has_value());
  ASSERT_TRUE(auth.http().request("GET", auth.base_url() + "/api/v1/storage/roots").send().has_value());

  const auto sent = service->requests();
  ASSERT_EQ(sent.size(), 4u);
  struct Expect {
    const char* accept;
    const char* agent;
    bool cookie;
  };
  const Expect expected[] = {{"*/*", "Tervox-Sync/0.7.4", true},
                             {"application/json", "Tervox-Sync/0.7.4", true},
                             {"application/json", "Tervox-Sync/0.7.4", true},
                             {"*/*", "TERVOX-Drive/1.0", false}};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].target, "/api/v1/storage/roots");
    EXPECT_EQ(sent[i].header("Accept"), expected[i].accept);
    EXPECT_EQ(sent[i].header("User-Agent"), expected[i].agent);
    if (expected[i].cookie) {
      // The bundle's cookies in name order.
      EXPECT_EQ(sent[i].header("Cookie"), session.cookie_header());
      EXPECT_EQ(sent[i].header("Cookie"), "tervox_access=" + session.cookies.at("tervox_access") +
                                              "; tervox_device=" + session.cookies.at("tervox_device") +
                                              "; tervox_session=" + session.cookies.at("tervox_session"));
    } else {
      EXPECT_FALSE(sent[i].header("Cookie").has_value());
    }
  }
}

TEST_F(ClientRequests, OldSessionTextsSendTheirNewestRenewal) {
  account_session::clear_session_renewals();
  auto api = new_api_client(base(), "stale-session", settings()).value();
  account_session::record_session_renewal("stale-session", session.session_text());
  auto reply = api_request(api, "GET", "/api/v1/drive/capabilities").send();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status(), 200);
  account_session::clear_session_renewals();
  EXPECT_EQ(api_request(api, "GET", "/api/v1/drive/capabilities").send()->status(), 401);
  const auto sent = service->requests();
  EXPECT_EQ(sent[0].header("Cookie"), session.cookie_header());
  EXPECT_EQ(sent[1].header("Cookie"), "tervox_session=stale-session");
}

TEST_F(ClientRequests, IdentifiersStayOneSegmentOfThePath) {
  std::vector<std::string> captured;
  service->add_route("POST", "/api/v1/drive/files/{id}/tombstone", [&](const RouteCall& call, httplib::Response& res) {
    captured.push_back(call.params.at("id"));
    res.set_content("{}", "application/json");
  });
  auto api = new_api_client(base(), session.session_text(), settings()).value();
  struct Case {
    std::string id;
    std::string raw;
  };
  const Case cases[] = {
      {"file-1", "file-1"},           {"../../storage/roots", "..%2F..%2Fstorage%2Froots"},
      {"a?admin=1", "a%3Fadmin%3D1"}, {"a#frag", "a%23frag"},
      {"a%2Fb", "a%252Fb"},           {"a\\b", "a%5Cb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    service->clear_requests();
    auto reply = api_request(api, "POST", "/api/v1/drive/files/{}/tombstone", {c.id}).json_body("{}").send();
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ(reply->status(), 200);
    ASSERT_EQ(service->requests().size(), 1u);
    const auto sent = service->requests()[0];
    EXPECT_EQ(sent.raw_path, "/api/v1/drive/files/" + c.raw + "/tombstone");
    EXPECT_FALSE(sent.query.has_value());
    EXPECT_EQ(captured.back(), c.id);
  }
  service->clear_requests();
  for (const char* refused : {"", ".", ".."}) {
    auto reply = api_request(api, "POST", "/api/v1/drive/files/{}/tombstone", {refused}).send();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind(), http::HttpErrorKind::Builder);
  }
  auto missing = api_request(api, "POST", "/api/v1/drive/files/{}/tombstone", {}).send();
  EXPECT_FALSE(missing.has_value());
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(ClientRequests, ABrokenCookieValueIsRefusedBeforeSendingAndNotRetried) {
  auto api = new_api_client(base(), "value\r\nX-Injected: 1", settings()).value();
  auto result =
      api_call_with_retry([&] { return api_request(api, "GET", "/api/v1/drive/capabilities"); }, decode_json_value);
  ASSERT_FALSE(result.has_value());
  const auto* http = result.error().get<ApiError::Http>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->error.kind(), http::HttpErrorKind::Builder);
  EXPECT_TRUE(service->requests().empty());
  EXPECT_TRUE(clock.sleeps().empty());
}

}  // namespace
}  // namespace tervox::transport::testing
