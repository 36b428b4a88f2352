#pragma once
// Where the account commands send their requests, and the clock that their
// expiries, renewals and waits go by.

#include <expected>
#include <string>
#include <string_view>

#include "tervox/account_session/auth_error.h"
#include "tervox/platform/clock.h"
#include "tervox/transport/clients.h"

namespace tervox::account {

// The service endpoint of a build without the setting TERVOX_SERVICE_URL.
inline constexpr std::string_view kDefaultServiceUrl = "https://drive.tervox.app";

// The service endpoint (its base URL is an origin, see the account client's
// rule) with the clock of the account commands.
struct AccountService : transport::ServiceEndpoint {
  // Wall time of session expiries; never null. Must outlive every command
  // and refresher that uses this value.
  platform::Clock* clock = &platform::system_clock();

  // The production endpoint: the setting TERVOX_SERVICE_URL (environment)
  // when present and not empty, else kDefaultServiceUrl; extra authority from
  // TERVOX_CA_FILE, as every client reads it.
  static AccountService from_settings();

  // A fresh account client for `base_url`.
  [[nodiscard]] std::expected<transport::AuthClient, account_session::AuthError> new_client() const;
};

}  // namespace tervox::account
