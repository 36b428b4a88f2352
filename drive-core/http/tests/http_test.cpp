// The HTTP client over real HTTPS and HTTP on 127.0.0.1.

#include "tervox/http/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "tervox/retry/transport_error.h"
#include "tervox/testing/service_fixture.h"

namespace tervox::http::testing {
namespace {

using namespace std::chrono_literals;
using transport::testing::Fault;
using transport::testing::LoggedRequest;
using transport::testing::RouteCall;
using transport::testing::ServiceTest;

// Drives the HTTP client against a local service that can be told to misbehave, then compares what
// the caller got with what the service logged. A test registers routes, injects faults for a
// method and path, sends, and reads the reply. Failures show up in two places: before the head
// arrives `send` returns an `HttpError`, while later ones come out of the body reads as an
// `IoError` with the `HttpError` inside. Faults and the request log outlast a single request, so
// tests that loop over cases clear them in between. Large bodies come from a repeating letter
// pattern, so a wrong or misplaced piece is likely to show in a comparison.
std::string pattern_body(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  return body;
}

using HttpClientTest = ServiceTest;

TEST_F(HttpClientTest, SendsWhatTheRequestHolds) {
  add_body_route("POST", "/t/echo", "{}");
  // The length is given because of the zero byte: without it the string would end after "bin". The
  // line break at the end checks that the body is not treated as text.
  const std::string bytes("bin\0ary\r\n", 9);
  auto reply = client()
                   .request("POST", service->https_url() + "/t/echo?x=1")
                   .header("X-Tervox-Test", "yes")
                   .query("path", "a b/ä&=+")
                   .query("area", "plain")
                   .body(bytes)
                   .send();
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(reply->status(), 200);
  ASSERT_EQ(service->requests().size(), 1u);
  const LoggedRequest sent = service->requests()[0];
  EXPECT_EQ(sent.method, "POST");
  // Added pairs follow the query already in the URL, in call order. A space becomes "+", so a real
  // plus must become %2B, and "ä" is escaped as its two UTF-8 bytes, C3 and A4.
  EXPECT_EQ(sent.query, "x=1&path=a+b%2F%C3%A4%26%3D%2B&area=plain");
  const fake_service::Pairs pairs = {{"x", "1"}, {"path", "a b/ä&=+"}, {"area", "plain"}};
  EXPECT_EQ(sent.query_pairs, pairs);
  EXPECT_EQ(sent.body, bytes);
  EXPECT_EQ(sent.header("X-Tervox-Test"), "yes");
  EXPECT_EQ(sent.header("User-Agent"), "test-agent/1.0");
  EXPECT_EQ(sent.header("Accept"), "*/*");
  EXPECT_EQ(sent.header("Content-Length"), "9");
  // These three headers must stay away unless asked for. curl by itself labels a POST body as form
  // data and may wait for a "100 Continue" on a large one; without Accept-Encoding the service is
  // not invited to compress its reply.
  EXPECT_FALSE(sent.header("Content-Type").has_value());
  EXPECT_FALSE(sent.header("Expect").has_value());
  EXPECT_FALSE(sent.header("Accept-Encoding").has_value());
}

TEST_F(HttpClientTest, MethodsAndBodyKinds) {
  struct Case {
    const char* method;
    std::string body;
    bool json;
  };
  // The `json` flag selects `json_body`, which has to set the content type by itself, while a
  // plain body gets the type the test gives it. The last case is a POST without a body, which must
  // still go out as a POST.
  const Case cases[] = {
      {"GET", "", false},
      {"DELETE", "", false},
      {"PUT", pattern_body(3 * 1024 * 1024), false},  // large enough that curl would otherwise ask to continue
      {"POST", R"({"a":1})", true},
      {"POST", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The log is emptied for each case, so that the check for exactly one request below counts
    // this case alone.
    service->clear_requests();
    add_body_route(c.method, "/t/any", "ok", "text/plain");
    auto request = client().request(c.method, service->https_url() + "/t/any");
    if (c.json) {
      request.json_body(c.body);
    } else if (!c.body.empty()) {
      request.body(c.body).header("Content-Type", "application/octet-stream");
    }
    // Sending uses the request up, hence the move; a request needed again is cloned first.
    auto reply = std::move(request).send();
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    EXPECT_EQ(reply->read_to_end().value(), "ok");
    ASSERT_EQ(service->requests().size(), 1u);
    const LoggedRequest sent = service->requests()[0];
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.body, c.body);
    EXPECT_FALSE(sent.header("Expect").has_value());
    if (c.json) {
      EXPECT_EQ(sent.header("Content-Type"), "application/json");
    } else if (!c.body.empty()) {
      EXPECT_EQ(sent.header("Content-Type"), "application/octet-stream");
    }
  }
}

TEST_F(HttpClientTest, HeadComesFirstAndTheBodyInPiecesOfTheChosenSize) {
  const std::string body = pattern_body(300 * 1000);
  add_body_route("GET", "/t/big", body, "application/octet-stream");
  service->add_route("GET", "/t/head", [](const RouteCall&, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Request-Id", "r-1");
    res.set_content("x", "text/plain");
  });
  // A body that would take minutes: the head is there at once.
  service->inject("GET", "/t/head", Fault::real().slow_body(1, 60s));
  auto slow = client().request("GET", service->https_url() + "/t/head").send();
  ASSERT_TRUE(slow.has_value()) << slow.error().text();
  EXPECT_EQ(slow->status(), 201);
  // The route set "X-Request-Id", so this finds the header by a name in different case.
  EXPECT_EQ(slow->header("x-request-id"), "r-1");
  EXPECT_EQ(slow->header("Content-Type"), "text/plain");
  EXPECT_EQ(slow->url().serialize(), service->https_url() + "/t/head");

  auto reply = client().request("GET", service->https_url() + "/t/big").send();
  ASSERT_TRUE(reply.has_value());
  std::string collected;
  char piece[7000];
  // A read may return less than the buffer holds, and 0 means the end. With 300,000 bytes and a
  // 7,000-byte buffer this takes at least 43 reads.
  while (true) {
    auto n = reply->read(piece);
    ASSERT_TRUE(n.has_value()) << n.error().text();
    if (*n == 0) break;
    EXPECT_LE(*n, sizeof piece);
    collected.append(piece, *n);
  }
  EXPECT_EQ(collected, body);
  // Reading past the end is allowed and gives 0 again, not an error.
  EXPECT_EQ(reply->read(piece).value(), 0u);
}

TEST_F(HttpClientTest, StopEndsAStalledBodyRead) {
  add_body_route("GET", "/t/slow", std::string(1000, 's'), "text/plain");
  service->inject("GET", "/t/slow", Fault::real().slow_body(10, 60s));
  // The allowance of 120 s is longer than the 60 s pause in the body, so a time-out cannot be what
  // ends the read.
  auto reply = client(120s).request("GET", service->https_url() + "/t/slow").send();
  ASSERT_TRUE(reply.has_value());
  char piece[64];
  std::size_t got = 0;
  std::atomic<bool> stop = false;
  int asked = 0;
  // The stop comes from the caller's check, asked while the read waits for bytes.
  const StopCheck check = [&] {
    // The third question raises the flag, and it stays raised, so later questions get the same
    // answer.
    if (++asked == 3) stop = true;
    return stop.load();
  };
  while (true) {
    auto n = reply->read(piece, check);
    if (!n) {
      EXPECT_EQ(n.error().kind(), IoErrorKind::Interrupted);
      EXPECT_EQ(n.error().message(), "Операция остановлена пользователем");
      break;
    }
    // Zero would mean a complete body. A stop must come as an error, or the caller would take the
    // 10 bytes for the whole text.
    ASSERT_NE(*n, 0u) << "the body ended before the stop";
    got += *n;
  }
  // The service sends 10 bytes and then pauses, so exactly those were handed over before the stop.
  EXPECT_EQ(got, 10u);
}

// The local port of `fd` when it is a TCP socket connected to `peer_port`.
std::optional<int> client_socket_to(int fd, int peer_port) {
  sockaddr_in peer{}, local{};
  socklen_t peer_len = sizeof peer, local_len = sizeof local;
  // The call also fails for plain files and unconnected sockets, so any open descriptor can be
  // passed in. IPv6 sockets are left out by the family check.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || peer.sin_family != AF_INET) {
    return std::nullopt;
  }
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return std::nullopt;
  // Client and server run in this one process, so both ends of a connection are among its
  // descriptors. The client's end is the one whose peer has the service's port; on the server's
  // end that port is the local one. Ports are stored in network byte order and must be converted
  // before comparing.
  if (ntohs(peer.sin_port) != peer_port) return std::nullopt;
  return ntohs(local.sin_port);
}

TEST_F(HttpClientTest, ConnectionsAreNotInheritedByStartedProcesses) {
  add_body_route("GET", "/t/slow", std::string(100, 's'), "text/plain");
  service->inject("GET", "/t/slow", Fault::real().slow_body(10, 60s));
  // `reply` stays alive with its body unfinished, which keeps the connection open while the
  // descriptors are examined.
  auto reply = client().request("GET", service->https_url() + "/t/slow").send();
  ASSERT_TRUE(reply.has_value());
  int client_sockets = 0;
  // Linux lists the open descriptors of the process here, with their numbers as file names.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    if (!client_socket_to(fd, service->https_port())) continue;
    ++client_sockets;
    // A descriptor with this flag is closed when a started process loads its program. Without it
    // the child would hold the connection open after the client had closed it.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "socket " << fd;
  }
  // Guards against an empty pass: had the loop found no client socket, the flag would never have
  // been checked.
  EXPECT_GE(client_sockets, 1);
}

// With default options a redirect is an ordinary reply: its status and Location are passed on, and
// the single logged request shows that the target was not asked.
TEST_F(HttpClientTest, RedirectsReachTheCaller) {
  service->inject("GET", "/t/moved", Fault::redirect(service->https_url() + "/t/elsewhere"));
  auto reply = client().request("GET", service->https_url() + "/t/moved").send();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status(), 302);
  EXPECT_EQ(reply->header("location"), service->https_url() + "/t/elsewhere");
  EXPECT_FALSE(reply->error_for_status().has_value());
  EXPECT_EQ(service->requests().size(), 1u);
}

TEST_F(HttpClientTest, AClientThatFollowsRedirectsAnswersWhereTheChainEnds) {
  HttpClientOptions options;
  options.extra_ca_file = ca();
  // The first chain uses up this allowance exactly: one to two, two to three, three to final.
  options.max_redirects = 3;
  auto following = HttpClient::build(options);
  ASSERT_TRUE(following.has_value());
  add_body_route("GET", "/t/final", "the end", "text/plain");

  // Absolute and relative Locations, each redirect body left unread.
  service->inject("GET", "/t/one", Fault::reply(301, "moved", "text/plain").with_header("Location", "/t/two"));
  service->inject("GET", "/t/two", Fault::redirect(service->https_url() + "/t/three"));
  // A relative Location without a leading slash is resolved against the current URL, so "final"
  // seen from /t/three gives /t/final.
  service->inject("GET", "/t/three", Fault::reply(307, "", "").with_header("Location", "final"));
  auto reply = following->request("GET", service->https_url() + "/t/one?x=1").send();
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(reply->status(), 200);
  // The reply reports the address that answered, not the one asked for, and the first URL's "?x=1"
  // is not carried along.
  EXPECT_EQ(reply->url().serialize(), service->https_url() + "/t/final");
  EXPECT_EQ(reply->read_to_end().value(), "the end");
  // The first request and three redirects followed make four.
  EXPECT_EQ(service->requests().size(), 4u);

  // One redirect more than allowed fails the send, whatever the body says.
  service->clear_requests();
  // The path redirects to itself and the fault does not wear out, so no limit other than the
  // client's ends the chain.
  service->inject("GET", "/t/loop", Fault::redirect("/t/loop").forever());
  auto looped = following->request("GET", service->https_url() + "/t/loop").send();
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error().kind(), HttpErrorKind::Redirect);
  EXPECT_EQ(looped.error().text(), "сервер перенаправил запрос по недопустимому адресу");
  EXPECT_EQ(looped.error().url(), service->https_url() + "/t/loop");
  // Again four: the limit is noticed when the fourth reply asks for a further hop, and no fifth
  // request goes out.
  EXPECT_EQ(service->requests().size(), 4u);
  // The lasting fault has to be removed by hand.
  service->clear_faults();

  // A 3xx without a Location is a final reply; a 304 reaches the caller too.
  service->inject("GET", "/t/nowhere", Fault::reply(303, "", ""));
  auto nowhere = following->request("GET", service->https_url() + "/t/nowhere").send();
  ASSERT_TRUE(nowhere.has_value()) << nowhere.error().text();
  EXPECT_EQ(nowhere->status(), 303);

  // Mended: a refused redirect read as a request that could not be formed.
  // A chain that starts on https never goes to http, and none leaves http(s).
  add_body_route("GET", "/t/target", "served all the same", "text/plain");
  // /t/target is a working route, so following the redirect to it would succeed and show up in the
  // log. The last case starts at /t/hop, whose redirect to /t/off is allowed; the one after that
  // is refused, which shows that each hop is checked and not just the first.
  const struct {
    const char* what;
    std::string start;
    std::string location;  // where /t/off sends it
  } cases[] = {
      {"https to http", service->https_url() + "/t/off", service->http_url() + "/t/target"},
      {"https to file", service->https_url() + "/t/off", "file:///etc/passwd"},
      {"http to file", service->http_url() + "/t/off", "file:///etc/passwd"},
      {"after a followed hop", service->https_url() + "/t/hop", "file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Most cases never visit /t/hop, so its fault would otherwise be left over for the next round.
    service->clear_faults();
    service->clear_requests();
    service->inject("GET", "/t/hop", Fault::redirect("/t/off"));
    service->inject("GET", "/t/off", Fault::redirect(c.location));
    auto refused = following->request("GET", c.start).send();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), HttpErrorKind::Redirect);
    EXPECT_EQ(refused.error().text(), "сервер перенаправил запрос по недопустимому адресу");
    // Asking again would meet the same redirect, so the retry rules must not treat this as a
    // passing failure.
    EXPECT_FALSE(retry::is_transient_http_error(refused.error()));
    EXPECT_TRUE(service->requests_to("GET", "/t/target").empty());
  }
}

TEST_F(HttpClientTest, BadHeadersFailAsBuilderErrorsWithoutSending) {
  struct Case {
    std::string name;
    std::string value;
  };
  // A line break in a name or value would let it start a header of its own, and a zero byte would
  // cut it short where it is handled as a C string. Names may be neither empty nor contain a
  // space. The value with the zero byte is built with its length, 3, to keep all of it.
  const Case cases[] = {
      {"X-Id", "a\r\nX-Injected: 1"},
      {"X-Id", "a\nb"},
      {"X-Id", "a\rb"},
      {"X-Id", std::string("a\0b", 3)},
      {"X Id", "v"},
      {"", "v"},
      {"X-Id\r\n", "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    auto reply = client().request("GET", service->https_url() + "/t/none").header(c.name, c.value).send();
    ASSERT_FALSE(reply.has_value());
    // `header` returns the request for chaining and has no way to report a bad value, so the error
    // is kept and comes out of `send`.
    EXPECT_EQ(reply.error().kind(), HttpErrorKind::Builder);
    EXPECT_FALSE(retry::is_transient_http_error(reply.error()));
  }
  // The space makes the host invalid, so this fails while the URL is read, before any name lookup.
  auto bad_url = client().request("GET", "https://exa mple.com/").send();
  ASSERT_FALSE(bad_url.has_value());
  EXPECT_EQ(bad_url.error().kind(), HttpErrorKind::Builder);
  // The log was never cleared in this test, so an empty one covers all seven header cases.
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(HttpClientTest, FailureKindsOfTheClient) {
  // Whole-request time-out before the head.
  service->inject("GET", "/t/stall", Fault::real().stalled(10s));
  add_body_route("GET", "/t/stall", "late");
  // The client gives up after 300 ms, long before the 10 s stall ends.
  auto stalled = client(300ms).request("GET", service->https_url() + "/t/stall").send();
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind(), HttpErrorKind::Request);
  // The connection was made and the wait was for the head, so this is a time-out but not a
  // connection failure. The refused port below is the reverse.
  EXPECT_TRUE(stalled.error().is_timeout());
  EXPECT_FALSE(stalled.error().is_connect());

  // Nothing listens on port 1.
  auto refused = client().request("GET", "https://127.0.0.1:1/").send();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), HttpErrorKind::Request);
  EXPECT_TRUE(refused.error().is_connect());
  EXPECT_FALSE(refused.error().is_timeout());
  EXPECT_TRUE(retry::is_transient_http_error(refused.error()));

  // Without the test authority the certificate is not trusted.
  ::unsetenv("TERVOX_CA_FILE");
  // The variable is removed first because building a client reads it; left set, it would supply
  // the very authority this check needs absent.
  auto untrusting = HttpClient::build({});
  ASSERT_TRUE(untrusting.has_value());
  auto untrusted = untrusting->request("GET", service->https_url() + "/t/stall").send();
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind(), HttpErrorKind::Request);
  // The certificate is rejected in the handshake, so this counts as a failure to connect although
  // the port did answer.
  EXPECT_TRUE(untrusted.error().is_connect());

  // A CA setting that names no certificate stops the client from being built.
  HttpClientOptions broken;
  broken.extra_ca_file = "/nonexistent/ca.pem";
  auto not_built = HttpClient::build(broken);
  ASSERT_FALSE(not_built.has_value());
  // The bad path is reported at build time and not put off until the first request.
  EXPECT_EQ(not_built.error().kind(), HttpErrorKind::Builder);
  // The setting names the extra authority when no option does.
  ::setenv("TERVOX_CA_FILE", ca().c_str(), 1);
  // The setting is taken in here: the variable is gone again before the request below, which still
  // trusts the service.
  auto from_setting = HttpClient::build({});
  ::unsetenv("TERVOX_CA_FILE");
  ASSERT_TRUE(from_setting.has_value());
  // A value from `send` means that a reply head came, whatever its status; trust is what matters
  // here, so the status is not looked at.
  EXPECT_TRUE(from_setting->request("GET", service->https_url() + "/api/v1/none").send().has_value());
}

TEST_F(HttpClientTest, BodyFailuresCarryTheClientError) {
  add_body_route("GET", "/t/big", pattern_body(100000), "application/octet-stream");
  service->inject("GET", "/t/big", Fault::real().cut_after_bytes(100));
  auto cut = client().request("GET", service->https_url() + "/t/big").send();
  // The connection breaks after 100 of 100,000 body bytes, when the head has already arrived. The
  // send therefore succeeds and the loss shows up in the body read.
  ASSERT_TRUE(cut.has_value());
  auto body = cut->read_to_end();
  ASSERT_FALSE(body.has_value());
  // The read error wraps the client's own, and the null check comes first because the lookup gives
  // null when no such error is inside.
  const HttpError* inner = body.error().inner_as<HttpError>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->kind(), HttpErrorKind::Body);
  EXPECT_TRUE(retry::is_transient_io_error(body.error()));
  // The failure stays.
  char piece[16];
  // After a failure a further read must fail again. Returning 0 would make the cut body look
  // complete.
  EXPECT_FALSE(cut->read(piece).has_value());

  // A body that stops moving is cut by the stall limit, as a time-out worth a retry.
  service->inject("GET", "/t/big", Fault::real().slow_body(10, 60s));
  HttpClientOptions stalling;
  stalling.timeout = 60s;
  // Much shorter than both the 60 s pause and the 60 s time-out, so this limit is the one that
  // fires.
  stalling.stall_limit = 500ms;
  stalling.extra_ca_file = ca();
  // The client is a temporary and is gone when this statement ends, while the reply is read
  // afterwards, so a reply must not depend on the client object staying alive.
  auto slow = HttpClient::build(stalling).value().request("GET", service->https_url() + "/t/big").send();
  ASSERT_TRUE(slow.has_value());
  auto timed_out = slow->read_to_end();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind(), IoErrorKind::TimedOut);
  ASSERT_NE(timed_out.error().inner_as<HttpError>(), nullptr);
  EXPECT_EQ(timed_out.error().inner_as<HttpError>()->kind(), HttpErrorKind::Body);
  EXPECT_TRUE(timed_out.error().inner_as<HttpError>()->is_timeout());
  // The text names the stall; a body cut by the bound on the whole exchange gets a different one,
  // as the next test checks.
  EXPECT_EQ(timed_out.error().text(), kBodyStalledText);
  EXPECT_TRUE(retry::is_transient_io_error(timed_out.error()));
}

// Mended: a body that kept arriving until the bound on the whole exchange
// was reported as stalled.
TEST_F(HttpClientTest, ABodyStillArrivingAtTheWholeBoundIsNotCalledStalled) {
  // One byte every 100 ms of 100,000: the drip would last hours, and never
  // stalls for the minute of the stall limit.
  add_body_route("GET", "/t/drip", pattern_body(100000), "application/octet-stream");
  service->inject("GET", "/t/drip", Fault::real().slow_body(1, 100ms));
  HttpClientOptions bounded;
  bounded.timeout = 60s;
  bounded.stall_limit = 60s;
  // The other two limits are 60 s, so this one must end the read, after roughly 50 bytes at one
  // every 100 ms.
  bounded.total_limit = 5s;  // ample for the head, however loaded the machine
  bounded.extra_ca_file = ca();
  auto reply = HttpClient::build(bounded).value().request("GET", service->https_url() + "/t/drip").send();
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  auto body = reply->read_to_end();
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind(), IoErrorKind::TimedOut);
  const HttpError* inner = body.error().inner_as<HttpError>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->kind(), HttpErrorKind::Body);
  EXPECT_TRUE(inner->is_timeout());
  // Both limits give the same kinds and a time-out; this flag and the text are what tell them
  // apart.
  EXPECT_TRUE(inner->is_past_total_limit());
  EXPECT_EQ(body.error().text(), kNoTimelyReplyText);
  EXPECT_TRUE(retry::is_transient_io_error(body.error()));
}

TEST_F(HttpClientTest, CopiesForAnotherAttempt) {
  add_body_route("PUT", "/t/chunk", "{}");
  auto request = client().request("PUT", service->http_url() + "/t/chunk").body("chunk-bytes").query("i", "3");
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Each attempt sends a copy and the original stays unsent, so body and query are still there
    // for the second round.
    auto copy = request.try_clone();
    ASSERT_TRUE(copy.has_value());
    ASSERT_TRUE(std::move(*copy).send().has_value());
  }
  auto sent = service->requests_to("PUT", "/t/chunk");
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.scheme, "http");
    EXPECT_EQ(r.body, "chunk-bytes");
    EXPECT_EQ(r.query, "i=3");
  }

  // A body read once from a source cannot be copied, but it is sent whole.
  std::string source = pattern_body(200000);
  // The position lives outside the callback and only moves forward, so a second copy of the
  // request would start where the first one stopped reading. Both locals are captured by reference
  // and must outlive the send.
  std::size_t offset = 0;
  auto streamed = client()
                      .request("PUT", service->https_url() + "/t/chunk")
                      .body_stream(
                          [&](std::span<char> out) -> std::expected<std::size_t, IoError> {
                            // Never gives more than the buffer takes or the source has left. With
                            // a 60,000-byte buffer, 200,000 bytes come as three full pieces, then
                            // 20,000, then 0 for the end.
                            const std::size_t n = std::min(out.size(), source.size() - offset);
                            std::copy_n(source.data() + offset, n, out.data());
                            offset += n;
                            return n;
                          },
                          source.size());
  EXPECT_FALSE(streamed.try_clone().has_value());
  ASSERT_TRUE(std::move(streamed).send().has_value());
  // The two copies sent earlier are in the same log, so the streamed body is in the last entry.
  EXPECT_EQ(service->requests_to("PUT", "/t/chunk").back().body, source);
}

// A reply lost after the service applied the request, on a connection an
// earlier request left open: curl on its own would send the request again on
// a fresh connection, which for a POST could make a second root, folder or
// upload on the service.
TEST_F(HttpClientTest, ARequestThatMayChangeTheServiceTwiceGoesOutOnceWhenItsReplyIsLost) {
  struct Case {
    const char* method;
    std::string body;
    std::size_t sends;  // how often the service sees it
  };
  // The method decides, not the body: even an empty POST goes out once. PUT, DELETE and GET are
  // idempotent, so repeating them leaves the service in the same state, and two sends are
  // expected.
  const Case cases[] = {
      {"POST", R"({"name":"Docs"})", 1},
      {"POST", "", 1},
      {"PATCH", pattern_body(100000), 1},
      {"PUT", "chunk", 2},
      {"DELETE", "", 2},
      {"GET", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " with a body of " + std::to_string(c.body.size()));
    service->clear_requests();
    add_body_route("GET", "/t/warm", "{}");
    add_body_route(c.method, "/t/change", R"({"id":"r-1"})");
    // Both requests must come from this one client, since the open connection waits in its pool. A
    // new client would start on a fresh connection and never meet the case under test.
    const HttpClient http = client();
    // Read to its end, so that the warm connection goes back to the client's
    // pool (a reply dropped before its body ends closes its connection).
    auto warm = http.request("GET", service->https_url() + "/t/warm").send();
    ASSERT_TRUE(warm.has_value());
    ASSERT_TRUE(warm->read_to_end().has_value());
    // For the methods sent twice, this fault hits the first send; the second gets the route's
    // normal reply, hence the 200 below.
    service->inject(c.method, "/t/change", Fault::applied_then_dropped());
    auto request = http.request(c.method, service->https_url() + "/t/change");
    if (!c.body.empty()) request.body(c.body);
    auto reply = std::move(request).send();
    const auto sent = service->requests_to(c.method, "/t/change");
    ASSERT_EQ(sent.size(), c.sends);
    for (const auto& r : sent) EXPECT_EQ(r.body, c.body);
    if (c.sends == 1) {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().kind(), HttpErrorKind::Request);
      // The request had already gone out over an open connection. Calling this a connection
      // failure would wrongly tell the caller that the service had not seen it.
      EXPECT_FALSE(reply.error().is_connect());
      // The retry rules still count the failure as passing: the client does not repeat the request
      // by itself but leaves the decision to its caller.
      EXPECT_TRUE(retry::is_transient_http_error(reply.error()));
    } else {
      ASSERT_TRUE(reply.has_value()) << reply.error().text();
      EXPECT_EQ(reply->status(), 200);
    }
    service->clear_faults();
  }

  // A redirect that keeps the method still sends the body again: the first
  // reply came.
  HttpClientOptions options;
  options.extra_ca_file = ca();
  options.max_redirects = 1;
  auto following = HttpClient::build(options);
  ASSERT_TRUE(following.has_value());
  add_body_route("POST", "/t/final", "{}");
  // Status 307 asks for the same method and body at the new address, so "payload" has to be
  // available for a second send.
  service->inject("POST", "/t/moved", Fault::reply(307, "", "").with_header("Location", "/t/final"));
  auto moved = following->request("POST", service->https_url() + "/t/moved").body("payload").send();
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_EQ(moved->status(), 200);
  const auto at_final = service->requests_to("POST", "/t/final");
  ASSERT_EQ(at_final.size(), 1u);
  EXPECT_EQ(at_final[0].body, "payload");
}

TEST_F(HttpClientTest, OneClientServesManyThreadsAtOnce) {
  add_body_route("GET", "/t/data", pattern_body(50000), "application/octet-stream");
  // One const client is used by all the threads without a lock, so starting requests must not need
  // outside synchronisation.
  const HttpClient shared = client();
  constexpr int kThreads = 4;
  constexpr int kRequests = 8;
  std::atomic<int> whole = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        // Every other reply is dropped half read, which must not spoil later requests.
        auto reply = shared.request("GET", service->https_url() + "/t/data").send();
        // A failed send is skipped here and shows up as a count that is too low after the threads
        // have ended.
        if (!reply) continue;
        // Half of each thread's eight requests have an even sum. Those replies are destroyed after
        // at most 100 of 50,000 bytes, in the middle of the body.
        if ((t + i) % 2 == 0) {
          char piece[100];
          (void)reply->read(piece);
          continue;
        }
        auto body = reply->read_to_end();
        if (body && *body == pattern_body(50000)) ++whole;
      }
    });
  }
  // Joining comes before the checks, so the counter and the log are final when they are read.
  for (auto& thread : threads) thread.join();
  // Of 4 × 8 = 32 requests 16 are read to the end, and all 16 must match the pattern.
  EXPECT_EQ(whole.load(), kThreads * kRequests / 2);
  // Exactly 32 also shows that dropping a reply half read did not cause a request to be sent
  // again.
  EXPECT_EQ(service->requests_to("GET", "/t/data").size(), static_cast<std::size_t>(kThreads * kRequests));
}

}  // namespace
}  // namespace tervox::http::testing
