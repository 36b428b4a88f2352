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

#include <chrono>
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

#include "tervox/fake_service/account_security.h"
#include "tervox/fake_service/drive_state.h"
#include "tervox/fake_service/fault.h"
#include "tervox/fake_service/request_log.h"
#include "tervox/fake_service/storage_double.h"
#include "tervox/platform/clock.h"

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
  // The hosts the server certificate names (its subjectAltName, OpenSSL's
  // text form). A test gives another host to see a client refuse a
  // certificate of its trusted authority that is not for the host it called.
  std::string certificate_names = "IP:127.0.0.1,DNS:localhost";
  // Whether the request log keeps each request's body; a benchmark that sends
  // gigabytes turns it off, and its requests are logged with empty bodies.
  bool log_request_bodies = true;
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
  // Sets SIGPIPE to be ignored for the whole process, so that a client that
  // hangs up mid-reply cannot end it.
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
  // The clock that faults lasting a span are timed on (the real clock until
  // a test sets its own); it must outlive the service or the next call.
  void set_clock(platform::Clock& clock);
  // Faults injected but not yet used up.
  std::size_t pending_faults() const;
  // Ends every stall under way at once: each stalled request goes on as its
  // fault says, as if its stall had passed (a test that holds a client in a
  // stall until it has killed it frees the service's worker so).
  void end_stalls();

  // Adds a route (patterns as for faults). A route added later for the same
  // method and pattern replaces the earlier one; added routes are matched
  // before the built-in endpoints.
  void add_route(std::string method, std::string pattern, RouteHandler handler, Access access = Access::Open);

  // For added routes that wait or stream slowly: waits `d` and answers true,
  // or answers false as soon as the service begins to stop (the handler or
  // content provider should then give up), so that the stop is not delayed.
  bool wait_unless_stopping(std::chrono::milliseconds d);

  // Accounts and sessions. `add_account` answers the new account's id.
  std::string add_account(std::string email, std::string password);
  Session sign_in(const std::string& account_id);
  // The session's cookies stop being accepted (401).
  void revoke_session(const Session& session);
  // Second factor, crypto bundle and Easy Recovery of an account
  // (account_security.h); replaces what it had.
  void set_account_security(const std::string& account_id, AccountSecurity security);

  // Drive state. Ids are 32 lower-case hexadecimal characters. Methods that
  // name an unknown root or file do nothing (or answer none / 0).
  std::string add_root(const std::string& account_id, std::string name, std::string mode);
  // Shares the root with another account, which lists it as "shared-" + id.
  void share_root(const std::string& root_id, const std::string& account_id);
  // Changes a root in place (name, mode, is_active, device entries, ...).
  // `change` runs under the service's lock and must not call the service.
  void update_root(const std::string& root_id, const std::function<void(RootInfo&)>& change);
  std::optional<RootInfo> root(const std::string& root_id) const;
  std::vector<RootInfo> roots_of(const std::string& account_id) const;  // owned, in creation order
  std::vector<DeviceInfo> devices_of(const std::string& account_id) const;

  // Adds a live file at revision 1 with its first version and, when `spec`
  // holds content, its stored bytes; answers its id.
  std::string add_file(const FileSpec& spec);
  // The stored bytes of a file (tombstoned or not); none without any.
  std::optional<std::string> stored_bytes(const std::string& file_id) const;
  // The account's file at a storage path ("<root name>/<path>", see
  // drive_state.h), tombstoned or not.
  std::optional<FileInfo> file_at(const std::string& account_id, const std::string& area,
                                  const std::string& storage_path) const;
  // A new revision of the file (and a new version record) without stored
  // bytes; answers the revision.
  std::uint64_t add_file_revision(const std::string& file_id, std::uint64_t size,
                                  std::optional<std::string> content_hash);
  // What the service's web page does when a user restores a kept version of
  // a file of area "plain": that version's bytes become the content at the
  // next revision, and the list of kept versions stays as it was. The double
  // keeps no bytes of earlier versions, so the test hands in the bytes that
  // version `revision` held. Answers the new revision, or 0 (nothing changed)
  // for an unknown file, a version it never had, or bytes of another size.
  std::uint64_t restore_version(const std::string& file_id, std::uint64_t revision, std::string_view content);
  void update_file(const std::string& file_id, const std::function<void(FileInfo&)>& change);
  std::optional<FileInfo> file(const std::string& file_id) const;
  // Adds a photo with `bytes` to the account's photo library, after the
  // photos added before; answers its id.
  std::string add_photo(const std::string& account_id, std::string path, std::string_view bytes);

  void set_capabilities(Capabilities capabilities);
  void script_baseline(const std::string& root_id, BaselineScript script);
  std::vector<SnapshotInfo> snapshots() const;
  std::vector<ActivityInfo> activities() const;

  // The update channel, open to everyone: GET
  // /downloads/TERVOX-Sync-latest.json answers `manifest_text` byte for byte
  // (tests publish broken ones too), GET /downloads/TERVOX-Drive.exe streams
  // a copy of `program` taken now, as a blob reply (Range, ETag). Without a
  // publication both answer 404. False when the program cannot be copied.
  bool publish_update(std::string manifest_text, const std::filesystem::path& program);
  // A new manifest; the program stays as it was published (or none).
  void publish_update_manifest(std::string manifest_text);

  // Storage objects, upload sessions, batches and in-flight counts.
  StorageDouble& storage() const;

  class Impl;

 private:
  explicit FakeService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tervox::fake_service
