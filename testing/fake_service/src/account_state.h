#pragma once
// The sign-in side of the double's state: per-account security settings,
// pending second-factor challenges and what each session was granted.

#include <map>
#include <string>

#include "tervox/fake_service/account_security.h"

namespace tervox::fake_service {

struct ChallengeRecord {
  std::string account_id;
  bool key_access = false;  // false: the second factor of a sign-in
  std::string cookie;       // the tervox_challenge value it was issued with
  std::string session;      // key access: the tervox_session that asked
  std::vector<std::string> methods;
};

struct SessionGrant {
  std::string access;  // the tervox_access value issued with the session
  bool key_access_confirmed = false;
};

struct AuthState {
  std::map<std::string, AccountSecurity> security;    // by account id
  std::map<std::string, ChallengeRecord> challenges;  // by challenge id
  std::map<std::string, SessionGrant> grants;         // by tervox_session value
};

}  // namespace tervox::fake_service
