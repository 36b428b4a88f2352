#pragma once
// One installation of the application as the start-up builds it (data
// directory, in-memory credential store, the shared states in the registry of
// a toolkit-free application handle), whose service is a double over HTTPS on
// 127.0.0.1, and calls through the real dispatcher.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tervox/account/service.h"
#include "tervox/commands/dispatcher.h"
#include "tervox/fake_service/fake_service.h"
#include "tervox/secrets/secret_store.h"
#include "tervox/store/jobs.h"
#include "tervox/testing/app_state_fixture.h"
#include "tervox/testing/test_app_handle.h"
#include "tervox/updater/update_runtime.h"

namespace tervox::commands::testing {

// The bound of the tests' waits: each waits for the event itself, and only a
// hang reaches the bound, however slow and loaded the machine.
inline constexpr auto kHangDetector = std::chrono::minutes(3);

inline constexpr std::string_view kEmail = "boundary@example.test";
inline constexpr std::string_view kPassword = "boundary-password";

struct Installation {
  explicit Installation(const fake_service::FakeService& service) {
    auto endpoint = std::make_shared<account::AccountService>();
    endpoint->base_url = service.https_url();
    endpoint->client_settings.extra_ca_file = service.ca_file().string();
    auto& registry = handle.registry();
    // The start-up's order: AppState, UpdateRuntime, SecretState, SyncRuntime.
    EXPECT_TRUE(registry.manage(app.app));
    EXPECT_TRUE(registry.manage(std::make_shared<updater::UpdateRuntime>()));
    EXPECT_TRUE(registry.manage(app.secrets));
    EXPECT_TRUE(registry.manage(app.runtime));
    EXPECT_TRUE(registry.manage(endpoint));
  }

  // The answer of one call; none when the dispatcher does not know the name.
  std::optional<Answer> call(std::string_view name, Payload payload = {}) {
    auto answer = std::make_shared<std::optional<Answer>>();
    Responder respond([answer](Answer a) { *answer = std::move(a); });
    if (!invoke_handler(handle, name, std::move(payload), respond)) return std::nullopt;
    EXPECT_TRUE(handle.run_main_until([&] { return answer->has_value(); })) << name << " was never answered";
    return answer->value_or(std::unexpected(std::string("<never answered>")));
  }
  // The same with the arguments as the page's JSON text.
  std::optional<Answer> call_text(std::string_view name, std::string_view json_args) {
    return call(name, Payload(nlohmann::json::parse(json_args)));
  }
  // The JSON text of a call that must succeed ("<rejected: ...>" otherwise).
  std::string ok(std::string_view name, std::string_view json_args = "{}") {
    auto a = call_text(name, json_args);
    if (!a) return "<no such command>";
    return *a ? **a : "<rejected: " + a->error() + ">";
  }
  // The rejection text of a call that must fail ("<resolved: ...>" otherwise).
  std::string refused(std::string_view name, std::string_view json_args = "{}") {
    auto a = call_text(name, json_args);
    if (!a) return "<no such command>";
    return *a ? "<resolved: " + **a + ">" : a->error();
  }

  // Stores a live session of the double's account, as a past sign-in did.
  void signed_in(const fake_service::Session& session) {
    ASSERT_TRUE(secrets::secret_set(*app.credentials, secrets::kSessionEntry, session.session_text()));
  }

  // A job of this device over a new folder holding `files` small files.
  std::string add_job(const std::string& id, store::SyncMode mode = store::SyncMode::Mirror, int files = 2) {
    const auto folder = app.folder(id);
    for (int i = 0; i < files; ++i) std::ofstream(folder / ("f" + std::to_string(i) + ".txt")) << id << i;
    store::SyncJob job{
        id,  "local-device", folder.string(), "Root-" + id, "2026-01-01T00:00:00.000Z", store::EncryptionMode::Plain,
        mode};
    auto store = app_state::lock_store(*app.app);
    EXPECT_TRUE(store);
    EXPECT_TRUE(store::upsert_job(**store, job));
    return folder.string();
  }

  app_state::testing::TestApp app;
  tervox::testing::TestAppHandle handle;
};

// The double, started once per test program.
class CommandTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto started = fake_service::FakeService::start();
    ASSERT_TRUE(started) << started.error().text();
    service_ = std::move(*started);
    account_ = service_->add_account(std::string(kEmail), std::string(kPassword));
    // Bodies that read the service from the settings (the full backup, the
    // update check) talk to the double too, never to the real service.
    ::setenv("TERVOX_SERVICE_URL", service_->https_url().c_str(), 1);
    ::setenv("TERVOX_CA_FILE", service_->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() { service_.reset(); }

 protected:
  fake_service::Session sign_in_session() { return service_->sign_in(account_); }

  static inline std::unique_ptr<fake_service::FakeService> service_;
  static inline std::string account_;
};

}  // namespace tervox::commands::testing
