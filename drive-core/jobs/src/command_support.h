#pragma once
// What the job commands share: the service clients, built for one call from
// the endpoint and the signed-in session (failures as the clients' texts),
// and the store error as its text.

#include <expected>
#include <string>
#include <string_view>

#include "tervox/account/service.h"
#include "tervox/secrets/secret_state.h"
#include "tervox/store/store_error.h"
#include "tervox/transport/clients.h"

namespace tervox::jobs::internal {

[[nodiscard]] std::expected<transport::ApiClient, std::string> api_client(const account::AccountService& service,
                                                                          std::string_view session);
[[nodiscard]] std::expected<transport::DriveClient, std::string> drive_client(const account::AccountService& service,
                                                                              std::string_view session);

// The session text of the signed-in user (the texts of current_session).
[[nodiscard]] std::expected<std::string, std::string> session_text(secrets::SecretState& secrets);

inline std::string store_text(const store::StoreError& e) { return e.text(); }

}  // namespace tervox::jobs::internal
