// The service double itself, over real HTTPS with libcurl: the trust chain,
// the request log, the session check and each kind of fault.

#include "tervox/fake_service/fake_service.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <thread>

#include "service_fixture.h"
#include "tervox/foundation/ids.h"
#include "upload_calls.h"

namespace tervox::fake_service {
namespace {

using testing::CurlReply;
using testing::CurlRequest;
using testing::perform;
using namespace std::chrono_literals;

// Several tests share this account route: unless a fault is scripted it answers 401 without a
// valid session and 200 with one, so the status alone tells which layer replied.
constexpr char kCapabilities[] = "/api/v1/drive/capabilities";

// The inherited fixture supplies the running service, a signed-in session and the request helpers;
// this class adds only a shorthand for routes with a fixed body. Faults and log entries pile up on
// that one service, so the order of calls within a test matters.
class FakeServiceTest : public testing::ServiceTest {
 protected:
  // An open route that answers `body` as JSON.
  void add_body_route(const std::string& path, std::string body) {
    // The handler runs later on a server thread, after this function has returned, so it holds its
    // own copy of the body instead of a reference.
    service->add_route("GET", path,
                       [body](const RouteCall&, httplib::Response& res) { res.set_content(body, "application/json"); });
  }
};

TEST_F(FakeServiceTest, HttpsVerifiesAgainstTheTestAuthorityOnly) {
  add_body_route("/ping", R"({"ok":true})");

  CurlReply trusted = get("/ping");
  EXPECT_EQ(trusted.code, CURLE_OK) << curl_easy_strerror(trusted.code);
  EXPECT_EQ(trusted.status, 200);
  EXPECT_EQ(trusted.body, R"({"ok":true})");

  // The certificate also names localhost.
  CurlRequest by_name;
  by_name.url = "https://localhost:" + std::to_string(service->https_port()) + "/ping";
  by_name.ca_file = service->ca_file().string();
  EXPECT_EQ(perform(by_name).code, CURLE_OK);

  // Without the test authority the chain is refused: verification stays on.
  CurlRequest untrusted;
  untrusted.url = service->https_url() + "/ping";
  EXPECT_EQ(perform(untrusted).code, CURLE_PEER_FAILED_VERIFICATION);

  // A certificate of the same authority for another host is refused.
  Options elsewhere;
  elsewhere.certificate_names = "DNS:elsewhere.test";
  auto other = FakeService::start(elsewhere);
  ASSERT_TRUE(other) << other.error().text();
  CurlRequest wrong_host;
  wrong_host.url = (*other)->https_url() + "/ping";
  // The request trusts the second service's own CA file, so the chain itself holds and only the
  // host name missing from the certificate can cause the refusal.
  wrong_host.ca_file = (*other)->ca_file().string();
  EXPECT_EQ(perform(wrong_host).code, CURLE_PEER_FAILED_VERIFICATION);

  CurlRequest plain;
  plain.url = service->http_url() + "/ping";
  CurlReply plain_reply = perform(plain);
  EXPECT_EQ(plain_reply.code, CURLE_OK);
  EXPECT_EQ(plain_reply.body, R"({"ok":true})");
  // The three entries are the trusted call, the localhost call and the plain one; the wrong-host
  // request went to the other service, which keeps its own log. The assertion is fatal because the
  // next lines index into the list.
  ASSERT_EQ(service->requests().size(), 3u);  // the refused handshake never reached the server
  EXPECT_EQ(service->requests()[0].scheme, "https");
  EXPECT_EQ(service->requests()[2].scheme, "http");
}

TEST_F(FakeServiceTest, LogsEveryPartOfARequest) {
  CurlRequest r;
  r.method = "POST";
  // The query packs the awkward cases into one line: a plus sign for a space, an encoded slash, an
  // empty piece between two ampersands, a repeated name and a name without a value.
  r.url = service->https_url() + "/api/v1/some%20thing?b=x+y&a=%2F&&b=2&flag";
  r.ca_file = service->ca_file().string();
  r.headers = {"Content-Type: application/json", "X-Tervox-Test: one", "X-Tervox-Test: two"};
  // The explicit length keeps the zero byte inside the body. Built from the literal alone, the
  // string would stop after the six characters before it.
  r.body = std::string("{\"k\":\"\0v\"}", 10);
  EXPECT_EQ(perform(r).status, 404);  // no such route; still logged

  const auto logged = service->requests();
  ASSERT_EQ(logged.size(), 1u);
  const LoggedRequest& e = logged[0];
  EXPECT_EQ(e.method, "POST");
  // The raw path and the query stay exactly as sent, while the path and the pairs are decoded; a
  // test can therefore check either the encoding or the meaning.
  EXPECT_EQ(e.raw_path, "/api/v1/some%20thing");
  EXPECT_EQ(e.path, "/api/v1/some thing");
  EXPECT_EQ(e.query, "b=x+y&a=%2F&&b=2&flag");
  // Pairs keep the order of the query and both values of "b". The empty piece yields no pair, and
  // "flag" gets an empty value.
  const Pairs expected_pairs{{"b", "x y"}, {"a", "/"}, {"b", "2"}, {"flag", ""}};
  EXPECT_EQ(e.query_pairs, expected_pairs);
  // With a repeated name the first value wins: "x y", not "2".
  EXPECT_EQ(e.query_value("b"), "x y");
  EXPECT_EQ(e.header("content-type"), "application/json");
  EXPECT_EQ(e.header_values("X-Tervox-Test"), (std::vector<std::string>{"one", "two"}));
  // httplib adds REMOTE_ADDR to the headers of a request by itself; the log must show only what
  // the client sent.
  EXPECT_FALSE(e.header("REMOTE_ADDR"));
  EXPECT_EQ(e.body, std::string("{\"k\":\"\0v\"}", 10));

  get("/x?");
  // A bare question mark gives a query that is present but empty, while no question mark gives no
  // query at all. Both requests stay in the log, so the second check reads index 1.
  EXPECT_EQ(service->requests_to("GET", "/x").at(0).query, "");
  get("/x");
  EXPECT_FALSE(service->requests_to("GET", "/x").at(1).query);

  service->clear_requests();
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(FakeServiceTest, AccountEndpointsNeedAValidSessionCookie) {
  EXPECT_EQ(get(kCapabilities).status, 401);
  EXPECT_EQ(get(kCapabilities, {"Cookie: tervox_session=unknown"}).status, 401);

  CurlReply ok = get_signed_in(kCapabilities);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"protocol":"sync-versions-repair-v1"})");
  // The older session form carries only the session cookie; it is enough.
  EXPECT_EQ(get(kCapabilities, {"Cookie: tervox_session=" + session.cookies.at("tervox_session")}).status, 200);

  // The client sends the same cookies before and after this call, so the 401 that follows can only
  // come from the service no longer accepting the session.
  service->revoke_session(session);
  EXPECT_EQ(get_signed_in(kCapabilities).status, 401);
}

TEST_F(FakeServiceTest, SessionTextIsACookieBundle) {
  const std::string text = session.session_text();
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test that also fixes "tervox_access" as the first cookie.
  EXPECT_EQ(text.rfind(R"({"cookies":{"tervox_access":")", 0), 0u) << text;
  EXPECT_NE(text.find(R"(,"expires":)" + std::to_string(session.expires) + "}"), std::string::npos) << text;
  const std::string header = session.cookie_header();
  // The cookies appear in alphabetical order, joined by a semicolon and a space; a change in
  // either breaks this exact comparison.
  EXPECT_EQ(header, "tervox_access=" + session.cookies.at("tervox_access") +
                        "; tervox_device=" + session.cookies.at("tervox_device") +
                        "; tervox_session=" + session.cookies.at("tervox_session"));
}

TEST_F(FakeServiceTest, StatusSequenceComesBeforeTheRealAnswer) {
  // Each matching request takes the next fault in the list: first 503 with Retry-After, then a
  // plain 503, then nothing is left and the route itself answers 200.
  service->inject("GET", kCapabilities,
                  {Fault::reply(503, R"({"error":"busy"})").with_retry_after("1"), Fault::reply(503)});
  CurlReply first = get_signed_in(kCapabilities);
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.header("Retry-After"), "1");
  EXPECT_EQ(first.body, R"({"error":"busy"})");
  CurlReply second = get_signed_in(kCapabilities);
  EXPECT_EQ(second.status, 503);
  EXPECT_FALSE(second.header("Retry-After"));
  EXPECT_EQ(get_signed_in(kCapabilities).status, 200);
  EXPECT_EQ(service->pending_faults(), 0u);

  // Headers of the service's error replies, and none at all for the content type.
  service->inject("GET", kCapabilities, Fault::reply(500, "oops", "").with_header("x-request-id", "abc-123"));
  CurlReply bare = get_signed_in(kCapabilities);
  EXPECT_EQ(bare.status, 500);
  EXPECT_EQ(bare.body, "oops");
  EXPECT_FALSE(bare.header("Content-Type"));
  EXPECT_EQ(bare.header("x-request-id"), "abc-123");

  // A scripted answer does not need a session.
  service->inject("GET", kCapabilities, Fault::reply(404).repeated(2));
  EXPECT_EQ(get(kCapabilities).status, 404);
  EXPECT_EQ(get(kCapabilities).status, 404);
  // The two repeats are spent, so the third request without a cookie meets the session check
  // again. This 401 shows that the 404s came from the fault and not from the route.
  EXPECT_EQ(get(kCapabilities).status, 401);
}

TEST_F(FakeServiceTest, RedirectIsAnsweredAsIs) {
  service->inject("GET", kCapabilities, Fault::redirect("https://elsewhere.example/"));
  CurlReply r = get_signed_in(kCapabilities);
  // Seeing the 302 itself also shows that the client helper hands back the redirect instead of
  // following it to the other host.
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "https://elsewhere.example/");
}

TEST_F(FakeServiceTest, BodyShapesChangeTheRealReply) {
  add_body_route("/record", R"({"id":"r1","name":"Photos","size":3})");
  add_body_route("/list", R"([{"id":"a","n":1},{"id":"b","n":2}])");
  struct Case {
    const char* path;
    BodyShape shape;
    const char* body;
  };
  // The expected bodies fix how each shape rewrites the route's JSON. DuplicateKey repeats the
  // first member, and in a list only that of the first element. ArrayForm drops the keys and keeps
  // the values in order, so {"id":"a","n":1} becomes ["a",1].
  const Case cases[] = {
      {"/record", BodyShape::Empty, ""},
      {"/record", BodyShape::NotJson, "<html>not json</html>"},
      {"/record", BodyShape::DuplicateKey, R"({"id":"r1","id":"r1","name":"Photos","size":3})"},
      {"/record", BodyShape::ArrayForm, R"(["r1","Photos",3])"},
      {"/list", BodyShape::DuplicateKey, R"([{"id":"a","id":"a","n":1},{"id":"b","n":2}])"},
      {"/list", BodyShape::ArrayForm, R"([["a",1],["b",2]])"},
  };
  for (const Case& c : cases) {
    service->inject("GET", c.path, Fault::real().shaped(c.shape));
    CurlReply r = get(c.path);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(get(c.path).status, 200);  // the fault was used up
  }
}

TEST_F(FakeServiceTest, CutConnectionDeliversOnlyThePrefix) {
  const std::string big(10000, 'x');
  add_body_route("/big", big);
  // The header still announces 10000 bytes while the connection ends after 100. That mismatch is
  // what makes libcurl report a partial file, so the length must not be adjusted to the cut.
  service->inject("GET", "/big", Fault::real().cut_after_bytes(100));
  CurlReply cut = get("/big");
  EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body, big.substr(0, 100));
  EXPECT_EQ(cut.header("Content-Length"), "10000");

  // A cut at zero still sends the status line and headers, unlike a dropped connection, where the
  // client sees status 0. It also works on a scripted reply, not just on a real one.
  service->inject("GET", "/big", Fault::reply(500, big).cut_after_bytes(0));
  CurlReply empty = get("/big");
  EXPECT_EQ(empty.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(empty.status, 500);
  EXPECT_TRUE(empty.body.empty());

  EXPECT_EQ(get("/big").body, big);
}

TEST_F(FakeServiceTest, FaultsApplyToAStreamedBody) {
  // An added route that streams its body in chunks of its own.
  service->add_route("GET", "/stream", [](const RouteCall&, httplib::Response& res) {
    // The provider is called repeatedly with the bytes written so far: offsets 0, 10, 20, 30 and
    // 40 each write ten bytes, and offset 50 ends the body, for 50 in total.
    res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= 50) {
        sink.done();
        return true;
      }
      return sink.write("0123456789", 10);
    });
  });
  EXPECT_EQ(get("/stream").body.size(), 50u);

  // The cut at 23 falls inside the third chunk of ten, so it has to count bytes of the body and
  // not the route's own chunks: 10 + 10 + 3.
  service->inject("GET", "/stream", {Fault::real().cut_after_bytes(23), Fault::real().slow_body(3, 1ms)});
  CurlReply cut = get("/stream");
  // A chunked reply announces no length, so the cut shows as a missing end of the stream; the test
  // accepts any error code here.
  EXPECT_NE(cut.code, CURLE_OK);
  EXPECT_EQ(cut.body, "01234567890123456789012");
  CurlReply slow = get("/stream");
  EXPECT_EQ(slow.code, CURLE_OK);
  EXPECT_EQ(slow.body.size(), 50u);
}

TEST_F(FakeServiceTest, DroppedOrResetConnectionGivesNoReplyAtAll) {
  struct Case {
    bool tls;
    Fault fault;
  };
  const Case cases[] = {
      {true, Fault::drop_connection()},
      {false, Fault::drop_connection()},
      {true, Fault::reset_connection()},
      {false, Fault::reset_connection()},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.tls ? "https " : "http ") + (c.fault.reset ? "reset" : "drop");
    service->inject("GET", kCapabilities, c.fault);
    CurlRequest r;
    r.url = (c.tls ? service->https_url() : service->http_url()) + kCapabilities;
    r.ca_file = service->ca_file().string();
    // This request carries no cookie. Had the fault not applied, the reply would be a 401 with
    // headers and not status 0 with none.
    const CurlReply ended = perform(r);
    EXPECT_NE(ended.code, CURLE_OK) << what;
    EXPECT_EQ(ended.status, 0) << what;
    EXPECT_TRUE(ended.headers.empty()) << what;
    if (!c.tls) {
      // Plain HTTP tells the two apart: end of stream against a reset.
      EXPECT_EQ(ended.code, c.fault.reset ? CURLE_RECV_ERROR : CURLE_GOT_NOTHING) << what;
    }
    // The connection after it is served normally.
    r.headers = {"Cookie: " + session.cookie_header()};
    EXPECT_EQ(perform(r).status, 200) << what;
  }
}

// A reply lost after the route made its change: the client reads nothing, yet
// the service did the work; an oversized reply is the same record padded.
TEST_F(FakeServiceTest, AppliedThenDroppedAndOversizedAnswers) {
  // The handler counts on a server thread while the test reads the value on its own, hence the
  // atomic.
  std::atomic<int> calls = 0;
  service->add_route(
      "POST", "/count",
      [&calls](const RouteCall&, httplib::Response& res) {
        res.set_content(R"({"calls":)" + std::to_string(++calls) + "}", "application/json");
      },
      Access::Open);
  // The first request counts to 1 and loses its reply, the second counts to 2 and is padded to
  // 1,048,576 bytes, and the third meets no fault and answers 3.
  service->inject("POST", "/count", {Fault::applied_then_dropped(), Fault::real().oversized(1 << 20)});
  CurlRequest r;
  r.method = "POST";
  r.body = "";
  r.url = service->https_url() + "/count";
  r.ca_file = service->ca_file().string();
  const CurlReply lost = perform(r);
  EXPECT_NE(lost.code, CURLE_OK);
  EXPECT_EQ(lost.status, 0);
  EXPECT_EQ(calls, 1);

  const CurlReply padded = perform(r);
  EXPECT_EQ(padded.code, CURLE_OK);
  ASSERT_EQ(padded.body.size(), std::size_t{1} << 20);
  // Comparing parsed values lets the padding change the text but not the JSON: an extra member
  // added to reach the size would fail here.
  EXPECT_EQ(nlohmann::json::parse(padded.body), nlohmann::json::parse(R"({"calls":2})"));
  EXPECT_EQ(perform(r).body, R"({"calls":3})");
}

TEST_F(FakeServiceTest, SlowBodyArrivesWhole) {
  std::string body;
  // The letters cycle, so a lost or misplaced piece would show in the comparison, which a body of
  // one repeated letter could hide.
  for (int i = 0; i < 100; ++i) body += static_cast<char>('a' + i % 26);
  add_body_route("/slow", body);
  service->inject("GET", "/slow", Fault::real().slow_body(7, 5ms));
  CurlReply r = get("/slow");
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.body, body);
}

TEST_F(FakeServiceTest, StallOutlastsAShortClientTimeout) {
  service->inject("GET", kCapabilities, Fault::real().stalled(5s));
  CurlRequest r;
  r.url = service->https_url() + kCapabilities;
  r.ca_file = service->ca_file().string();
  // The client gives up after 200 ms, far below the five-second stall, so a slow machine does not
  // blur the result.
  r.timeout_ms = 200;
  EXPECT_EQ(perform(r).code, CURLE_OPERATION_TIMEDOUT);
}

TEST_F(FakeServiceTest, StoppingEndsStalledAndSlowAnswers) {
  add_body_route("/slow", std::string(1000, 's'));
  service->inject("GET", kCapabilities, Fault::real().stalled(60s));
  service->inject("GET", "/slow", Fault::real().slow_body(10, 60s));
  // Both strings are copied before the threads start, because the service is destroyed while the
  // clients are still waiting and they must not reach through it.
  const std::string url = service->https_url();
  const std::string ca = service->ca_file().string();
  CurlReply stalled;
  CurlReply slow;
  // The client limit of 30 seconds is shorter than the 60-second faults. If stopping did not end
  // the answers, both clients would run into their own time-out and the checks below would fail.
  std::thread a([&] { stalled = perform({"GET", url + kCapabilities, {}, {}, ca, 30000}); });
  std::thread b([&] { slow = perform({"GET", url + "/slow", {}, {}, ca, 30000}); });
  while (service->requests().size() < 2) std::this_thread::sleep_for(1ms);
  // Both requests are in the log by now, so the service is stopped with the two answers under way.
  // The replies are read only after the joins, when the threads no longer write them.
  service.reset();
  a.join();
  b.join();
  // Neither client waited for its own time-out.
  EXPECT_NE(stalled.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_NE(slow.code, CURLE_OPERATION_TIMEDOUT);
}

TEST_F(FakeServiceTest, FaultsAndRoutesMatchByMethodAndPattern) {
  std::atomic<int> calls = 0;
  // Written on a server thread; the reply reaching the client is no
  // synchronisation the memory model (or ThreadSanitizer) knows of.
  std::mutex captured_lock;
  std::string captured;
  const auto captured_now = [&] {
    const std::scoped_lock held(captured_lock);
    return captured;
  };
  service->add_route("POST", "/api/v1/storage/roots/{id}/devices", [&](const RouteCall& call, httplib::Response& res) {
    ++calls;
    const std::scoped_lock held(captured_lock);
    captured = call.params.at("id");
    res.set_content("{}", "application/json");
  });
  // The asterisk stands for any method, and at the end of the pattern it covers one segment
  // ("roots") as well as several ("roots/a%2Fb/devices").
  service->inject("*", "/api/v1/storage/*", Fault::reply(429).forever());
  const auto post = [&](const std::string& path) { return call("POST", path, "{}", {}).status; };
  EXPECT_EQ(post("/api/v1/storage/roots/a%2Fb/devices"), 429);
  EXPECT_EQ(post("/api/v1/storage/roots"), 429);
  EXPECT_EQ(service->pending_faults(), 1u);  // a "forever" fault stays
  service->clear_faults();

  EXPECT_EQ(post("/api/v1/storage/roots/a%2Fb/devices"), 200);
  EXPECT_EQ(captured_now(), "a/b");  // an encoded "/" stays inside its segment
  EXPECT_EQ(post("/api/v1/storage/roots/a/b/devices"), 404);
  // An empty segment does not satisfy {id}, so the doubled slash finds no route.
  EXPECT_EQ(post("/api/v1/storage/roots//devices"), 404);
  EXPECT_EQ(get("/api/v1/storage/roots/x/devices").status, 404);  // other method
  // Just the one 200 reached the handler: the 429 replies were given in its place, and the 404s
  // matched no route.
  EXPECT_EQ(calls, 1);

  // A later route for the same method and pattern replaces the earlier one.
  service->add_route("POST", "/api/v1/storage/roots/{id}/devices",
                     [](const RouteCall&, httplib::Response& res) { res.status = 201; });
  EXPECT_EQ(post("/api/v1/storage/roots/r/devices"), 201);
}

TEST_F(FakeServiceTest, AddedRouteCanRequireASession) {
  // Access::Account puts the session check ahead of the handler. The handler relies on that when
  // it dereferences account_id without testing it; on an open route it would need its own check.
  service->add_route(
      "GET", "/who",
      [](const RouteCall& call, httplib::Response& res) { res.set_content(*call.account_id, "text/plain"); },
      Access::Account);
  EXPECT_EQ(get("/who").status, 401);
  CurlReply r = get_signed_in("/who");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, session.account_id);
}

// Without logged bodies every request is still logged, headers and all, and
// still reaches its route with its body.
TEST(FakeServiceStart, RequestBodiesCanBeLeftOutOfTheLog) {
  Options options;
  options.log_request_bodies = false;
  auto service = FakeService::start(options);
  // Starting gives a result that holds either the service or an error, so it must be checked
  // before the double dereference used below.
  ASSERT_TRUE(service) << service.error().text();
  CurlRequest r;
  r.method = "POST";
  r.url = (*service)->https_url() + "/api/v1/auth/login";
  r.ca_file = (*service)->ca_file().string();
  r.headers = {"Content-Type: application/json", "X-Tervox-Test: one"};
  (*service)->add_account("a@example.test", "pw");
  r.body = R"({"email":"a@example.test","password":"pw"})";
  EXPECT_EQ(perform(r).status, 200);  // signed in: the route read the body

  const auto logged = (*service)->requests_to("POST", "/api/v1/auth/login");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].header("X-Tervox-Test"), "one");
  EXPECT_EQ(logged[0].body, "");
}

TEST(FakeServiceStart, FixedStateDirKeepsTheCertificates) {
  // The process id keeps test processes that run at the same time apart, and the removal clears
  // what an earlier run with the same id may have left.
  const auto dir = std::filesystem::temp_directory_path() / ("tervox-fake-service-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    // The inner scope ends the service before the files are checked, which shows that a directory
    // given by the caller outlives it. Port 0 lets the system choose a free port.
    auto service = FakeService::start(
        Options{.https_port = 0, .http_port = 0, .state_dir = dir, .certificate_names = "IP:127.0.0.1"});
    ASSERT_TRUE(service) << service.error().text();
    EXPECT_EQ((*service)->ca_file(), dir / "ca.pem");
    // A second double cannot take the same ports.
    auto clash = FakeService::start(Options{
        .https_port = (*service)->https_port(), .http_port = 0, .state_dir = {}, .certificate_names = "IP:127.0.0.1"});
    // A port in use makes the start return an error; the first service goes on holding its ports.
    EXPECT_FALSE(clash);
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "ca.pem"));
  // The comparison is exact: any permission bit for the group or others on the private key fails
  // it.
  EXPECT_EQ(std::filesystem::status(dir / "server-key.pem").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tervox::fake_service

namespace tervox::fake_service {
namespace {

// Compresses the whole text in one call. The checks are non-fatal because a function that returns
// a value cannot use the fatal ones.
std::string gzip(const std::string& plain) {
  z_stream z{};
  // Adding 16 to the window size of 15 makes zlib write a gzip header and trailer instead of its
  // own format.
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound is asked for after the initialisation because it depends on those settings. A buffer
  // of that size lets a single deflate call with Z_FINISH reach the end of the stream.
  std::string out(deflateBound(&z, plain.size()), '\0');
  // The cast drops const only to fit zlib's field type; deflate reads the input and does not
  // change it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case, so it is trimmed to the bytes really written.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The declared encoding and the number of compressions are separate, so a case can claim one thing
// and send another.
struct EncodingCase {
  const char* name;
  const char* encoding;
  int compressions;
  long status;
};

using BatchEncodingTest = testing::ServiceTest;

TEST_F(BatchEncodingTest, BodyIsDecodedOnceAsItsContentEncodingSays) {
  const std::string root_id = service->add_root(account, "Documents", "mirror");
  std::string text;
  while (text.size() < 100000) text += "строка журнала, log line 0123456789\n";
  for (const EncodingCase c :
       {EncodingCase{"identity", "identity", 0, 200}, EncodingCase{"gzip", "gzip", 1, 200},
        // A client that compressed twice sent no batch.
        EncodingCase{"gzip twice", "gzip", 2, 400}, EncodingCase{"gzip body sent as identity", "identity", 1, 400},
        EncodingCase{"unknown", "zstd", 0, 415}}) {
    SCOPED_TRACE(c.name);
    // Each case uploads under its own path, so the storage check below cannot find an object that
    // an earlier case left.
    const std::string path = std::string(c.name) + ".log";
    std::string body = testing::batch_body({testing::BatchFile{path, text, new_random_id(), std::nullopt}});
    for (int i = 0; i < c.compressions; ++i) body = gzip(body);
    testing::CurlRequest r;
    r.method = "POST";
    r.url = service->https_url() + "/api/v1/storage/sync/batch?root_id=" + root_id + "&area=plain&section=current";
    r.ca_file = service->ca_file().string();
    r.headers = {"Cookie: " + session.cookie_header(), "Content-Type: application/octet-stream",
                 std::string("Content-Encoding: ") + c.encoding};
    r.body = body;
    const testing::CurlReply reply = testing::perform(r);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // The object must exist exactly when the reply is 200: a refused body leaves nothing behind.
    const auto stored = service->storage().object(account, "plain", "Documents/" + path);
    EXPECT_EQ(stored.has_value(), c.status == 200);
  }
}

}  // namespace
}  // namespace tervox::fake_service
