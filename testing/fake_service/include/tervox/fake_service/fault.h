#pragma once
// Scripted misbehaviour of the service double, per route.
//
// A fault is one scripted answer (or a change to the real answer) that a route
// gives to the next matching request(s). Faults injected for the same method
// and path pattern form a queue: each matching request takes the front fault,
// which answers `times` requests before the next one takes over; when the
// queue is empty the route answers for real again. So
//
//   service.inject("GET", "/api/v1/drive/capabilities",
//                  {Fault::reply(503).with_retry_after("1"), Fault::reply(503)});
//
// answers 503 (with Retry-After 1), then 503, then the real reply.
//
// A fault can also last for a span of time instead of a count of requests:
//
//   service.inject("POST", "/api/v1/storage/sync/batch",
//                  Fault::reply(429).with_retry_after("1").lasting(10s));
//
// answers 429 to every matching request from the first one it answers until
// 10 s later on the service's clock (`FakeService::set_clock`; the real clock
// unless a test gives its fake one), then the queue moves on.
//
// Faults come before the session check: a scripted answer is given whatever
// cookie the request carries. A fault with `status` 0 lets the real handler
// (session check included) answer and then applies its body changes, stall,
// slow body or cut to that answer (also when an added route streams its body
// through a content provider of its own).

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tervox::fake_service {

// The moments of a request that a fault's hook is told of.
enum class FaultEvent {
  Arrived,     // the request took the fault; nothing is answered yet
  Answered,    // the real handler answered (the service applied the request); the reply is not sent yet
  ClientLeft,  // the client closed the connection of a request held until it leaves
};

// Changes made to a JSON reply body (the scripted body or the real one).
enum class BodyShape {
  AsIs,
  Empty,         // no body at all (Content-Length 0)
  NotJson,       // a body that is no JSON ("<html>not json</html>")
  DuplicateKey,  // the first key of the record written twice ({"id":"a","id":"a",...});
                 // for a list, inside its first record
  ArrayForm,     // each record as a positional array of its values in key order;
                 // for a list, every element
};

struct Fault {
  // 0: the real handler answers; otherwise this status is answered with
  // `body` and `content_type` and the real handler is not run.
  int status = 0;
  std::string body;
  std::string content_type = "application/json";  // empty: no Content-Type header
  // Extra reply headers, in this order (also added to a real answer).
  std::vector<std::pair<std::string, std::string>> headers;
  BodyShape shape = BodyShape::AsIs;
  // Waits this long before answering anything (ends early when the service stops).
  std::chrono::milliseconds stall{0};
  // The connection is closed without any reply (after the stall, if any):
  // `drop` with an orderly close (the client reads end of stream), `reset`
  // with a TCP reset (the client sees "connection reset by peer").
  bool drop = false;
  bool reset = false;
  // The real handler answers (so the service has applied the request) and
  // then the connection is closed before any byte of that answer: a reply
  // lost after the change was made.
  bool drop_after_answer = false;
  // The reply announces its full Content-Length but the connection is closed
  // after this many body bytes.
  std::optional<std::size_t> cut_after;
  // An oversized body: a JSON answer (scripted or real, not a streamed one)
  // followed by JSON whitespace up to this many bytes, far more than any
  // record of the route holds. Still the same value for a reader that takes
  // it whole (0: as it is).
  std::size_t padded_to = 0;
  // A slow body: sent in pieces of `slow_piece` bytes with `slow_delay`
  // between them (0: not slow).
  std::size_t slow_piece = 0;
  std::chrono::milliseconds slow_delay{0};
  // How many requests this fault answers; 0 means every request from now on.
  int times = 1;
  // Reply headers whose real value is replaced by this one (or that are
  // added when the real answer has none), for answers that lie about
  // themselves: a wrong Content-Range, an ETag or hash that changed.
  std::vector<std::pair<std::string, std::string>> replaced_headers;
  // Reply headers taken out of the real answer.
  std::vector<std::string> removed_headers;
  // The real handler answers as if the request carried no Range header
  // (a 200 with the whole body to a ranged request).
  bool ignore_range = false;
  // When above 0: the fault answers every matching request for this long,
  // counted from the first request it answers (and `times` is not used).
  std::chrono::milliseconds span{0};
  // When not empty: the member of this name of the JSON object answered (of
  // every object of an answered list) is set to the Cookie header the request
  // carried, as a text, whatever type the member has: a service that echoes
  // the session into a wrongly typed field.
  std::string cookie_into;
  // The request is never answered: the double holds it until the client
  // closes the connection (a request the client gives up on), then ends it.
  bool until_client_leaves = false;
  // Called on the serving thread at each event of a request this fault
  // takes; it may block, so that a test orders the client's steps by the
  // service's (a request held in it holds its reply back).
  std::function<void(FaultEvent)> hook;

  static Fault reply(int status, std::string body = {}, std::string content_type = "application/json") {
    Fault f;
    f.status = status;
    f.body = std::move(body);
    f.content_type = std::move(content_type);
    return f;
  }
  // A 302 to `location`.
  static Fault redirect(std::string location) { return reply(302).with_header("Location", std::move(location)); }
  // The connection closes before any byte of a reply.
  static Fault drop_connection() {
    Fault f;
    f.drop = true;
    return f;
  }
  // The connection is reset before any byte of a reply.
  static Fault reset_connection() {
    Fault f;
    f.reset = true;
    return f;
  }
  // The real answer, changed by the setters below.
  static Fault real() { return Fault{}; }
  // The real answer is made, then lost with the connection.
  static Fault applied_then_dropped() {
    Fault f;
    f.drop_after_answer = true;
    return f;
  }

  Fault& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Fault& with_retry_after(std::string value) { return with_header("Retry-After", std::move(value)); }
  // Held until the client closes the connection, without a reply.
  static Fault held_until_client_leaves() {
    Fault f;
    f.until_client_leaves = true;
    return f;
  }
  Fault& hooked(std::function<void(FaultEvent)> h) {
    hook = std::move(h);
    return *this;
  }
  Fault& shaped(BodyShape s) {
    shape = s;
    return *this;
  }
  Fault& stalled(std::chrono::milliseconds d) {
    stall = d;
    return *this;
  }
  Fault& cut_after_bytes(std::size_t n) {
    cut_after = n;
    return *this;
  }
  Fault& oversized(std::size_t bytes) {
    padded_to = bytes;
    return *this;
  }
  Fault& slow_body(std::size_t piece, std::chrono::milliseconds delay) {
    slow_piece = piece;
    slow_delay = delay;
    return *this;
  }
  Fault& repeated(int n) {
    times = n;
    return *this;
  }
  Fault& forever() { return repeated(0); }
  Fault& replacing_header(std::string name, std::string value) {
    replaced_headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Fault& without_header(std::string name) {
    removed_headers.push_back(std::move(name));
    return *this;
  }
  Fault& ignoring_range() {
    ignore_range = true;
    return *this;
  }
  Fault& lasting(std::chrono::milliseconds d) {
    span = d;
    return *this;
  }
  Fault& echoing_cookie_into(std::string member) {
    cookie_into = std::move(member);
    return *this;
  }
};

}  // namespace tervox::fake_service
