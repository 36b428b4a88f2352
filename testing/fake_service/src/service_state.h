#pragma once
// The service's state as the double keeps it: accounts and their sessions.

#include <tervox/fake_service/fake_service.h>

#include <map>
#include <optional>
#include <string>

namespace tervox::fake_service {

struct AccountRecord {
  std::string id;
  std::string email;
  std::string password;
};

struct SessionRecord {
  std::string account_id;
  bool revoked = false;
};

struct State {
  std::map<std::string, AccountRecord> accounts;  // by id
  // By the value of the tervox_session cookie.
  std::map<std::string, SessionRecord> sessions;

  // The account of the request's session cookie, when it is known and valid.
  std::optional<std::string> account_of(const Pairs& cookies) const;
};

}  // namespace tervox::fake_service
