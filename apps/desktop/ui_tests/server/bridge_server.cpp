// The page over the real command boundary, for the page's full-stack tests:
// the page as the shell serves it, and the shell's invoke function carried
// over HTTP to the real dispatcher. Behind the dispatcher stand one
// installation of the application (a data directory of its own, an in-memory
// credential store, the shared states in the registry of a toolkit-free
// application handle) and the service double over HTTPS on 127.0.0.1, which
// the test scripts through the routes below as another client would.
//
//   page_bridge_server DIR
//     DIR holds the profiles (data/com.tervox.drive.pilot, and the previous
//     one beside it when a test makes it) and the double's files (service/).
//     Prints "url http://127.0.0.1:PORT" once it listens and serves until its
//     standard input is closed.
//
// Routes (JSON bodies):
//   GET  any other path          the page, through the packed table's resolver
//   POST /__bridge/invoke        {"command", "args"?} -> {"ok":true,"value":V} or {"ok":false,"error":T};
//                                the call is delivered on the handle's main thread, as the shell does
//   POST /__bridge/dialogs       {"folder": T|null, "file": T|null}: what the native dialogs answer from now on
//   POST /__bridge/account       {"email","password","second_factor"?,"master_key"?} -> {"account_id"}
//   POST /__bridge/root          {"account_id","name","mode","files":[{"path","content"}]} -> {"root_id"}:
//                                a server folder another computer made and filled
//   POST /__bridge/previous_profile  {"jobs":[{"id","local_path","name","mode","encryption","priority"?}]}
//                                -> {"path"}: the previous version's index, written by the project's own store
//   GET  /__bridge/service_files?account_id=A  [{"area","path","size"}]: what the double stores for A
//   GET  /__bridge/info          {"data_dir","service_url"}
//
// Threading: httplib's workers take the requests; every dispatcher call and
// every dialog script runs on the main thread, which also runs what tasks
// hand back through run_on_main.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "page_serving.h"
#include "tervox/account/service.h"
#include "tervox/app_state/app_state.h"
#include "tervox/commands/dispatcher.h"
#include "tervox/fake_service/account_security.h"
#include "tervox/fake_service/fake_service.h"
#include "tervox/platform/memory_credential_store.h"
#include "tervox/runtime/sync_runtime.h"
#include "tervox/secrets/secret_state.h"
#include "tervox/secrets/secret_store.h"
#include "tervox/store/connection.h"
#include "tervox/store/jobs.h"
#include "tervox/testing/test_app_handle.h"
#include "tervox/updater/update_runtime.h"

namespace tervox::page_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// How long a call may wait for its answer before the bridge gives up on it: a
// hang detector above the page tests' own (lib/hang.js), so that a test that
// waits for the call's effect reports its own wait first.
constexpr auto kAnswerLimit = std::chrono::minutes(4);

// What the page's full-stack tests need of one installation and its service.
class Bridge {
 public:
  Bridge(fs::path dir, std::unique_ptr<fake_service::FakeService> service)
      : dir_(std::move(dir)), service_(std::move(service)) {}

  [[nodiscard]] std::expected<void, std::string> open() {
    data_dir_ = dir_ / "profiles" / "com.tervox.drive.pilot";
    std::error_code ec;
    fs::create_directories(data_dir_, ec);
    if (ec) return std::unexpected("cannot create " + data_dir_.string() + ": " + ec.message());
    auto credentials = std::make_shared<platform::MemoryCredentialStore>(secrets::credential_service_name());
    auto app = app_state::open_app_state(data_dir_, *credentials);
    if (!app) return std::unexpected(app.error().text());
    auto endpoint = std::make_shared<account::AccountService>();
    endpoint->base_url = service_->https_url();
    endpoint->client_settings.extra_ca_file = service_->ca_file().string();
    auto& registry = handle_.registry();
    // The start-up's order: AppState, UpdateRuntime, SecretState, SyncRuntime.
    const bool registered = registry.manage(std::shared_ptr<app_state::AppState>(std::move(*app))) &&
                            registry.manage(std::make_shared<updater::UpdateRuntime>()) &&
                            registry.manage(std::make_shared<secrets::SecretState>(credentials)) &&
                            registry.manage(std::make_shared<runtime::SyncRuntime>()) && registry.manage(endpoint);
    if (!registered) return std::unexpected(std::string("a shared state was registered twice"));
    main_ = std::thread([this] { run_main(); });
    return {};
  }

  ~Bridge() {
    stopping_ = true;
    if (main_.joinable()) main_.join();
  }

  // One call of the page, answered as the shell would answer it.
  json invoke(const std::string& command, commands::Payload payload) {
    auto promise = std::make_shared<std::promise<commands::Answer>>();
    auto answer = promise->get_future();
    handle_.run_on_main([this, command, payload = std::move(payload), promise]() mutable {
      commands::Responder respond([promise](commands::Answer a) { promise->set_value(std::move(a)); });
      if (!commands::invoke_handler(handle_, command, std::move(payload), respond)) {
        respond.reject("Command " + command + " not found");
      }
    });
    if (answer.wait_for(kAnswerLimit) != std::future_status::ready) {
      return {{"ok", false}, {"error", command + " was not answered"}};
    }
    auto result = answer.get();
    if (!result) return {{"ok", false}, {"error", result.error()}};
    return {{"ok", true}, {"value", json::parse(*result)}};
  }

  void script_dialogs(std::optional<std::string> folder, std::optional<std::string> file) {
    handle_.run_on_main([this, folder = std::move(folder), file = std::move(file)] {
      handle_.folder_dialog = [folder](std::string_view) { return folder; };
      handle_.file_dialog = [file](std::string_view) { return file; };
    });
  }

  fake_service::FakeService& service() { return *service_; }
  const fs::path& data_dir() const { return data_dir_; }

  // The previous version's index beside this one, as the project's own store
  // writes it.
  [[nodiscard]] std::expected<fs::path, std::string> make_previous_profile(const json& jobs) {
    const fs::path folder = data_dir_.parent_path() / "com.tervox.drive";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected("cannot create " + folder.string() + ": " + ec.message());
    const fs::path database = folder / "drive.sqlite";
    auto conn = store::open_store(database);
    if (!conn) return std::unexpected(conn.error().text());
    // The previous version's own device row, which its jobs belong to.
    auto device = store::upsert_device(
        *conn, store::DeviceRecord{std::string(store::kLocalDeviceId), "fedcba9876543210fedcba9876543210", "linux",
                                   "Прежняя версия", "2029-06-01T10:00:00.000Z"});
    if (!device) return std::unexpected(device.error().text());
    for (const auto& row : jobs) {
      const auto mode = store::parse_sync_mode(row.at("mode").get<std::string>());
      const auto encryption = store::parse_encryption_mode(row.at("encryption").get<std::string>());
      if (!mode || !encryption) return std::unexpected(std::string("unknown mode or encryption"));
      store::SyncJob job{row.at("id").get<std::string>(),
                         std::string(store::kLocalDeviceId),
                         row.at("local_path").get<std::string>(),
                         row.at("name").get<std::string>(),
                         "2029-06-01T10:00:00.000Z",
                         *encryption,
                         *mode};
      if (auto stored = store::upsert_job(*conn, job); !stored) return std::unexpected(stored.error().text());
      if (row.contains("priority")) {
        auto set = store::update_job_priority(*conn, job.id, row.at("priority").get<std::string>());
        if (!set) return std::unexpected(set.error().text());
      }
    }
    return database;
  }

 private:
  void run_main() {
    while (!stopping_) {
      // Returns each slice; the loop looks at the stop mark in between.
      (void)handle_.run_main_until([this] { return stopping_.load(); }, std::chrono::milliseconds(200));
    }
  }

  fs::path dir_;
  fs::path data_dir_;
  std::unique_ptr<fake_service::FakeService> service_;
  tervox::testing::TestAppHandle handle_;
  std::atomic<bool> stopping_{false};
  std::thread main_;
};

// The body of a request as JSON; a malformed body is answered 400.
std::optional<json> body_of(const httplib::Request& request, httplib::Response& response) {
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    response.status = 400;
    response.set_content("a JSON object is expected", "text/plain");
    return std::nullopt;
  }
  return body;
}

void reply(httplib::Response& response, const json& value) {
  set_uncompressed_content(response, value.dump(), "application/json");
}

std::optional<std::string> optional_text(const json& body, const char* key) {
  if (!body.contains(key) || body.at(key).is_null()) return std::nullopt;
  return body.at(key).get<std::string>();
}

void add_routes(httplib::Server& server, Bridge& bridge) {
  server.Post("/__bridge/invoke", [&bridge](const httplib::Request& request, httplib::Response& response) {
    auto body = body_of(request, response);
    if (!body) return;
    commands::Payload payload;
    if (body->contains("args")) payload = body->at("args");
    reply(response, bridge.invoke(body->value("command", ""), std::move(payload)));
  });
  server.Post("/__bridge/dialogs", [&bridge](const httplib::Request& request, httplib::Response& response) {
    auto body = body_of(request, response);
    if (!body) return;
    bridge.script_dialogs(optional_text(*body, "folder"), optional_text(*body, "file"));
    reply(response, json::object());
  });
  server.Post("/__bridge/account", [&bridge](const httplib::Request& request, httplib::Response& response) {
    auto body = body_of(request, response);
    if (!body) return;
    auto& service = bridge.service();
    const std::string account = service.add_account(body->at("email"), body->at("password"));
    fake_service::AccountSecurity security;
    if (body->value("second_factor", false)) security.login_methods = {"totp"};
    if (body->value("master_key", false)) {
      security.easy_recovery = fake_service::EasyRecovery::AfterConfirmation;
      security.master_key.assign(32, 0x3c);
      security.bundle = fake_service::CryptoBundleInfo{"standard", "password-bundle", "recovery-bundle"};
    }
    service.set_account_security(account, security);
    reply(response, {{"account_id", account}});
  });
  server.Post("/__bridge/root", [&bridge](const httplib::Request& request, httplib::Response& response) {
    auto body = body_of(request, response);
    if (!body) return;
    auto& service = bridge.service();
    const std::string root = service.add_root(body->at("account_id"), body->at("name"), body->at("mode"));
    service.update_root(root, [](fake_service::RootInfo& info) {
      fake_service::RootDeviceEntry other;
      other.device_id = "other-computer";
      other.device_public_id = "0123456789abcdef0123456789abcdef";
      other.name = "Другой компьютер";
      other.platform = "windows";
      other.local_path = "C:\\Users\\anna\\Shared";
      info.devices.push_back(std::move(other));
    });
    for (const auto& file : body->value("files", json::array())) {
      fake_service::FileSpec spec;
      spec.root_id = root;
      spec.path = file.at("path").get<std::string>();
      spec.content = file.at("content").get<std::string>();
      service.add_file(spec);
    }
    reply(response, {{"root_id", root}});
  });
  server.Post("/__bridge/previous_profile", [&bridge](const httplib::Request& request, httplib::Response& response) {
    auto body = body_of(request, response);
    if (!body) return;
    auto made = bridge.make_previous_profile(body->value("jobs", json::array()));
    if (!made) {
      response.status = 500;
      response.set_content(made.error(), "text/plain");
      return;
    }
    reply(response, {{"path", made->string()}});
  });
  server.Get("/__bridge/service_files", [&bridge](const httplib::Request& request, httplib::Response& response) {
    const std::string account = request.get_param_value("account_id");
    json files = json::array();
    for (const auto& object : bridge.service().storage().objects()) {
      if (object.account_id != account) continue;
      files.push_back({{"area", object.area}, {"path", object.path}, {"size", object.original_size}});
    }
    reply(response, files);
  });
  server.Get("/__bridge/info", [&bridge](const httplib::Request&, httplib::Response& response) {
    reply(response, {{"data_dir", bridge.data_dir().string()}, {"service_url", bridge.service().https_url()}});
  });
  server.Get(".*", serve_page);
  // A failing route is answered with its reason instead of a cut connection.
  server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
    response.status = 500;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      response.set_content(e.what(), "text/plain");
    } catch (...) {
      response.set_content("unknown failure", "text/plain");
    }
  });
}

int run(const fs::path& dir) {
  auto service = fake_service::FakeService::start({.state_dir = dir / "service"});
  if (!service) {
    std::fprintf(stderr, "page_bridge_server: %s\n", service.error().text().c_str());
    return 1;
  }
  // Bodies that read the service from the settings (the full backup, the
  // update check) talk to the double too, never to a real service.
  ::setenv("TERVOX_SERVICE_URL", (*service)->https_url().c_str(), 1);
  ::setenv("TERVOX_CA_FILE", (*service)->ca_file().c_str(), 1);
  Bridge bridge(dir, std::move(*service));
  if (auto opened = bridge.open(); !opened) {
    std::fprintf(stderr, "page_bridge_server: %s\n", opened.error().c_str());
    return 1;
  }
  httplib::Server server;
  add_routes(server, bridge);
  if (!serve_until_input_closes(server, "page_bridge_server")) return 1;
  // A sync or a task of the dispatcher may still be running on its own
  // thread: leave without running destructors under it, as the application
  // does when it quits.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace
}  // namespace tervox::page_tests

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: page_bridge_server DIR\n", stderr);
    return 1;
  }
  try {
    return tervox::page_tests::run(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "page_bridge_server: %s\n", e.what());
    return 1;
  }
}
