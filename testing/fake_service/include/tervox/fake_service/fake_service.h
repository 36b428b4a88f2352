#pragma once
// The local service double: the service's endpoints on 127.0.0.1, over HTTPS
// (a test certificate authority made at start) and plain HTTP, with real
// state, a log of every request and per-route fault injection. Tests script it
// directly in process:
//
//   auto service = FakeService::start().value();
//   auto session = service->sign_in(service->add_account("a@example.test", "pw"));
//   service->inject("GET", "/api/v1/storage/roots", Fault::reply(503));
//   ... client with base URL service->https_url(), CA file service->ca_file(),
//       session text session.session_text() ...
//   EXPECT_EQ(service->requests_to("GET", "/api/v1/storage/roots").size(), 2);
//
// Thread safety: every method may be called from any thread while requests are
// being served. Handlers run on the HTTP library's worker threads.

#include <tervox/fake_service/fault.h>
#include <tervox/fake_service/request_log.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tervox::fake_service {

struct StartError {
  std::string message;
  std::string text() const { return message; }
};

struct Options {
  int https_port = 0;  // 0: an ephemeral port
  int http_port = 0;
  // Folder for the certificate files (created when missing, kept at stop).
  // Empty: a new temporary folder, removed when the service stops.
  std::filesystem::path state_dir;
};

// A signed-in session of a test account.
struct Session {
  std::string account_id;
  // The session cookies: tervox_access, tervox_device and tervox_session.
  std::map<std::string, std::string> cookies;
  std::uint64_t expires = 0;  // Unix seconds at which the access cookie expires

  // The client's session text: compact JSON {"cookies":{...},"expires":N}.
  std::string session_text() const;
  // The Cookie header value: name=value pairs in name order joined by "; ".
  std::string cookie_header() const;
};

// What a route handler sees of a request.
struct RouteCall {
  const httplib::Request& http;
  std::string_view scheme;                    // "https" or "http"
  std::map<std::string, std::string> params;  // the pattern's {name} captures, percent-decoded
  std::optional<std::string> account_id;      // the account of a valid session cookie
};
using RouteHandler = std::function<void(const RouteCall&, httplib::Response&)>;

enum class Access {
  Open,     // no session needed
  Account,  // a valid session cookie, else 401
};

class FakeService {
 public:
  // Makes the certificates, binds both ports on 127.0.0.1 and starts serving.
  [[nodiscard]] static std::expected<std::unique_ptr<FakeService>, StartError> start(Options options = {});
  // Stops both servers and joins their threads; stalled and slow answers end early.
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string https_url() const;  // "https://127.0.0.1:PORT"
  std::string http_url() const;   // "http://127.0.0.1:PORT"
  int https_port() const;
  int http_port() const;
  std::filesystem::path ca_file() const;  // PEM of the test certificate authority
  std::filesystem::path state_dir() const;

  // Request log, in arrival order.
  std::vector<LoggedRequest> requests() const;
  // The logged requests with this method and exactly this decoded path.
  std::vector<LoggedRequest> requests_to(std::string_view method, std::string_view path) const;
  void clear_requests();

  // Faults. `method` is "GET", "POST", ... or "*" for any; `pattern` is an
  // exact path or a pattern with {name} segments and an optional final "*"
  // (any rest), e.g. "/api/v1/storage/roots/{id}/devices".
  void inject(std::string method, std::string pattern, Fault fault);
  void inject(std::string method, std::string pattern, std::vector<Fault> faults);
  void clear_faults();
  // Faults injected but not yet used up.
  std::size_t pending_faults() const;

  // Adds a route (patterns as for faults). A route added later for the same
  // method and pattern replaces the earlier one; added routes are matched
  // before the built-in endpoints.
  void add_route(std::string method, std::string pattern, RouteHandler handler, Access access = Access::Open);

  // Accounts and sessions. `add_account` answers the new account's id.
  std::string add_account(std::string email, std::string password);
  Session sign_in(const std::string& account_id);
  // The session's cookies stop being accepted (401).
  void revoke_session(const Session& session);

  class Impl;

 private:
  explicit FakeService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tervox::fake_service
