/*
 * Builds an AccountService whose address comes from TERVOX_SERVICE_URL, with the built-in default
 * for an unset or empty variable, and opens clients from that address and its settings.
 */
#include "tervox/account/service.h"

#include <cstdlib>

namespace tervox::account {

AccountService AccountService::from_settings() {
  AccountService service;
  const char* url = std::getenv("TERVOX_SERVICE_URL");
  service.base_url = url != nullptr && *url != '\0' ? std::string(url) : std::string(kDefaultServiceUrl);
  return service;
}

std::expected<transport::AuthClient, account_session::AuthError> AccountService::new_client() const {
  return transport::new_auth_client(base_url, client_settings);
}

}  // namespace tervox::account
