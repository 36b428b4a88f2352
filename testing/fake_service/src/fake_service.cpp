#include "tervox/fake_service/fake_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "body_shape.h"
#include "impl.h"
#include "tervox/foundation/expected.h"
#include "tervox/foundation/ids.h"

namespace tervox::fake_service {
namespace {

// Enough workers that several stalled requests do not block the rest.
constexpr std::size_t kWorkerThreads = 16;
// Bounds how long an idle kept-alive connection delays the stop.
constexpr time_t kKeepAliveSeconds = 2;
// How many requests one connection serves before the double closes it. The
// library's default of five made a client that sends a request a file pay a
// TLS handshake every fifth file, which a service's front end does not ask.
constexpr std::size_t kKeepAliveRequests = 1000;
// Lifetime of the access cookie of a new session.
constexpr std::uint64_t kAccessLifetimeSeconds = 900;

// Internal reply header: the reply is to go out without Content-Type.
constexpr char kNoContentTypeMark[] = "X-Tervox-Fake-No-Content-Type";

// Headers that the HTTP library adds to every request for its own use.
bool is_library_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// Serves faults and routes alike: "*" takes any method and GET also takes HEAD, but not the other
// way round. A HEAD request can therefore use up a fault meant for GET.
bool method_matches(std::string_view route_method, std::string_view method) {
  return route_method == "*" || route_method == method || (route_method == "GET" && method == "HEAD");
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has. The
  // casts matter because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// For the target "/a%20b?x=1" the raw path is "/a%20b", the path "/a b" and the query "x=1".
// Routes and faults are matched on the raw path, tests search by the decoded one.
LoggedRequest log_entry(const httplib::Request& req, std::string_view scheme, bool with_body) {
  LoggedRequest e;
  e.scheme = scheme;
  e.method = req.method;
  e.target = req.target;
  const std::size_t q = req.target.find('?');
  e.raw_path = req.target.substr(0, q);
  e.path = percent_decode(e.raw_path, false);
  // A target without "?" leaves the query unset, while "/a?" sets it to an empty text, so the two
  // can be told apart.
  if (q != std::string::npos) {
    e.query = req.target.substr(q + 1);
    e.query_pairs = parse_form(*e.query);
  }
  for (const auto& [name, value] : req.headers) {
    if (!is_library_header(name)) e.headers.emplace_back(name, value);
  }
  if (with_body) e.body = req.body;
  return e;
}

// A request may carry several Cookie headers, and all of them are returned for account_of to
// search.
std::vector<std::string> cookie_headers(const httplib::Request& req) {
  std::vector<std::string> values;
  const auto range = req.headers.equal_range("Cookie");
  for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
  return values;
}

// An empty `content_type` leaves the reply without a Content-Type header.
void set_body(httplib::Response& res, std::string body, const std::string& content_type) {
  // Drops the type of an earlier body, so a reply whose body is set again ends up with the new
  // type alone.
  res.headers.erase("Content-Type");
  if (content_type.empty()) {
    // The library gives every body a default type; the post-routing handler
    // (see configure) takes it away again where this mark asks for it.
    res.body = std::move(body);
    res.set_header(kNoContentTypeMark, "1");
  } else {
    res.set_content(std::move(body), content_type);
  }
}

// The server's socket of the connection that carries `req`: the TLS
// session's, or over plain HTTP the descriptor whose two ports are the
// request's. -1 when none is found.
int connection_socket(const httplib::Request& req) {
  // With TLS the session knows its descriptor. Plain requests carry only port numbers, so the
  // process's open descriptors are searched through Linux's /proc.
  if (req.ssl != nullptr) return SSL_get_fd(req.ssl);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t len = sizeof local;
    // Descriptors that are not sockets fail here and are passed over, as are sockets of other
    // address families.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    // The call above overwrites len with the size it filled in, so it is set anew before the next
    // one.
    len = sizeof peer;
    // Fails for the listening socket, which has no peer; it shares the local port and must not be
    // taken for the connection.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // A client in the same process has a socket with the two ports swapped. If the server is on
    // 8080 and the client on 50000, only local 8080 with peer 50000 is the server's end.
    if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) return fd;
  }
  return -1;
}

// Ends the connection under the library's feet without closing its
// descriptor (which the library still owns and closes itself): an orderly
// shutdown, or, for a reset, the connected socket is closed with a zero
// linger through dup3, which puts a fresh unconnected socket under the same
// descriptor number in one step.
void end_connection(const httplib::Request& req, bool reset) {
  const int fd = connection_socket(req);
  if (fd < 0) return;
  if (!reset) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  // Linger switched on with a time of zero makes the close send a reset in place of the usual
  // orderly end.
  const linger abortive{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  const int fresh = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // dup3 closes the old socket as it replaces it, and that close sends the reset. If there is no
  // fresh socket or dup3 fails, the connection is at least shut down.
  if (fresh < 0 || ::dup3(fresh, fd, O_CLOEXEC) < 0) ::shutdown(fd, SHUT_RDWR);
  if (fresh >= 0) ::close(fresh);
}

std::uint64_t unix_now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

}  // namespace

// Names are compared without regard to case, and the first of several equal headers is returned.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> LoggedRequest::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) values.push_back(v);
  }
  return values;
}

// Unlike header names, query names must match in case. The first of several equal names counts.
std::optional<std::string> LoggedRequest::query_value(std::string_view name) const {
  for (const auto& [n, v] : query_pairs) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// Callers hold the lock, as sessions is shared. An unknown or revoked session cookie does not end
// the search, so a later valid one under the same name still counts.
std::optional<std::string> State::account_of(const Pairs& cookies) const {
  for (const auto& [name, value] : cookies) {
    if (name != "tervox_session") continue;
    const auto it = sessions.find(value);
    if (it != sessions.end() && !it->second.revoked) return it->second.account_id;
  }
  return std::nullopt;
}

// Gives JSON of the form {"cookies":{"tervox_session":"..."},"expires":1000}, the expiry being in
// Unix seconds.
std::string Session::session_text() const {
  Json cookie_object = Json::object();
  for (const auto& [name, value] : cookies) cookie_object[name] = value;
  Json bundle = Json::object();
  bundle["cookies"] = std::move(cookie_object);
  bundle["expires"] = expires;
  return bundle.dump();
}

// Joins the cookies into the value of one Cookie header, such as "a=1; b=2"; no cookies give an
// empty text.
std::string Session::cookie_header() const {
  std::string header;
  for (const auto& [name, value] : cookies) {
    if (!header.empty()) header += "; ";
    header += name + "=" + value;
  }
  return header;
}

void reply_json(httplib::Response& res, int status, const Json& value) { reply_json_text(res, status, value.dump()); }

void reply_json_text(httplib::Response& res, int status, std::string body) {
  res.status = status;
  set_body(res, std::move(body), "application/json");
}

// --- Impl ---------------------------------------------------------------

FakeService::Impl::~Impl() {
  // The threads must have ended before the folder and the members they use go away. Only a folder
  // made by make_temp_dir is removed; one named in the options stays.
  stop();
  if (owns_dir && !dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

void FakeService::Impl::stop() {
  {
    // Set under the lock so that no waiter can check the flag, miss the notification and sleep on.
    std::lock_guard lock(mu);
    stopping = true;
  }
  // Stalled requests are woken before the joins below, which would otherwise last until their
  // stalls ran out.
  stop_cv.notify_all();
  if (https) https->stop();
  if (http) http->stop();
  // Threads may be missing when start failed early, or already joined by an earlier stop.
  if (https_thread.joinable()) https_thread.join();
  if (http_thread.joinable()) http_thread.join();
}

// True means the full time has passed, false that the service is stopping. It takes the lock
// itself and gives it up while waiting, so callers must not hold it.
bool FakeService::Impl::wait_unless_stopping(std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  return !stop_cv.wait_for(lock, d, [this] { return stopping; });
}

// Returns true once the client has gone and false when the service stops first.
bool FakeService::Impl::wait_client_gone(const httplib::Request& req) {
  const int fd = connection_socket(req);
  // The peer's end of stream (or a reset) is all that is waited for: bytes
  // the client sends first, such as a TLS closing alert, are left unread.
  pollfd watched{fd, POLLRDHUP, 0};
  while (true) {
    {
      std::lock_guard lock(mu);
      if (stopping) return false;
    }
    // A connection that cannot be found any more counts as gone.
    if (fd < 0) return true;
    // Polling in steps of 100 ms lets the loop look at the stop flag between them. An interrupted
    // poll just starts another round.
    const int ready = ::poll(&watched, 1, 100);
    if (ready < 0 && errno != EINTR) return true;
    if (ready > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  }
}

bool FakeService::Impl::wait_stall(std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  // Remembers the count at the start, so end_stalls frees the requests already waiting and not
  // later ones. Begun at 3, a wait ends when the count becomes 4; one begun at 4 lasts its full
  // time.
  const std::uint64_t generation = stall_generation;
  stop_cv.wait_for(lock, d, [&] { return stopping || stall_generation != generation; });
  // Running out of time and being released by end_stalls both give true, and the request goes on.
  // Only stopping gives false.
  return !stopping;
}

// Fills the state handler and leaves the plain handler empty; answer picks between them by the
// table the route is in.
void FakeService::Impl::add_builtin(std::string method, std::string pattern, Access access, StateHandler handler) {
  builtin_routes.push_back(Route{std::move(method), PathPattern(std::move(pattern)), access, {}, std::move(handler)});
}

// Callers hold the lock. The first queue with a matching fault supplies it, as a copy, so later
// changes to the queues do not affect a request under way.
std::optional<Fault> FakeService::Impl::take_fault(std::string_view method, std::string_view raw_path) {
  for (FaultQueue& queue : fault_queues) {
    if (queue.faults.empty() || !method_matches(queue.method, method) || !queue.pattern.match(raw_path)) continue;
    // A front fault whose span is over gives way to the next one.
    while (!queue.faults.empty() && queue.faults.front().span.count() > 0) {
      const platform::Clock::TimePoint now = clock->now();
      // The span starts with the first request that meets the fault, not when it is injected. With
      // 5 seconds begun at 100, requests before 105 get the fault, and one at 105 removes it and
      // looks at the next.
      if (!queue.front_began) queue.front_began = now;
      if (now - *queue.front_began < queue.faults.front().span) return queue.faults.front();
      queue.faults.pop_front();
      queue.front_began.reset();
    }
    // Expired faults may have emptied this queue, and a later one may still match.
    if (queue.faults.empty()) continue;
    Fault& front = queue.faults.front();
    Fault taken = front;
    // A count of 3 serves three requests and is then removed. A count of 0 is never lowered, so
    // the fault stays until clear_faults.
    if (front.times == 1) {
      queue.faults.pop_front();
    } else if (front.times > 1) {
      --front.times;
    }
    return taken;
  }
  return std::nullopt;
}

void FakeService::Impl::serve(const httplib::Request& req, httplib::Response& res, std::string_view scheme) {
  const StorageInFlight storage_in_flight(*this, req, scheme);
  LoggedRequest entry = log_entry(req, scheme, log_bodies);
  // Copied because the entry is moved into the log below while the path is still needed for the
  // fault and the route.
  const std::string raw_path = entry.raw_path;
  std::optional<Fault> fault;
  {
    // Logging and taking the fault share one lock, so of two simultaneous requests the one logged
    // first also gets the earlier fault.
    std::lock_guard lock(mu);
    log.push_back(std::move(entry));
    fault = take_fault(req.method, raw_path);
  }
  const auto tell = [&](FaultEvent event) {
    // Hooks run on the request's thread without the lock, so they can call the service's own
    // methods.
    if (fault && fault->hook) fault->hook(event);
  };
  tell(FaultEvent::Arrived);
  if (fault && fault->stall.count() > 0 && !wait_stall(fault->stall)) {
    reply_json(res, 503, Json{{"error", "stopping"}});
    return;
  }
  if (fault && fault->until_client_leaves) {
    if (wait_client_gone(req)) tell(FaultEvent::ClientLeft);
    // Ends the server's side too, also when the wait broke off because the service is stopping.
    end_connection(req, false);
    res.status = 500;  // never reaches the client
    return;
  }
  if (fault && (fault->drop || fault->reset)) {
    end_connection(req, fault->reset);
    res.status = 500;  // never reaches the client
    return;
  }
  // A status in the fault takes the place of the route: answer is not called, so the request
  // changes nothing in the state.
  if (fault && fault->status != 0) {
    res.status = fault->status;
    set_body(res, reshape_body(fault->body, fault->shape), fault->content_type);
  } else {
    if (fault && fault->ignore_range) {
      // The request object belongs to the server, which made it mutable.
      auto& unranged = const_cast<httplib::Request&>(req);
      // The library has already parsed the header into ranges, so both must go for the full body
      // to be sent.
      unranged.headers.erase("Range");
      unranged.ranges.clear();
    }
    answer(req, res, scheme, raw_path);
    tell(FaultEvent::Answered);
    // The handler has run by now, so its changes stand although the client never sees the reply.
    if (fault && fault->drop_after_answer) {
      end_connection(req, false);
      return;
    }
    if (fault && fault->shape != BodyShape::AsIs) {
      // Read before set_body clears it. A reply without a type gives an empty text here, which
      // set_body turns into a reply without the header again.
      const std::string content_type = res.get_header_value("Content-Type");
      set_body(res, reshape_body(res.body, fault->shape), content_type);
    }
  }
  // Bodies that come from a content provider are not held in res.body, so this step and the
  // padding leave them alone.
  if (fault && !fault->cookie_into.empty() && !res.content_provider_) {
    const std::string content_type = res.get_header_value("Content-Type");
    set_body(res, with_cookie_member(res.body, fault->cookie_into, req.get_header_value("Cookie")), content_type);
  }
  // Comes after the other body changes so that the final length is what counts. A body of 20 bytes
  // with padded_to at 50 gains 30 spaces, which JSON allows at its end.
  if (fault && fault->padded_to > res.body.size() && !res.content_provider_) {
    const std::string content_type = res.get_header_value("Content-Type");
    set_body(res, res.body + std::string(fault->padded_to - res.body.size(), ' '), content_type);
  }
  if (fault) {
    // Additions come first, then removals, then replacements, so a name both removed and replaced
    // ends up with the replacement.
    for (const auto& [name, value] : fault->headers) res.set_header(name, value);
    for (const std::string& name : fault->removed_headers) res.headers.erase(name);
    for (const auto& [name, value] : fault->replaced_headers) {
      res.headers.erase(name);
      res.set_header(name, value);
    }
    // Has to come last, since it moves the body out of the reply and the steps above read
    // res.body.
    deliver(res, *fault);
  }
}

void FakeService::Impl::answer(const httplib::Request& req, httplib::Response& res, std::string_view scheme,
                               std::string_view raw_path) {
  bool found = false;
  Access access = Access::Open;
  RouteHandler handler;                   // an added route's, copied: it may be replaced while it runs
  const StateHandler* builtin = nullptr;  // built-in routes never change after start
  std::map<std::string, std::string> params;
  std::optional<std::string> account;
  {
    std::lock_guard lock(mu);
    // Added routes are searched before the built-in ones, so a test can override any of them.
    // Within a table the first match wins.
    for (const std::vector<Route>* table : {&added_routes, &builtin_routes}) {
      for (const Route& r : *table) {
        if (!method_matches(r.method, req.method)) continue;
        if (auto captures = r.pattern.match(raw_path)) {
          found = true;
          params = std::move(*captures);
          access = r.access;
          if (table == &builtin_routes) {
            builtin = &r.state_handler;
          } else {
            handler = r.handler;
          }
          break;
        }
      }
      if (found) break;
    }
    // Looked up for open routes too, so their handlers can see who is signed in.
    if (found) account = state.account_of(parse_cookies(cookie_headers(req)));
  }
  if (!found) {
    reply_json(res, 404, Json{{"error", "not_found"}});
    return;
  }
  // Only account routes insist on a session; an unknown path has already been answered with 404,
  // signed in or not.
  if (access == Access::Account && !account) {
    reply_json(res, 401, Json{{"error", "unauthorized"}});
    return;
  }
  const RouteCall call{req, scheme, std::move(params), std::move(account)};
  try {
    if (builtin != nullptr) {
      // Built-in handlers work directly on the state and hold the lock throughout, so they run one
      // at a time and must not wait for anything that needs it.
      std::lock_guard lock(mu);
      (*builtin)(call, res, state);
    } else if (handler) {
      // Runs without the lock, so an added handler may pause or call the service.
      handler(call, res);
    } else {
      reply_json(res, 500, Json{{"error", "route without handler"}});
    }
  } catch (const std::exception& e) {
    // An exception from a handler becomes a 500 reply with its message, which a failing test can
    // then show.
    reply_json(res, 500, Json{{"error", "handler failed"}, {"what", e.what()}});
  }
}

// Slow and cut deliveries relay the body, whether a string or an added
// route's own content provider, through a sink that splits and counts it.
void FakeService::Impl::deliver(httplib::Response& res, const Fault& fault) {
  if (!fault.cut_after && fault.slow_piece == 0) return;
  if (!res.content_provider_) {
    // The library asks for the body after this function has returned, so the provider shares
    // ownership of the text.
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    const std::string content_type = res.get_header_value("Content-Type");
    res.headers.erase("Content-Type");
    // The full size is declared even when the body is to be cut, so the client can see that bytes
    // are missing.
    res.set_content_provider(body->size(), content_type,
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(body->data() + offset, length);
                             });
  }
  const std::optional<std::size_t> cut = fault.cut_after;
  const std::size_t piece = fault.slow_piece;
  const std::chrono::milliseconds delay = fault.slow_delay;
  // Counts across all calls of the provider, since the library may fetch one body in several
  // calls.
  auto sent = std::make_shared<std::size_t>(0);
  res.content_provider_ = [this, inner = std::move(res.content_provider_), sent, cut, piece, delay](
                              std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    bool cut_hit = false;
    httplib::DataSink relay;
    relay.write = [&](const char* data, std::size_t n) {
      for (std::size_t pos = 0; pos < n;) {
        // With pieces of 4 and a cut at 10, a body of 25 bytes goes out as 4, 4 and 2 and then
        // stops. A body of exactly 10 bytes is sent whole and not treated as cut.
        std::size_t m = piece > 0 ? std::min(n - pos, piece) : n - pos;
        if (cut) {
          if (*sent >= *cut) {
            cut_hit = true;
            return false;
          }
          m = std::min(m, *cut - *sent);
        }
        // The pause comes before every piece but the first, and a stopping service breaks the
        // delivery off.
        if (piece > 0 && *sent > 0 && delay.count() > 0 && !wait_unless_stopping(delay)) return false;
        if (!sink.write(data + pos, m)) return false;
        pos += m;
        *sent += m;
      }
      return true;
    };
    relay.is_writable = [&sink] { return sink.is_writable(); };
    relay.done = [&] {
      // Passing this on would mark a cut body as properly finished.
      if (!cut_hit) sink.done();
    };
    // A false answer closes the connection: so ends a cut body.
    return inner(offset, length, relay) && !cut_hit;
  };
}

// --- FakeService ----------------------------------------------------------

namespace {

std::expected<std::filesystem::path, StartError> make_temp_dir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkdtemp replaces the six X characters in place, so it needs a writable string, which then
  // holds the real path.
  std::string templ = (base / "tervox-fake-service-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(StartError{"cannot create a temporary folder"});
  return std::filesystem::path(templ);
}

template <class Server>
void configure(Server& server, FakeService::Impl& impl, std::string_view scheme) {
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_keep_alive_max_count(kKeepAliveRequests);
  // Replies go out in several writes (head, body pieces); without this, Nagle's
  // algorithm holds the later ones until the client's delayed ACK (~40 ms).
  server.set_tcp_nodelay(true);
  // The library's default also sets SO_REUSEPORT, which would let a second
  // double bind the same port and take half of the connections.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Holds a reference to impl and a view of the scheme, so both must outlive the server; impl owns
  // the servers and the scheme is a literal.
  auto handler = [&impl, scheme](const httplib::Request& req, httplib::Response& res) { impl.serve(req, res, scheme); };
  // A request without Content-Length and without a chunked body has no body
  // (RFC 9112, 6.3), but the library would read a POST until the peer closes
  // the connection. Such requests are answered before it tries.
  server.set_pre_routing_handler([handler](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS" || req.has_header("Content-Length") ||
        req.has_header("Transfer-Encoding")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    handler(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  add_storage_streaming(server, impl, scheme);
  server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.has_header(kNoContentTypeMark)) {
      res.headers.erase(kNoContentTypeMark);
      res.headers.erase("Content-Type");
    }
  });
  // The library's own routing is left open on purpose of matching in answer: every path goes to
  // serve, and HEAD requests arrive through the Get handler.
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
}

template <class Server>
std::expected<int, StartError> bind(Server& server, int port) {
  // Port 0 lets the system choose a free port, and the number actually bound is returned.
  if (port == 0) {
    const int bound = server.bind_to_any_port("127.0.0.1");
    if (bound <= 0) return std::unexpected(StartError{"cannot bind an ephemeral port on 127.0.0.1"});
    return bound;
  }
  if (!server.bind_to_port("127.0.0.1", port)) {
    return std::unexpected(StartError{"cannot bind 127.0.0.1:" + std::to_string(port)});
  }
  return port;
}

template <class Server>
std::thread run(Server& server) {
  // Shared with the thread, which goes on after this function returns. It also ends the wait below
  // if listening fails at once, when is_running would never become true.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([&server, finished] {
    server.listen_after_bind();
    finished->store(true);
  });
  // stop() is a no-op before the server runs, so wait until it does.
  while (!server.is_running() && !finished->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return thread;
}

}  // namespace

// Builds everything inside impl, so an early return on an error destroys it, and with it whatever
// was already started and a temporary folder.
std::expected<std::unique_ptr<FakeService>, StartError> FakeService::start(Options options) {
  // A client that hangs up mid-reply must not end the process through SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  auto impl = std::make_unique<Impl>();
  if (options.state_dir.empty()) {
    impl->dir = TERVOX_TRY(make_temp_dir());
    // Set as soon as the folder exists, so that a failure further down still removes it.
    impl->owns_dir = true;
  } else {
    std::error_code ec;
    std::filesystem::create_directories(options.state_dir, ec);
    if (ec) return std::unexpected(StartError{"cannot create " + options.state_dir.string() + ": " + ec.message()});
    impl->dir = options.state_dir;
  }
  impl->log_bodies = options.log_request_bodies;
  auto authority = make_test_authority(options.certificate_names);
  if (!authority) return std::unexpected(StartError{authority.error()});
  impl->authority = std::move(*authority);
  if (auto written = write_pem_files(impl->authority, impl->dir); !written) {
    return std::unexpected(StartError{written.error()});
  }

  impl->https =
      std::make_unique<httplib::SSLServer>(impl->authority.server_cert.get(), impl->authority.server_key.get());
  if (!impl->https->is_valid()) return std::unexpected(StartError{"the TLS server could not be set up"});
  impl->http = std::make_unique<httplib::Server>();
  configure(*impl->https, *impl, "https");
  configure(*impl->http, *impl, "http");
  // Built-in routes are all registered before the first server thread runs, because answer uses
  // them after giving up the lock.
  add_drive_api(*impl);
  add_account_api(*impl);
  add_storage_api(*impl);
  add_download_api(*impl);
  add_backup_api(*impl);
  add_two_way_api(*impl);
  add_update_api(*impl);

  // Both ports are bound before either thread starts, so a port already in use is reported before
  // any request is served.
  impl->https_port = TERVOX_TRY(bind(*impl->https, options.https_port));
  impl->http_port = TERVOX_TRY(bind(*impl->http, options.http_port));
  impl->https_thread = run(*impl->https);
  impl->http_thread = run(*impl->http);
  return std::unique_ptr<FakeService>(new FakeService(std::move(impl)));
}

FakeService::FakeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Destroying impl_ stops both servers and waits for their threads, so a test needs no separate
// stop.
FakeService::~FakeService() = default;

std::string FakeService::https_url() const { return "https://127.0.0.1:" + std::to_string(impl_->https_port); }
std::string FakeService::http_url() const { return "http://127.0.0.1:" + std::to_string(impl_->http_port); }
int FakeService::https_port() const { return impl_->https_port; }
int FakeService::http_port() const { return impl_->http_port; }
std::filesystem::path FakeService::ca_file() const { return impl_->dir / "ca.pem"; }
std::filesystem::path FakeService::state_dir() const { return impl_->dir; }
StorageDouble& FakeService::storage() const { return *impl_->storage; }

std::vector<LoggedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

// Compares the decoded path, so a request for "/a%20b" is found as "/a b". The method must match
// exactly: HEAD requests are not listed under GET.
std::vector<LoggedRequest> FakeService::requests_to(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<LoggedRequest> matching;
  for (const LoggedRequest& r : impl_->log) {
    if (r.method == method && r.path == path) matching.push_back(r);
  }
  return matching;
}

bool FakeService::wait_unless_stopping(std::chrono::milliseconds d) { return impl_->wait_unless_stopping(d); }

void FakeService::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

void FakeService::inject(std::string method, std::string pattern, Fault fault) {
  inject(std::move(method), std::move(pattern), std::vector<Fault>{std::move(fault)});
}

void FakeService::inject(std::string method, std::string pattern, std::vector<Fault> faults) {
  std::lock_guard lock(impl_->mu);
  // Faults for the same method and pattern text join one queue and are played in order. A queue
  // that has run empty stays and keeps its place in the search.
  auto it = std::find_if(impl_->fault_queues.begin(), impl_->fault_queues.end(),
                         [&](const FaultQueue& q) { return q.method == method && q.pattern.text() == pattern; });
  if (it == impl_->fault_queues.end()) {
    impl_->fault_queues.push_back(FaultQueue{std::move(method), PathPattern(std::move(pattern)), {}, std::nullopt});
    it = std::prev(impl_->fault_queues.end());
  }
  for (Fault& f : faults) it->faults.push_back(std::move(f));
}

// Only the address is kept, so the clock must outlive its use here. The span of a fault already
// begun is measured from the old clock's time, so set the clock before such faults are met.
void FakeService::set_clock(platform::Clock& clock) {
  std::lock_guard lock(impl_->mu);
  impl_->clock = &clock;
}

// A request that has already taken its fault holds a copy and plays it to the end.
void FakeService::clear_faults() {
  std::lock_guard lock(impl_->mu);
  impl_->fault_queues.clear();
}

// Releases the requests stalled at this moment; their faults then continue with the next step, and
// later requests stall as scripted.
void FakeService::end_stalls() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->stall_generation;
  }
  impl_->stop_cv.notify_all();
}

// Counts faults, not the requests they will serve: one with a count of 3 adds 1. A timed fault
// whose span is over is still counted until a matching request removes it.
std::size_t FakeService::pending_faults() const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const FaultQueue& q : impl_->fault_queues) n += q.faults.size();
  return n;
}

void FakeService::add_route(std::string method, std::string pattern, RouteHandler handler, Access access) {
  std::lock_guard lock(impl_->mu);
  // A route with the same method and pattern text is replaced. The new one goes to the end, so an
  // earlier added route that also matches still comes first.
  std::erase_if(impl_->added_routes, [&](const Route& r) { return r.method == method && r.pattern.text() == pattern; });
  impl_->added_routes.push_back(
      Route{std::move(method), PathPattern(std::move(pattern)), access, std::move(handler), {}});
}

std::string FakeService::add_account(std::string email, std::string password) {
  std::lock_guard lock(impl_->mu);
  std::string id = new_random_id();
  impl_->state.accounts[id] = AccountRecord{id, std::move(email), std::move(password)};
  return id;
}

// The account is not checked, so a session can be made for an id that was never added. Only the
// session cookie is entered in the state, and account_of goes by that one alone.
Session FakeService::sign_in(const std::string& account_id) {
  Session session;
  session.account_id = account_id;
  session.cookies["tervox_access"] = new_random_id();
  session.cookies["tervox_device"] = new_random_id();
  session.cookies["tervox_session"] = new_random_id();
  // The expiry is information for the client; on this side a session ends only by being revoked.
  session.expires = unix_now() + kAccessLifetimeSeconds;
  std::lock_guard lock(impl_->mu);
  impl_->state.sessions[session.cookies["tervox_session"]] = SessionRecord{account_id, false};
  return session;
}

void FakeService::revoke_session(const Session& session) {
  std::lock_guard lock(impl_->mu);
  const auto cookie = session.cookies.find("tervox_session");
  if (cookie == session.cookies.end()) return;
  const auto it = impl_->state.sessions.find(cookie->second);
  // The record is kept and marked, and account_of then passes over the cookie as if it were
  // unknown. A session without the cookie, or one not on record, is ignored.
  if (it != impl_->state.sessions.end()) it->second.revoked = true;
}

}  // namespace tervox::fake_service
