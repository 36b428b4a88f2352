/*
 * Builds a service client for a single call from the account's base URL and client settings plus a
 * session text, and copies the signed-in session out of the secret state for callers that need it
 * as a string.
 */
#include "command_support.h"

#include "tervox/foundation/expected.h"

namespace tervox::jobs::internal {

std::expected<transport::ApiClient, transport::ApiError> api_client(const account::AccountService& service,
                                                                    std::string_view session) {
  return transport::new_api_client(service.base_url, session, service.client_settings);
}

std::expected<transport::DriveClient, transport::DriveApiError> drive_client(const account::AccountService& service,
                                                                             std::string_view session) {
  return transport::new_drive_client(service.base_url, session, service.client_settings);
}

std::expected<std::string, JobsError> session_text(secrets::SecretState& secrets) {
  auto session = TERVOX_TRY(secrets::current_session(secrets));
  // The text is copied because the view reads from `session`, which is destroyed when this
  // function returns.
  return std::string(session.view());
}

}  // namespace tervox::jobs::internal
