/*
 * Gives a test its own running service with one account already signed in, and builds HTTP clients
 * that accept the service's certificate. SetUp fills in the service and session, so the helpers
 * work only from then on, not in a derived fixture's constructor.
 */
#pragma once
// A running service double and an HTTP client that trusts its test authority.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>

#include "tervox/fake_service/fake_service.h"
#include "tervox/http/http.h"
#include "tervox/platform/clock.h"
#include "tervox/retry/retry.h"

namespace tervox::transport::testing {

using fake_service::FakeService;
using fake_service::Fault;
using fake_service::LoggedRequest;
using fake_service::RouteCall;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeService::start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // service.
    ASSERT_TRUE(started) << started.error().text();
    service = std::move(*started);
    session = service->sign_in(service->add_account("owner@example.test", "secret"));
  }

  std::string ca() const { return service->ca_file().string(); }

  // The argument sets only the overall timeout; the connect timeout stays at 5 seconds.
  http::HttpClient client(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    http::HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(5);
    options.timeout = timeout;
    options.user_agent = "test-agent/1.0";
    options.extra_ca_file = ca();
    auto built = http::HttpClient::build(std::move(options));
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }

  // An open route answering `body` with `content_type`.
  void add_body_route(const std::string& method, const std::string& path, std::string body,
                      std::string content_type = "application/json") {
    // The handler keeps copies of both strings, because it runs after this call has returned.
    service->add_route(method, path, [body, content_type](const RouteCall&, httplib::Response& res) {
      res.set_content(body, content_type);
    });
  }

  std::unique_ptr<FakeService> service;
  fake_service::Session session;
  // Back-off waits of the test thread take no real time.
  platform::FakeClock clock;
  // Must stay declared after the clock: members are destroyed in reverse order, so the clock
  // outlives the guard that was given it.
  retry::RetryClockGuard clock_guard{clock};
};

}  // namespace tervox::transport::testing
