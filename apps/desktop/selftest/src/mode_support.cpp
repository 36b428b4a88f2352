#include "mode_support.h"

#include "tervox/selftest/frame.h"

namespace tervox::selftest {

std::expected<SignedIn, std::string> sign_in(std::string_view base, std::string_view email,
                                             const secrets::SecretString& password) {
  auto client = SELFTEST_TRY(transport::new_auth_client(base));
  std::string session = SELFTEST_TRY(account::login_without_challenge(client, email, password.view()));
  SignedIn signed_in{std::move(client), secrets::SecretString(session)};
  internal::wipe_text(session);
  return signed_in;
}

}  // namespace tervox::selftest
