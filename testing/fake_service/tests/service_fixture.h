/*
 * Starts a new service for each test and sends requests to it as an account that is already signed
 * in. The GET and POST helpers all end in one function that builds the request, and those acting
 * for a session add its cookie on the way. SetUp must run first, because the helpers use the
 * service and session it fills in.
 */
#pragma once
// A started double with one signed-in account, and request helpers over
// real HTTPS with the test authority trusted.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "curl_client.h"
#include "tervox/fake_service/fake_service.h"

namespace tervox::fake_service::testing {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeService::start();
    // On failure this returns from SetUp only, with service still null.
    ASSERT_TRUE(started) << started.error().text();
    service = std::move(*started);
    account = service->add_account("owner@example.test", "secret");
    session = service->sign_in(account);
  }

  // The target is appended unescaped, so query values must come already encoded, as in
  // path=Docs%2Fsealed.bin.
  CurlReply call(const std::string& method, const std::string& target, std::optional<std::string> body,
                 std::vector<std::string> headers) {
    CurlRequest r;
    r.method = method;
    r.url = service->https_url() + target;
    r.ca_file = service->ca_file().string();
    r.headers = std::move(headers);
    // Added after the caller's headers are assigned, since that assignment would discard it.
    if (body) r.headers.push_back("Content-Type: application/json");
    r.body = std::move(body);
    return perform(r);
  }
  CurlReply get(const std::string& target, std::vector<std::string> headers = {}) {
    return call("GET", target, std::nullopt, std::move(headers));
  }
  // Requests on behalf of `as` (the fixture's session by default).
  CurlReply get_as(const Session& as, const std::string& target) {
    return get(target, {"Cookie: " + as.cookie_header()});
  }
  CurlReply get_signed_in(const std::string& target) { return get_as(session, target); }
  CurlReply post_as(const Session& as, const std::string& target, const nlohmann::ordered_json& body) {
    return call("POST", target, body.dump(), {"Cookie: " + as.cookie_header()});
  }
  CurlReply post(const std::string& target, const nlohmann::ordered_json& body) {
    return post_as(session, target, body);
  }

  static nlohmann::ordered_json json(const CurlReply& reply) {
    // With exceptions off, a body that is not JSON gives a discarded value instead of throwing.
    return nlohmann::ordered_json::parse(reply.body, nullptr, false);
  }

  std::unique_ptr<FakeService> service;
  std::string account;
  Session session;
};

}  // namespace tervox::fake_service::testing
