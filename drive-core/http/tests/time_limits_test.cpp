// Time limits and stops of the HTTP client: the reply-head time-out, the stall
// limit of request bodies (reply bodies: http_test.cpp), and a caller's stop
// while the reply head is awaited.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tervox/http/http.h"
#include "tervox/retry/transport_error.h"
#include "tervox/testing/service_fixture.h"

namespace tervox::http::testing {
namespace {

using namespace std::chrono_literals;
using transport::testing::Fault;
using transport::testing::ServiceTest;

// Sends requests through clients that differ only in two limits, the wait for the reply head and
// the time a body may stand still, and checks which limit ends a request and how the error is
// classed. Most tests use the fixture's service: a route supplies the reply, an injected fault
// delays it, and both must be set before `send`. The stalled upload uses a bare socket instead,
// since it needs a peer that reads nothing. In each test the limits not under test are set far
// longer than the delay, so the outcome points to a single cause.
class TimeLimits : public ServiceTest {
 protected:
  HttpClient limited(std::chrono::milliseconds head_timeout, std::chrono::milliseconds stall_limit) const {
    HttpClientOptions options;
    options.connect_timeout = 5s;
    options.timeout = head_timeout;
    options.stall_limit = stall_limit;
    options.extra_ca_file = ca();
    auto built = HttpClient::build(std::move(options));
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }
};

// A body source of `pieces` pieces of `piece` bytes, each after `delay`.
BodySource slow_source(std::size_t pieces, std::size_t piece, std::chrono::milliseconds delay) {
  // The count sits behind a shared pointer because the lambda's call operator is const, and so
  // that copies of the source continue one sequence.
  auto sent = std::make_shared<std::size_t>(0);
  return [=](std::span<char> out) -> std::expected<std::size_t, IoError> {
    // A return of 0 marks the end of the body.
    if (*sent == pieces) return 0;
    std::this_thread::sleep_for(delay);
    ++*sent;
    // A buffer shorter than `piece` cuts that piece and the rest is not carried over, so the total
    // is `pieces * piece` only when each buffer holds at least `piece` bytes.
    const std::size_t n = std::min(out.size(), piece);
    std::fill_n(out.data(), n, 'u');
    return n;
  };
}

TEST_F(TimeLimits, ABodyThatKeepsMovingIsNeverCut) {
  // Both transfers take several times the reply-head time-out.
  add_body_route("PUT", "/t/upload", "{}");
  // 25 pieces at 100 ms each take about 2.5 s against a head limit of 1 s, while each gap stays
  // far below the 60 s stall limit.
  auto upload = limited(1s, 60s)
                    .request("PUT", service->https_url() + "/t/upload")
                    .body_stream(slow_source(25, 1000, 100ms), 25 * 1000)
                    .send();
  ASSERT_TRUE(upload.has_value()) << upload.error().text();
  EXPECT_EQ(upload->status(), 200);
  EXPECT_EQ(service->requests_to("PUT", "/t/upload").at(0).body.size(), 25u * 1000);

  const std::string body(500, 'd');
  add_body_route("GET", "/t/download", body, "application/octet-stream");
  service->inject("GET", "/t/download", Fault::real().slow_body(20, 100ms));
  auto download = limited(1s, 60s).request("GET", service->https_url() + "/t/download").send();
  ASSERT_TRUE(download.has_value()) << download.error().text();
  // The client was a temporary of the previous statement, so the body is read after that object is
  // gone.
  auto got = download->read_to_end();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, body);
}

// A plain TCP peer on 127.0.0.1 that accepts connections and never reads.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing leaves the port at 0, which lets the kernel pick a free one; `getsockname` then
    // reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // `accept` is never called: the kernel completes handshakes for a listening socket by itself,
    // so a client can connect and send until the buffers are full.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(TimeLimits, AStalledRequestBodyIsCutAsATimeOut) {
  // The peer never reads, so the socket buffers fill and the upload stops moving.
  SilentPeer peer;
  // 256 MiB, meant to be far more than the socket buffers take, so the source cannot run dry
  // before the stall.
  constexpr std::uint64_t kSize = 256u << 20;
  auto offered = std::make_shared<std::uint64_t>(0);
  auto reply = limited(60s, 300ms)
                   .request("PUT", "http://127.0.0.1:" + std::to_string(peer.port()) + "/chunk")
                   .body_stream(
                       [offered](std::span<char> out) -> std::expected<std::size_t, IoError> {
                         // The minimum is taken in 64 bits before narrowing; once all of `kSize`
                         // is offered it yields 0.
                         const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), kSize - *offered));
                         std::fill_n(out.data(), n, 'x');
                         *offered += n;
                         return n;
                       },
                       kSize)
                   .send();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind(), HttpErrorKind::Request);
  EXPECT_TRUE(reply.error().is_timeout());
  EXPECT_FALSE(reply.error().is_stopped());
  EXPECT_TRUE(retry::is_transient_http_error(reply.error()));
  // Shows that the cut came in mid-body, not after a complete upload.
  EXPECT_LT(*offered, kSize);
}

TEST_F(TimeLimits, TheReplyHeadTimeOutStillHolds) {
  service->inject("POST", "/t/late", Fault::real().stalled(10s));
  add_body_route("POST", "/t/late", "{}");
  // The 300 ms head limit runs out long before the 10 s stall ends, and the tiny body leaves the
  // stall limit out of play.
  auto reply = limited(300ms, 60s).request("POST", service->https_url() + "/t/late").body("small").send();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind(), HttpErrorKind::Request);
  EXPECT_TRUE(reply.error().is_timeout());
}

TEST_F(TimeLimits, AStopEndsTheWaitForAStalledReplyHead) {
  service->inject("GET", "/t/stalled", Fault::real().stalled(20s));
  add_body_route("GET", "/t/stalled", "{}");
  std::atomic<int> asked = 0;
  // The first two calls answer false and the third true, so the stop comes after the request has
  // passed two checks.
  const StopCheck stop = [&] { return ++asked >= 3; };
  const auto started = std::chrono::steady_clock::now();
  auto reply = limited(90s, 60s).request("GET", service->https_url() + "/t/stalled").send(stop);
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().is_stopped());
  EXPECT_EQ(reply.error().kind(), HttpErrorKind::Request);
  EXPECT_FALSE(reply.error().is_timeout());
  // A stop must not count as transient, or retry logic could repeat a request the user ended.
  EXPECT_FALSE(retry::is_transient_http_error(reply.error()));
  EXPECT_NE(reply.error().text().find("Операция остановлена пользователем"), std::string::npos);
  // Generous: the stall would have lasted 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(TimeLimits, TimeBlockedInTheStopCheckIsNoTimeOut) {
  // A paused queue blocks inside the stop check; that time is not the service's.
  service->inject("GET", "/t/slow-head", Fault::real().stalled(300ms));
  add_body_route("GET", "/t/slow-head", "{}");
  bool blocked = false;
  const StopCheck pause_once = [&] {
    // `exchange` returns the old value, so only the first call sleeps. Its 1.5 s alone exceeds the
    // 1 s head limit, so the request succeeds only if that time is not counted.
    if (!std::exchange(blocked, true)) std::this_thread::sleep_for(1500ms);
    return false;
  };
  auto reply = limited(1s, 60s).request("GET", service->https_url() + "/t/slow-head").send(pause_once);
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(reply->status(), 200);
}

}  // namespace
}  // namespace tervox::http::testing
