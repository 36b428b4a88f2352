#pragma once
// A running service double with one account, an in-memory credential store
// behind a fresh secret state, and the account service pointed at the double
// over HTTPS. Wall time and back-off waits of the test thread run on a fake
// clock.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tervox/account/service.h"
#include "tervox/account_session/session.h"
#include "tervox/fake_service/fake_service.h"
#include "tervox/platform/clock.h"
#include "tervox/platform/memory_credential_store.h"
#include "tervox/retry/retry.h"
#include "tervox/secrets/secret_state.h"
#include "tervox/secrets/secret_store.h"

namespace tervox::account::testing {

using fake_service::AccountSecurity;
using fake_service::EasyRecovery;
using fake_service::FakeService;
using fake_service::Fault;
using fake_service::LoggedRequest;

inline constexpr const char* kEmail = "owner@example.test";
inline constexpr const char* kPassword = "correct horse battery";

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_session::clear_session_renewals();
    auto started = FakeService::start();
    ASSERT_TRUE(started) << started.error().text();
    service = std::move(*started);
    account_id = service->add_account(kEmail, kPassword);
    endpoint.base_url = service->https_url();
    endpoint.client_settings.extra_ca_file = service->ca_file().string();
    endpoint.clock = &clock;
  }
  void TearDown() override { account_session::clear_session_renewals(); }

  std::optional<std::string> entry(std::string_view name) {
    auto value = secrets::secret_get(*store, name);
    EXPECT_TRUE(value.has_value());
    if (!value || !*value) return std::nullopt;
    return std::string((*value)->text());
  }
  void put(std::string_view name, std::string_view text) { ASSERT_TRUE(secrets::secret_set(*store, name, text)); }
  bool session_cached() { return state->session_cache.lock_ignoring_poison()->has_value(); }
  bool key_cached() { return state->master_key_cache.lock_ignoring_poison()->has_value(); }

  // Every value held in the credential store, for checks that a text never
  // got there.
  std::vector<std::string> stored_values() {
    std::vector<std::string> values;
    for (std::string_view name : {secrets::kSessionEntry, secrets::kMasterKeyEntry, secrets::kMasterKeyOwnerEntry,
                                  secrets::kE2ePendingEntry, secrets::kE2eVerifiedEntry}) {
      if (auto value = entry(name)) values.push_back(*value);
    }
    return values;
  }

  std::size_t count(std::string_view method, std::string_view path) const {
    return service->requests_to(method, path).size();
  }

  std::unique_ptr<FakeService> service;
  std::string account_id;
  platform::FakeClock clock;
  retry::RetryClockGuard clock_guard{clock};
  std::shared_ptr<platform::MemoryCredentialStore> store =
      std::make_shared<platform::MemoryCredentialStore>(secrets::credential_service_name());
  std::shared_ptr<secrets::SecretState> state = std::make_shared<secrets::SecretState>(store);
  AccountService endpoint;
};

}  // namespace tervox::account::testing
