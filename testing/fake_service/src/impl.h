#pragma once
// Inside of FakeService: the two servers, the dispatcher that every request
// goes through, and the state the built-in endpoints work on.
//
// Every request takes this road (serve):
//   log it -> take a fault of its route -> stall? -> scripted status, or
//   route lookup -> session check -> handler -> reshape body -> deliver
//   (whole, slow, or cut after N bytes).
//
// Locking: one mutex `mu` guards the log, the faults, the added routes and the
// state. Built-in handlers run with it held; added routes run without it (they
// may stream slowly or call back into the service).

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "http_text.h"
#include "service_state.h"
#include "tervox/fake_service/fake_service.h"
#include "tervox/fake_service/storage_double.h"
#include "tervox/platform/clock.h"
#include "test_authority.h"

namespace tervox::fake_service {

using Json = nlohmann::ordered_json;

// A built-in endpoint: runs with the service mutex held.
using StateHandler = std::function<void(const RouteCall&, httplib::Response&, State&)>;

struct Route {
  std::string method;
  PathPattern pattern;
  Access access = Access::Open;
  RouteHandler handler;        // added routes
  StateHandler state_handler;  // built-in endpoints
};

struct FaultQueue {
  std::string method;
  PathPattern pattern;
  std::deque<Fault> faults;
  // When the front fault, one that lasts a span, answered its first request.
  std::optional<platform::Clock::TimePoint> front_began;
};

void reply_json(httplib::Response& res, int status, const Json& value);
// The same for JSON text already written.
void reply_json_text(httplib::Response& res, int status, std::string body);

class FakeService::Impl {
 public:
  ~Impl();

  void serve(const httplib::Request& req, httplib::Response& res, std::string_view scheme);
  // Waits `d`; false when the service began to stop meanwhile.
  bool wait_unless_stopping(std::chrono::milliseconds d);
  // A fault's stall: `wait_unless_stopping`, ended early by `end_stalls`.
  bool wait_stall(std::chrono::milliseconds d);
  // Waits until the client has closed the connection of `req`; false when
  // the service began to stop first.
  bool wait_client_gone(const httplib::Request& req);
  void stop();

  // Built-in endpoints (added at start, before serving; never changed later).
  void add_builtin(std::string method, std::string pattern, Access access, StateHandler handler);

  std::filesystem::path dir;
  bool owns_dir = false;
  TestAuthority authority;
  std::unique_ptr<httplib::SSLServer> https;
  std::unique_ptr<httplib::Server> http;
  std::thread https_thread;
  std::thread http_thread;
  int https_port = 0;
  int http_port = 0;

  mutable std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::uint64_t stall_generation = 0;  // moved on by `end_stalls`
  std::vector<LoggedRequest> log;
  bool log_bodies = true;  // Options::log_request_bodies
  std::vector<FaultQueue> fault_queues;
  std::vector<Route> added_routes;
  std::vector<Route> builtin_routes;
  State state;
  platform::Clock* clock = &platform::system_clock();  // times faults that last a span
  std::unique_ptr<StorageDouble> storage;              // its own lock, taken after `mu`

 private:
  std::optional<Fault> take_fault(std::string_view method, std::string_view raw_path);
  void answer(const httplib::Request& req, httplib::Response& res, std::string_view scheme, std::string_view raw_path);
  void deliver(httplib::Response& res, const Fault& fault);
};

// Registers the drive-API endpoints on `impl`.
void add_drive_api(FakeService::Impl& impl);
// Registers the sign-in, account and key endpoints on `impl`.
void add_account_api(FakeService::Impl& impl);
// Registers the blob download endpoints on `impl` (download_routes.cpp).
void add_download_api(FakeService::Impl& impl);
// Registers the photo library and backup download endpoints (backup_routes.cpp).
void add_backup_api(FakeService::Impl& impl);
// Registers the two-way state, move and shared tombstone endpoints (two_way_routes.cpp).
void add_two_way_api(FakeService::Impl& impl);
// Registers the update channel (update_routes.cpp).
void add_update_api(FakeService::Impl& impl);

// Storage endpoints (storage_routes.cpp): the state and routes, the handlers
// that stream large request bodies to disk before the dispatcher runs, and
// the count of storage requests in flight, held while `serve` answers one.
void add_storage_api(FakeService::Impl& impl);
void add_storage_streaming(httplib::Server& server, FakeService::Impl& impl, std::string_view scheme);
class StorageInFlight {
 public:
  StorageInFlight(FakeService::Impl& impl, const httplib::Request& req, std::string_view scheme);
  ~StorageInFlight();
  StorageInFlight(const StorageInFlight&) = delete;
  StorageInFlight& operator=(const StorageInFlight&) = delete;

 private:
  StorageDouble::Internals* in_ = nullptr;
  std::string base_;
};

}  // namespace tervox::fake_service
