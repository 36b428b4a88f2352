#pragma once
// What the job commands share: the service clients, built for one call from
// the endpoint and the signed-in session, and that session's text.

#include <expected>
#include <string>
#include <string_view>

#include "tervox/account/service.h"
#include "tervox/jobs/errors.h"
#include "tervox/secrets/secret_state.h"
#include "tervox/transport/clients.h"
#include "tervox/transport/errors.h"

namespace tervox::jobs::internal {

[[nodiscard]] std::expected<transport::ApiClient, transport::ApiError> api_client(
    const account::AccountService& service, std::string_view session);
[[nodiscard]] std::expected<transport::DriveClient, transport::DriveApiError> drive_client(
    const account::AccountService& service, std::string_view session);

// The session text of the signed-in user (the errors of current_session).
[[nodiscard]] std::expected<std::string, JobsError> session_text(secrets::SecretState& secrets);

}  // namespace tervox::jobs::internal
