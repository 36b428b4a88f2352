#include "command_support.h"

#include "tervox/foundation/expected.h"

namespace tervox::jobs::internal {

std::expected<transport::ApiClient, std::string> api_client(const account::AccountService& service,
                                                            std::string_view session) {
  return TERVOX_TRY_MAP(transport::new_api_client(service.base_url, session, service.client_settings),
                        transport::api_error_text);
}

std::expected<transport::DriveClient, std::string> drive_client(const account::AccountService& service,
                                                                std::string_view session) {
  return TERVOX_TRY_MAP(transport::new_drive_client(service.base_url, session, service.client_settings),
                        transport::drive_api_error_text);
}

std::expected<std::string, std::string> session_text(secrets::SecretState& secrets) {
  auto session = TERVOX_TRY(secrets::current_session(secrets));
  return std::string(session.view());
}

}  // namespace tervox::jobs::internal
